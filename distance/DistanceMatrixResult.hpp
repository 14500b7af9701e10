// What the distance stage hands to its caller: the matrix rows in memory, or the disk store that
// holds them, and the alignment store's names.
#pragma once

#include <memory>
#include <vector>

#include "distance/DiskMatrixStore.hpp"
#include "input/PhylipMatrixReader.hpp"

struct DistanceMatrixResult {
    /// Memory mode: n rows of n values, square, symmetric, zero diagonal. Empty in disk mode.
    std::vector<MatrixRow> rows;
    /// The alignment store's names list itself, shared, not copied.
    std::shared_ptr<NameList> names;
    /// Disk mode: the store holding the n x n matrix; absent in memory mode and after the
    /// matrix was written out.
    std::unique_ptr<DiskMatrixStore> store;
};
