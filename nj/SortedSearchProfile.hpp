// Counters and timers of the sorted-search joiners, filled only when a benchmark or a test asks.
#pragma once

#include <cstdint>

/// What the search did, for the benchmarks; the production path never fills one.
struct SortedSearchProfile {
    int64_t joins = 0;
    int64_t rowScans = 0;           // rows scanned over all searches
    int64_t rowsStoppedEarly = 0;   // scans ended by the bound before the row's end
    int64_t rowsStoppedInCache = 0; // of those, scans ended without reading the sorted row itself
    int64_t entriesVisited = 0;     // sorted entries looked at, dead ones included
    int64_t deadEntriesVisited = 0;
    int64_t compactingScans = 0;
    int64_t directScans = 0;    // rows scanned over their distances (kept entries used up)
    int64_t directReads = 0;    // distances those scans read
    int64_t groupedAtJoin = -1; // the join before which the rows were cut into groups, if any
    int64_t regroupings = 0;
    double startSeconds = 0.0; // row sums and identical rows
    double initialSortSeconds = 0.0;
    double searchSeconds = 0.0;
    double updateSeconds = 0.0;  // new distances and sums
    double rowSortSeconds = 0.0; // the new node's sorted row
    // For tests on small matrices: after every join, check every live sorted row (order, cache,
    // and every live pair in exactly one row) and count the faults. Costs O(n^2) per join.
    bool checkRows = false;

    /// Counts rows that a search passed over at their first test.
    void addPassedOver(int64_t rows) {
        rowScans += rows;
        rowsStoppedEarly += rows;
        rowsStoppedInCache += rows;
    }
    /// Adds the counters of other (a part of the same search) to these.
    void addCounts(const SortedSearchProfile& other) {
        rowScans += other.rowScans;
        rowsStoppedEarly += other.rowsStoppedEarly;
        rowsStoppedInCache += other.rowsStoppedInCache;
        entriesVisited += other.entriesVisited;
        deadEntriesVisited += other.deadEntriesVisited;
        compactingScans += other.compactingScans;
        directScans += other.directScans;
        directReads += other.directReads;
    }
    int64_t rowFaults = 0;
    // For tests: before every search, find the pair by a scan of every live pair in the search's
    // order, and count the searches whose outcome differs. Costs O(n^2 log n) per join.
    bool checkSearch = false;
    int64_t searchFaults = 0;
    // For tests: cut the rows into groups before the first search instead of when the searches
    // turn slow, so that small matrices exercise the grouped search too.
    bool groupFromStart = false;
    // For tests: mirror each new node's distances into the other rows from this join on
    // (0: from the start) instead of when the reads call for it.
    int64_t mirrorFromJoin = -1;
    int64_t mirroredAtJoin = -1; // the first join whose node was mirrored, if any
};
