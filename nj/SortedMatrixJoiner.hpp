// Neighbour-joining whose search walks every row's distances in sorted order and stops a row
// as soon as no later entry can beat the best pair so far (the main algorithm).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "app/ProgressMeter.hpp"
#include "input/PhylipMatrixReader.hpp"
#include "nj/SortedEntry.hpp"
#include "tree/JoinTree.hpp"

/// What the search did, for the benchmarks; the production path never fills one.
struct SortedSearchProfile {
    int64_t joins = 0;
    int64_t rowScans = 0;          // rows scanned over all searches
    int64_t rowsStoppedEarly = 0;  // scans ended by the bound before the row's end
    int64_t rowsStoppedInCache = 0;  // of those, scans ended without reading the sorted row itself
    int64_t entriesVisited = 0;    // sorted entries looked at, dead ones included
    int64_t deadEntriesVisited = 0;
    int64_t compactingScans = 0;
    int64_t directScans = 0;       // rows scanned over their distances (kept entries used up)
    double startSeconds = 0.0;     // row sums and identical rows
    double initialSortSeconds = 0.0;
    double searchSeconds = 0.0;
    double updateSeconds = 0.0;    // new distances and sums
    double rowSortSeconds = 0.0;   // the new node's sorted row
    // For tests on small matrices: after every join, check every live sorted row (order, cache,
    // and every live pair in exactly one row) and count the faults. Costs O(n^2) per join.
    bool checkRows = false;
    int64_t rowFaults = 0;
};

class SortedMatrixJoiner {
public:
    /// Takes over the full-square matrix of n taxa; reads noNegativeLength from the run settings.
    /// The row sums and first sorts use coresUsed threads (all processors when it is 0 or less).
    SortedMatrixJoiner(std::unique_ptr<PhylipMatrixReader> matrix, int32_t n, ProgressMeter& progress);
    std::unique_ptr<JoinTree> computeTree();
    /// computeTree, counting and timing the search into profile (benchmarks only).
    std::unique_ptr<JoinTree> computeTreeProfiled(SortedSearchProfile& profile);

private:
    template <bool Profiled>
    std::unique_ptr<JoinTree> build(SortedSearchProfile* profile);
    void start();
    void hideIdenticalRows();
    void sortInitialRows();
    template <bool Profiled>
    void search(SortedSearchProfile* profile);
    template <bool Profiled>
    int32_t plainScan(int32_t x, SortedSearchProfile* profile);
    template <bool Profiled>
    void compactingScan(int32_t x, SortedSearchProfile* profile);
    void extendPrefix(int32_t x);
    void refreshHeadCache(int32_t x);
    void takeBest(int32_t row, int32_t column, float value);
    void join();
    void update();
    void rebuildSortedRow();
    void finish();
    int64_t countRowFaults() const;

    std::unique_ptr<PhylipMatrixReader> matrix;
    int32_t n;
    ProgressMeter& progress;
    bool noNegativeLength = false;

    std::unique_ptr<JoinTree> tree;
    std::vector<float*> d;  // row pointers into the matrix
    std::vector<float> rowSum;
    std::vector<float> scaledSum;
    std::vector<float> rowBound;
    std::vector<std::unique_ptr<SortedEntry[]>> sortedRow;
    std::vector<int32_t> sortedLength;
    // Entries [0, sortedPrefix) of a sorted row are in order, the rest is unordered but no smaller:
    // each row is sorted only as far as scans read it.
    std::vector<int32_t> sortedPrefix;
    // Most scans stop within a row's first live entries; these keep them from touching the row.
    std::vector<int32_t> leadingDead;    // entries at the row's start known to be dead
    std::vector<SortedEntry> headCache;  // per row, a copy of the few entries right after those
    std::vector<int32_t> rowOfNode;
    std::vector<int32_t> nodeOfRow;
    std::vector<int32_t> representative;
    std::vector<int32_t> multiplicity;
    std::vector<std::vector<int32_t>> duplicates;  // hidden rows, last element first
    std::vector<char> compactPending;
    std::vector<int32_t> liveNodes;  // node ids of live, unhidden rows in ascending order
    std::vector<int32_t> liveRows;   // those rows in ascending row order
    std::unique_ptr<SortedEntry[]> sortBuffer;
    std::vector<char> zeroBelowDiagonal;  // at the start only: rows with a zero left of the diagonal
    int32_t threadCount = 1;              // for the start only
    int32_t remaining = 0;
    int32_t nextNodeId = 0;
    int32_t scanStart = 0;
    int32_t previousScanStart = 0;
    int32_t bestRow = 0;
    int32_t bestColumn = 0;
    float bestValue = 0.0f;
    float maxScaledSum = 0.0f;
    int32_t joinRowA = 0;
    int32_t joinRowB = 0;
};
