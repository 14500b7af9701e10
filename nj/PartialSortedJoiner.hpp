// The sorted-matrix search for matrices whose full sorted rows do not fit in memory: the matrix
// is a lower triangle and every row keeps only its smallest distances in sorted order; a scan
// that uses them up without stopping looks at the row's distances directly.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "app/ProgressMeter.hpp"
#include "input/PhylipMatrixReader.hpp"
#include "nj/SortedEntry.hpp"
#include "nj/SortedSearchProfile.hpp"
#include "tree/JoinTree.hpp"

class PartialSortedJoiner {
  public:
    /// Takes over the lower-triangle matrix (row i holds columns 0 to i); every sorted row keeps
    /// `columns` entries (at least 1). Reads noNegativeLength from the run settings; the row sums
    /// and first sorts use coresUsed threads (all processors when it is 0 or less).
    PartialSortedJoiner(std::unique_ptr<PhylipMatrixReader> lowerTriangle, int32_t columns,
                        ProgressMeter& progress);
    std::unique_ptr<JoinTree> computeTree();
    /// computeTree, counting and timing the search into profile (benchmarks and tests only).
    std::unique_ptr<JoinTree> computeTreeProfiled(SortedSearchProfile& profile);

  private:
    template <bool Profiled> std::unique_ptr<JoinTree> build(SortedSearchProfile* profile);
    /// The distance of rows a and b: always the cell in row max(a, b), column min(a, b).
    float& cell(int32_t a, int32_t b) { return a >= b ? d[a][b] : d[b][a]; }
    void start();
    void hideIdenticalRows();
    void sortInitialRows();
    int32_t keepSmallest(SortedEntry* scratch, int32_t count, int32_t row, SortedEntry* buffer);
    template <bool Profiled> void search(SortedSearchProfile* profile);
    template <bool Profiled> int32_t plainScan(int32_t x, SortedSearchProfile* profile);
    template <bool Profiled> void compactingScan(int32_t x, SortedSearchProfile* profile);
    void directScan(int32_t x, float ux);
    void extendPrefix(int32_t x);
    void refreshHeadCache(int32_t x);
    void takeBest(int32_t row, int32_t column, double value, float distance);
    void join();
    void update();
    void rebuildSortedRow();
    void finish();
    int64_t countRowFaults();

    std::unique_ptr<PhylipMatrixReader> matrix;
    int32_t n = 0;
    int32_t sortedColumns = 1;
    int32_t rowCapacity = 1; // entries allocated per sorted row: sortedColumns, at most n - 1
    ProgressMeter& progress;
    bool noNegativeLength = false;

    std::unique_ptr<JoinTree> tree;
    std::vector<float*> d; // row pointers into the lower triangle
    std::vector<float> rowSum;
    std::vector<float> scaledSum;
    std::vector<float> rowBound;
    std::vector<std::unique_ptr<SortedEntry[]>> sortedRow;
    std::vector<int32_t> sortedLength;
    // The kept entries [0, sortedPrefix) are in order, the rest of the kept ones unordered but no
    // smaller: each row is sorted only as far as scans read it.
    std::vector<int32_t> sortedPrefix;
    std::vector<int32_t> leadingDead;   // kept entries at the row's start known to be dead
    std::vector<SortedEntry> headCache; // per row, a copy of the few entries right after those
    std::vector<int32_t> rowOfNode;
    std::vector<int32_t> nodeOfRow;
    std::vector<int32_t> representative;
    std::vector<int32_t> multiplicity;
    std::vector<std::vector<int32_t>> duplicates; // hidden rows, last element first
    std::vector<char> compactPending;
    std::vector<int32_t> liveNodes;            // node ids of live, unhidden rows in ascending order
    std::vector<int32_t> liveRows;             // those rows in ascending row order
    std::unique_ptr<SortedEntry[]> scratchRow; // a full row, built and cut down to its kept part
    std::unique_ptr<SortedEntry[]> sortBuffer;
    std::vector<float> newDistance;      // the update's new distances by row, until they are stored
    std::vector<char> zeroBelowDiagonal; // at the start only: rows with a zero left of the diagonal
    int32_t threadCount = 1;             // for the start only
    int32_t remaining = 0;
    int32_t nextNodeId = 0;
    int32_t scanStart = 0;
    int32_t previousScanStart = 0;
    int32_t bestRow = 0;
    int32_t bestColumn = 0;
    double bestValue = 0.0;
    float bestDistance = 0.0f;
    float maxScaledSum = 0.0f;
    int32_t joinRowA = 0;
    int32_t joinRowB = 0;
    SortedSearchProfile* activeProfile = nullptr; // for counting direct scans
};
