// Canonical neighbour-joining with a full scan of the matrix for every join: the reference for
// the criterion, the branch lengths and the new distances that every other variant shares.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/ProgressMeter.hpp"
#include "input/PhylipMatrixReader.hpp"
#include "nj/JoinOptions.hpp"
#include "tree/JoinTree.hpp"

class NaiveJoiner {
  public:
    /// Takes the full-square matrix. Needs at least two taxa (smaller inputs are rejected before
    /// any tree is built).
    NaiveJoiner(std::unique_ptr<PhylipMatrixReader> matrix, ProgressMeter& progress,
                const JoinOptions& options = {});
    /// Joins until two nodes remain, overwriting the matrix rows, and returns the tree.
    std::unique_ptr<JoinTree> computeTree();

  private:
    void search();
    void join();
    void update();

    std::unique_ptr<PhylipMatrixReader> matrix;
    ProgressMeter& progress;
    std::unique_ptr<JoinTree> tree;
    int32_t n = 0;
    std::vector<float> rowSum;
    std::vector<float> scaledSum;
    int32_t remaining = 0;
    int32_t bestRow = -1;
    int32_t bestColumn = -1;
    std::vector<int32_t> nodeOfRow;
    int32_t nextNodeId = 0;
    bool noNegativeLength = false;
    // Live rows in ascending order: the scan visits them exactly as a pass over all rows that
    // skips dead ones would, without touching the dead ones.
    std::vector<int32_t> liveRows;
    std::vector<double> scaledSumWide;
};
