// Scaled row sums cut into groups of equal width, for searches that need more than one bound
// per row: a few distant taxa with large sums would otherwise bound every column.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

struct SumGroups {
    static constexpr int32_t count = 16;
    float low = 0.0f;
    float scale = 0.0f; // groups per unit of scaled sum

    /// Cuts [smallest, largest] into count groups.
    void fit(float smallest, float largest) {
        low = smallest;
        scale = largest > smallest ? static_cast<float>(count) / (largest - smallest) : 0.0f;
    }
    int32_t of(float sum) const {
        const float position = (sum - low) * scale;
        if (position >= static_cast<float>(count - 1)) return count - 1;
        return position > 0.0f ? static_cast<int32_t>(position) : 0;
    }
};

/// Takes row out of its group (groupOf[row], -1 for none) and, when g >= 0, puts it into group g;
/// each group's rows stay in ascending order.
inline void moveToGroup(std::vector<int32_t>& groupOf, std::vector<std::vector<int32_t>>& groupRows,
                        int32_t row, int32_t g) {
    if (groupOf[row] >= 0) {
        auto& rows = groupRows[groupOf[row]];
        rows.erase(std::lower_bound(rows.begin(), rows.end(), row));
    }
    groupOf[row] = g;
    if (g >= 0) {
        auto& rows = groupRows[g];
        rows.insert(std::lower_bound(rows.begin(), rows.end(), row), row);
    }
}

/// Scaled sums cut into Count groups of about equal numbers of rows: a few distant taxa with large
/// sums then share a group among themselves instead of widening the groups of all the others.
template <int32_t Count> struct RankGroups {
    std::array<float, Count - 1> upper{}; // group g holds the sums above upper[g - 1] up to upper[g]

    /// Cuts the sums (taken by value: sorted here) into groups.
    void fit(std::vector<float> sums) {
        std::sort(sums.begin(), sums.end());
        const size_t size = sums.size();
        for (int32_t g = 0; g + 1 < Count; ++g)
            upper[g] = size == 0 ? 0.0f : sums[std::min(size - 1, (g + 1) * size / Count)];
    }
    int32_t of(float sum) const {
        return static_cast<int32_t>(std::lower_bound(upper.begin(), upper.end(), sum) - upper.begin());
    }
};
