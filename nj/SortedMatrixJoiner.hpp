// Neighbour-joining whose search walks every row's distances in sorted order and stops a row
// as soon as no later entry can beat the best pair so far (the main algorithm).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/ProgressMeter.hpp"
#include "input/PhylipMatrixReader.hpp"
#include "nj/JoinOptions.hpp"
#include "nj/SortedEntry.hpp"
#include "nj/SortedSearchProfile.hpp"
#include "nj/SortedSearchRows.hpp"
#include "tree/JoinTree.hpp"

class SortedMatrixJoiner : private SortedSearchRows {
  public:
    /// Takes over the full-square matrix. The row sums and first sorts use options.threads
    /// threads (all processors when it is 0 or less).
    SortedMatrixJoiner(std::unique_ptr<PhylipMatrixReader> matrix, ProgressMeter& progress,
                       const JoinOptions& options = {});
    std::unique_ptr<JoinTree> computeTree();
    /// computeTree, counting and timing the search into profile (benchmarks only).
    std::unique_ptr<JoinTree> computeTreeProfiled(SortedSearchProfile& profile);

  private:
    friend struct SortedSearchRows; // runs the join loop
    template <bool Profiled> std::unique_ptr<JoinTree> build(SortedSearchProfile* profile);
    void start();
    void sortInitialRows();
    template <bool Profiled> void search(SortedSearchProfile* profile);
    template <bool Profiled> int32_t plainScan(int32_t x, SortedSearchProfile* profile);
    template <bool Profiled> void compactingScan(int32_t x, SortedSearchProfile* profile);
    void takeBest(int32_t row, int32_t column, float value);
    void join();
    void update();
    void rebuildSortedRow();
    void finish();
    int64_t countRowFaults() const;

    std::unique_ptr<PhylipMatrixReader> matrix;
    ProgressMeter& progress;
    bool noNegativeLength = false;
    int32_t startThreads = 0;
    float bestValue = 0.0f;
};
