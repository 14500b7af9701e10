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
// Below this many entries, or when most of them are wanted, sortSmallest sorts them all.
constexpr int32_t selectMinimum = 128;
constexpr int32_t maximumSamples = 256;
constexpr int digitBits = 11;
constexpr uint32_t digitMask = (1u << digitBits) - 1;
constexpr int passCount = 3; // 11 + 11 + 10 bits

} // namespace

void sortByDistance(SortedEntry* entries, int32_t count, SortedEntry* buffer) {
    if (count < 2) return;
    if (count <= smallCount) {
        // Keys, not floats, so that a NaN cannot break the comparison's ordering.
        std::sort(entries, entries + count, [](const SortedEntry& a, const SortedEntry& b) {
            return sortKey(a.distance) < sortKey(b.distance);
        });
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
        if (counts[(sortKey(source[0].distance) >> shift) & digitMask] == static_cast<uint32_t>(count))
            continue;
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

int32_t sortSmallest(SortedEntry* entries, int32_t begin, int32_t end, int32_t want, SortedEntry* buffer) {
    const int32_t count = end - begin;
    if (count <= selectMinimum || want >= count / 4) {
        sortByDistance(entries + begin, count, buffer);
        orderEqualDistances(entries, begin, end);
        return end;
    }
    // A threshold from evenly spaced samples, aimed at about twice the wanted number; one pass
    // then moves every entry at or below it to the front, so no equal distances straddle the cut.
    const int32_t sampleCount = std::min(maximumSamples, count / 4);
    std::array<uint32_t, maximumSamples> sample;
    for (int32_t k = 0; k < sampleCount; ++k)
        sample[k] = sortKey(
            entries[begin + static_cast<int32_t>(static_cast<int64_t>(k) * count / sampleCount)].distance);
    std::sort(sample.begin(), sample.begin() + sampleCount);
    int32_t rank = static_cast<int32_t>(static_cast<int64_t>(want) * sampleCount * 2 / count) + 1;
    SortedEntry* cut = entries + begin;
    while (true) {
        if (rank >= sampleCount - 1) {
            sortByDistance(entries + begin, count, buffer);
            return end;
        }
        const uint32_t threshold = sample[rank];
        cut = std::partition(cut, entries + end, [threshold](const SortedEntry& entry) {
            return sortKey(entry.distance) <= threshold;
        });
        if (cut - (entries + begin) >= want) break;
        rank = rank * 2 + 1;
    }
    const auto front = static_cast<int32_t>(cut - entries);
    sortByDistance(entries + begin, front - begin, buffer);
    orderEqualDistances(entries, begin, front);
    return front;
}

namespace {

// Sorts entries[0, count) by ascending distance, equal distances in their input order; buffer
// must hold count entries.
void stableSortByDistance(SortedEntry* entries, int32_t count, SortedEntry* buffer) {
    if (count > smallCount) {
        sortByDistance(entries, count, buffer); // the radix passes are stable
        return;
    }
    // Insertion sort: stable, and quick for the few entries it is given here.
    for (int32_t i = 1; i < count; ++i) {
        const SortedEntry entry = entries[i];
        const uint32_t key = sortKey(entry.distance);
        int32_t j = i;
        for (; j > 0 && sortKey(entries[j - 1].distance) > key; --j)
            entries[j] = entries[j - 1];
        entries[j] = entry;
    }
}

} // namespace

void selectSmallestInOrder(SortedEntry* entries, int32_t count, int32_t want, SortedEntry* buffer) {
    if (want <= 0) return;
    if (count <= selectMinimum || want >= count / 4) {
        stableSortByDistance(entries, count, buffer);
        return;
    }
    // As in sortSmallest: a threshold from evenly spaced samples, aimed at about twice the wanted
    // number. The entries at or below it go to buffer in input order; every one of the wanted
    // entries is among them.
    const int32_t sampleCount = std::min(maximumSamples, count / 4);
    std::array<uint32_t, maximumSamples> sample;
    for (int32_t k = 0; k < sampleCount; ++k)
        sample[k] =
            sortKey(entries[static_cast<int32_t>(static_cast<int64_t>(k) * count / sampleCount)].distance);
    std::sort(sample.begin(), sample.begin() + sampleCount);
    int32_t rank = static_cast<int32_t>(static_cast<int64_t>(want) * sampleCount * 2 / count) + 1;
    int32_t taken = 0;
    while (true) {
        if (rank >= sampleCount - 1) {
            stableSortByDistance(entries, count, buffer);
            return;
        }
        const uint32_t threshold = sample[rank];
        // Every entry is written, and those at or below the threshold are kept: about twice the
        // wanted share of them, at places no branch could predict.
        taken = 0;
        for (int32_t i = 0; i < count; ++i) {
            buffer[taken] = entries[i];
            taken += sortKey(entries[i].distance) <= threshold ? 1 : 0;
        }
        if (taken >= want) break;
        rank = rank * 2 + 1;
    }
    // entries is free now: it is the sort's scratch, and then takes the wanted ones back.
    stableSortByDistance(buffer, taken, entries);
    std::memcpy(entries, buffer, static_cast<size_t>(want) * sizeof(SortedEntry));
}

void orderEqualDistances(SortedEntry* entries, int32_t begin, int32_t end) {
    for (int32_t i = begin + 1; i < end; ++i) {
        if (sortKey(entries[i].distance) != sortKey(entries[i - 1].distance)) continue;
        int32_t runEnd = i + 1;
        while (runEnd < end && sortKey(entries[runEnd].distance) == sortKey(entries[i].distance))
            ++runEnd;
        std::sort(entries + i - 1, entries + runEnd,
                  [](const SortedEntry& a, const SortedEntry& b) { return a.id < b.id; });
        i = runEnd;
    }
}
