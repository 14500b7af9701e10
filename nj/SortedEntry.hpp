// One element of a sorted row, shared by the sorted-search joiners.
#pragma once

#include <cstdint>

/// A node id followed by its distance: 8 bytes.
struct SortedEntry {
    int32_t id;
    float distance;
};
static_assert(sizeof(SortedEntry) == 8);
