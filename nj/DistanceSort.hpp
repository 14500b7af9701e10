// Sorting of sorted-row entries by ascending distance, shared by the sorted-search joiners.
#pragma once

#include <cstdint>

#include "nj/SortedEntry.hpp"

/// Sorts entries[0, count) by ascending distance; buffer must hold count entries. The order of
/// equal distances is fixed by the input order (the same input always gives the same result),
/// and any float, NaN included, gets a place without upsetting the sort.
void sortByDistance(SortedEntry* entries, int32_t count, SortedEntry* buffer);
