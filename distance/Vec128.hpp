// The 128-bit integer operations the bit-parallel estimators are written in: SSE2 intrinsics on
// x86-64, or pairs of 64-bit words anywhere else (and on x86 when QUORVEX_PORTABLE_SIMD is
// defined, so that the fallback is built and tested there too). Both give identical results:
// every operation works within 8-bit or 32-bit lanes, which a 64-bit word holds whole.
#pragma once

#include <cstdint>
#include <cstring>

#if defined(__SSE2__) && !defined(QUORVEX_PORTABLE_SIMD)
#define QUORVEX_VEC128_SSE2 1
#include <emmintrin.h>
#endif

/// True when Vec128 is built on SSE2 intrinsics, false for the portable pairs of 64-bit words.
#ifdef QUORVEX_VEC128_SSE2
inline constexpr bool vec128UsesSse2 = true;
#else
inline constexpr bool vec128UsesSse2 = false;
#endif

class Vec128 {
  public:
    Vec128() = default;

    /// Reads 16 bytes from a 16-byte-aligned address.
    static Vec128 load(const void* block) {
#ifdef QUORVEX_VEC128_SSE2
        return Vec128(_mm_load_si128(static_cast<const __m128i*>(block)));
#else
        Vec128 v;
        std::memcpy(v.word, block, 16);
        return v;
#endif
    }
    static Vec128 zero() {
#ifdef QUORVEX_VEC128_SSE2
        return Vec128(_mm_setzero_si128());
#else
        return fromWord(0);
#endif
    }
    /// Every byte set to value.
    static Vec128 everyByte(uint8_t value) {
        return everyLane32(0x01010101u * value);
    }
    /// Every 16-bit field set to value.
    static Vec128 every16(uint16_t value) {
        return everyLane32(0x00010001u * value);
    }
    /// Every 32-bit lane set to value.
    static Vec128 everyLane32(uint32_t value) {
#ifdef QUORVEX_VEC128_SSE2
        return Vec128(_mm_set1_epi32(static_cast<int>(value)));
#else
        return fromWord(0x0000000100000001ull * value);
#endif
    }

    friend Vec128 operator&(Vec128 a, Vec128 b) {
#ifdef QUORVEX_VEC128_SSE2
        return Vec128(_mm_and_si128(a.value, b.value));
#else
        return fromWords(a.word[0] & b.word[0], a.word[1] & b.word[1]);
#endif
    }
    friend Vec128 operator|(Vec128 a, Vec128 b) {
#ifdef QUORVEX_VEC128_SSE2
        return Vec128(_mm_or_si128(a.value, b.value));
#else
        return fromWords(a.word[0] | b.word[0], a.word[1] | b.word[1]);
#endif
    }
    friend Vec128 operator^(Vec128 a, Vec128 b) {
#ifdef QUORVEX_VEC128_SSE2
        return Vec128(_mm_xor_si128(a.value, b.value));
#else
        return fromWords(a.word[0] ^ b.word[0], a.word[1] ^ b.word[1]);
#endif
    }
    /// (NOT a) AND b.
    static Vec128 andNot(Vec128 a, Vec128 b) {
#ifdef QUORVEX_VEC128_SSE2
        return Vec128(_mm_andnot_si128(a.value, b.value));
#else
        return fromWords(~a.word[0] & b.word[0], ~a.word[1] & b.word[1]);
#endif
    }
    /// Adds as four 32-bit lanes (wrapping within each lane).
    static Vec128 add32(Vec128 a, Vec128 b) {
#ifdef QUORVEX_VEC128_SSE2
        return Vec128(_mm_add_epi32(a.value, b.value));
#else
        return fromWords(addLanes(a.word[0], b.word[0]), addLanes(a.word[1], b.word[1]));
#endif
    }
    /// Logical right shift of each 32-bit lane.
    template <int Bits> static Vec128 shiftRight32(Vec128 a) {
        static_assert(Bits > 0 && Bits < 32);
#ifdef QUORVEX_VEC128_SSE2
        return Vec128(_mm_srli_epi32(a.value, Bits));
#else
        constexpr uint64_t keep = 0x0000000100000001ull * (0xFFFFFFFFu >> Bits);
        return fromWords((a.word[0] >> Bits) & keep, (a.word[1] >> Bits) & keep);
#endif
    }
    /// 0xFF in every byte where a and b hold the same byte, 0x00 elsewhere.
    static Vec128 equalBytes(Vec128 a, Vec128 b) {
#ifdef QUORVEX_VEC128_SSE2
        return Vec128(_mm_cmpeq_epi8(a.value, b.value));
#else
        return fromWords(zeroBytes(a.word[0] ^ b.word[0]), zeroBytes(a.word[1] ^ b.word[1]));
#endif
    }
    /// The sum of the four 32-bit lanes, in 64 bits.
    static uint64_t sumLanes32(Vec128 a) {
        uint32_t lanes[4];
#ifdef QUORVEX_VEC128_SSE2
        _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes), a.value);
#else
        std::memcpy(lanes, a.word, 16);
#endif
        return uint64_t{lanes[0]} + lanes[1] + lanes[2] + lanes[3];
    }

  private:
#ifdef QUORVEX_VEC128_SSE2
    explicit Vec128(__m128i v) : value(v) {}
    __m128i value;
#else
    static Vec128 fromWord(uint64_t w) {
        return fromWords(w, w);
    }
    static Vec128 fromWords(uint64_t low, uint64_t high) {
        Vec128 v;
        v.word[0] = low;
        v.word[1] = high;
        return v;
    }
    // Two 32-bit additions in one word: add the low 31 bits of each lane, then put back each
    // lane's top bit, so no carry crosses into the next lane.
    static uint64_t addLanes(uint64_t a, uint64_t b) {
        constexpr uint64_t low31 = 0x7FFFFFFF7FFFFFFFull;
        constexpr uint64_t top = 0x8000000080000000ull;
        return ((a & low31) + (b & low31)) ^ ((a ^ b) & top);
    }
    // 0xFF for every zero byte of x, 0x00 for the others (exact: no borrow between bytes).
    static uint64_t zeroBytes(uint64_t x) {
        constexpr uint64_t low7 = 0x7F7F7F7F7F7F7F7Full;
        const uint64_t nonZeroTop = ((x & low7) + low7) | x; // top bit set where the byte is not 0
        const uint64_t zeroTop = ~(nonZeroTop | low7);       // 0x80 where the byte is 0
        return (zeroTop >> 7) * 0xFF;
    }
    uint64_t word[2];
#endif
};
