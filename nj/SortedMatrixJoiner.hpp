// Neighbour-joining whose search walks every row's distances in sorted order and stops a row
// as soon as no later entry can beat the best pair so far (the main algorithm).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "app/ProgressMeter.hpp"
#include "input/PhylipMatrixReader.hpp"
#include "nj/SortedEntry.hpp"
#include "nj/SortedSearchProfile.hpp"
#include "tree/JoinTree.hpp"

class SortedMatrixJoiner {
  public:
    /// Takes over the full-square matrix of n taxa; reads noNegativeLength from the run settings.
    /// The row sums and first sorts use coresUsed threads (all processors when it is 0 or less).
    SortedMatrixJoiner(std::unique_ptr<PhylipMatrixReader> matrix, int32_t n, ProgressMeter& progress);
    std::unique_ptr<JoinTree> computeTree();
    /// computeTree, counting and timing the search into profile (benchmarks only).
    std::unique_ptr<JoinTree> computeTreeProfiled(SortedSearchProfile& profile);

  private:
    template <bool Profiled> std::unique_ptr<JoinTree> build(SortedSearchProfile* profile);
    void start();
    void hideIdenticalRows();
    void sortInitialRows();
    template <bool Profiled> void search(SortedSearchProfile* profile);
    template <bool Profiled> int32_t plainScan(int32_t x, SortedSearchProfile* profile);
    template <bool Profiled> void compactingScan(int32_t x, SortedSearchProfile* profile);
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
    std::vector<float*> d; // row pointers into the matrix
    std::vector<float> rowSum;
    std::vector<float> scaledSum;
    std::vector<float> rowBound;
    std::vector<std::unique_ptr<SortedEntry[]>> sortedRow;
    std::vector<int32_t> sortedLength;
    // Entries [0, sortedPrefix) of a sorted row are in order, the rest is unordered but no smaller:
    // each row is sorted only as far as scans read it.
    std::vector<int32_t> sortedPrefix;
    // Most scans stop within a row's first live entries; these keep them from touching the row.
    std::vector<int32_t> leadingDead;   // entries at the row's start known to be dead
    std::vector<SortedEntry> headCache; // per row, a copy of the few entries right after those
    std::vector<int32_t> rowOfNode;
    std::vector<int32_t> nodeOfRow;
    std::vector<int32_t> representative;
    std::vector<int32_t> multiplicity;
    std::vector<std::vector<int32_t>> duplicates; // hidden rows, last element first
    std::vector<char> compactPending;
    std::vector<int32_t> liveNodes; // node ids of live, unhidden rows in ascending order
    std::vector<int32_t> liveRows;  // those rows in ascending row order
    std::unique_ptr<SortedEntry[]> sortBuffer;
    std::vector<char> zeroBelowDiagonal; // at the start only: rows with a zero left of the diagonal
    int32_t threadCount = 1;             // for the start only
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
