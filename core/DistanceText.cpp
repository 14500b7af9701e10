#include "core/DistanceText.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>

double distancetext_detail::parseDistanceSlow(const char* begin, const char* end, const char** stop) {
    // from_chars reads what strtod reads except a leading '+' and hexadecimal forms, and it
    // gives no value on overflow or underflow; those go to strtod itself.
    const size_t length = static_cast<size_t>(end - begin);
    const bool strtodOnly = (length != 0 && *begin == '+') || std::memchr(begin, 'x', length) != nullptr ||
                            std::memchr(begin, 'X', length) != nullptr;
    if (!strtodOnly) {
        double value = 0.0;
        const auto result = std::from_chars(begin, end, value);
        if (result.ec == std::errc{}) {
            *stop = result.ptr;
            return value;
        }
        if (result.ec == std::errc::invalid_argument) {
            *stop = begin;
            return 0.0;
        }
    }
    char shortCopy[256];
    std::string longCopy;
    const char* text = shortCopy;
    if (length < sizeof shortCopy) {
        std::memcpy(shortCopy, begin, length);
        shortCopy[length] = '\0';
    } else {
        longCopy.assign(begin, length);
        text = longCopy.c_str();
    }
    char* textStop = nullptr;
    const double value = std::strtod(text, &textStop);
    *stop = begin + (textStop - text);
    return value;
}

namespace {
char* writeDecimal(char* out, uint32_t value) {
    char digits[10];
    int count = 0;
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (count != 0)
        *out++ = digits[--count];
    return out;
}
} // namespace

char* formatFixed6(char* out, float value) {
    // Below 2^24 a float is M * 2^-k with M < 2^24, so value * 10^6 = M * 10^6 / 2^k is an exact
    // 64-bit fraction and rounding it needs no wider arithmetic. Larger and non-finite values
    // are rare in a distance matrix and go through to_chars.
    if (!(std::fabs(value) < 16777216.0f)) {
        return std::to_chars(out, out + FIXED6_MAX_CHARS, static_cast<double>(value),
                             std::chars_format::fixed, 6)
            .ptr;
    }
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    const uint32_t exponent = (bits >> 23) & 0xFF;
    const uint64_t mantissa = exponent == 0 ? (bits & 0x7FFFFF) : ((bits & 0x7FFFFF) | 0x800000);
    const int shift = exponent == 0 ? 149 : 150 - static_cast<int>(exponent);
    const uint64_t scaled = mantissa * 1000000; // < 2^44
    uint64_t millionths = 0;
    if (shift == 0) {
        millionths = scaled;
    } else if (shift < 64) {
        millionths = scaled >> shift;
        const uint64_t remainder = scaled - (millionths << shift);
        const uint64_t half = uint64_t{1} << (shift - 1);
        if (remainder > half || (remainder == half && (millionths & 1) != 0)) ++millionths;
    } // else: below 2^-40, which rounds to zero
    if (bits >> 31) *out++ = '-';
    out = writeDecimal(out, static_cast<uint32_t>(millionths / 1000000));
    *out++ = '.';
    uint32_t fraction = static_cast<uint32_t>(millionths % 1000000);
    for (int i = 5; i >= 0; --i) {
        out[i] = static_cast<char>('0' + fraction % 10);
        fraction /= 10;
    }
    return out + 6;
}
