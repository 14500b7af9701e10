// Sorting of sorted-row entries by ascending distance, shared by the sorted-search joiners.
#pragma once

#include <cstdint>

#include "nj/SortedEntry.hpp"

/// Sorts entries[0, count) by ascending distance; buffer must hold count entries. The order of
/// equal distances is fixed by the input order (the same input always gives the same result),
/// and any float, NaN included, gets a place without upsetting the sort.
void sortByDistance(SortedEntry* entries, int32_t count, SortedEntry* buffer);

/// Brings the smallest entries of entries[begin, end) to its front in ascending order, leaving
/// the rest unordered: returns p, at least begin + min(want, end - begin), such that
/// entries[begin, p) is sorted and no entry of entries[p, end) is smaller than entries[p - 1].
/// buffer must hold end - begin entries. Equal distances come in ascending node id, and every
/// entry of entries[p, end) is larger than entries[p - 1]: however a row's sorted part grew, it
/// holds its smallest entries in one order.
int32_t sortSmallest(SortedEntry* entries, int32_t begin, int32_t end, int32_t want, SortedEntry* buffer);

/// Moves the want smallest entries of entries[0, count) to its front in ascending order, equal
/// distances in their input order (so the result is the first want of a stable sort, whatever
/// way it is reached). buffer must hold count entries; want < count.
void selectSmallestInOrder(SortedEntry* entries, int32_t count, int32_t want, SortedEntry* buffer);

/// Puts every run of equal distances in entries[begin, end) in ascending node id. A sort leaves
/// equal distances in an order that depends on its history; this makes it the entries' own.
void orderEqualDistances(SortedEntry* entries, int32_t begin, int32_t end);
