#include "nj/DistanceSort.hpp"

#include <algorithm>
#include <array>
#include <cstring>

namespace {

// Maps a float to an unsigned key with the same order (negatives reversed below positives).
inline uint32_t sortKey(float value) {
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return (bits & 0x80000000u) != 0 ? ~bits : (bits | 0x80000000u);
}

constexpr int32_t smallCount = 256;
constexpr int digitBits = 11;
constexpr uint32_t digitMask = (1u << digitBits) - 1;
constexpr int passCount = 3;  // 11 + 11 + 10 bits

}  // namespace

void sortByDistance(SortedEntry* entries, int32_t count, SortedEntry* buffer) {
    if (count < 2) return;
    if (count <= smallCount) {
        // Keys, not floats, so that a NaN cannot break the comparison's ordering.
        std::sort(entries, entries + count,
                  [](const SortedEntry& a, const SortedEntry& b) { return sortKey(a.distance) < sortKey(b.distance); });
        return;
    }
    // Least significant digit first; each pass is stable, so the result is a full sort.
    std::array<std::array<uint32_t, 1u << digitBits>, passCount> histogram{};
    for (int32_t i = 0; i < count; ++i) {
        uint32_t key = sortKey(entries[i].distance);
        ++histogram[0][key & digitMask];
        ++histogram[1][(key >> digitBits) & digitMask];
        ++histogram[2][key >> (2 * digitBits)];
    }
    SortedEntry* source = entries;
    SortedEntry* target = buffer;
    for (int pass = 0; pass < passCount; ++pass) {
        const int shift = pass * digitBits;
        auto& counts = histogram[pass];
        // A digit shared by every key leaves the order as it is.
        if (counts[(sortKey(source[0].distance) >> shift) & digitMask] == static_cast<uint32_t>(count)) continue;
        uint32_t offset = 0;
        for (auto& slot : counts) {
            uint32_t here = slot;
            slot = offset;
            offset += here;
        }
        for (int32_t i = 0; i < count; ++i) {
            uint32_t digit = (sortKey(source[i].distance) >> shift) & digitMask;
            target[counts[digit]++] = source[i];
        }
        std::swap(source, target);
    }
    if (source != entries) std::memcpy(entries, source, static_cast<size_t>(count) * sizeof(SortedEntry));
}
