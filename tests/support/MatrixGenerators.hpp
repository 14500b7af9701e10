// Distance matrices made in the process from a seed, for tests and benchmarks: additive
// matrices of a random tree (optionally with noise) and uniform random ones.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "input/PhylipMatrixReader.hpp"

struct GeneratedMatrix {
    int32_t n = 0;
    std::vector<float> cells; // n * n, row major, symmetric, zero diagonal
    std::vector<std::string> names;
    /// For treeLikeMatrix: the generating tree as a Newick line (three members at the top,
    /// names in single quotes, lengths with 9 significant digits); empty otherwise.
    std::string newick;

    float at(int32_t i, int32_t j) const {
        return cells[static_cast<size_t>(i) * static_cast<size_t>(n) + j];
    }
    void set(int32_t i, int32_t j, float value) {
        cells[static_cast<size_t>(i) * static_cast<size_t>(n) + j] = value;
        cells[static_cast<size_t>(j) * static_cast<size_t>(n) + i] = value;
    }
};

/// Additive distances of a random binary tree with branch lengths uniform in (0.05, 1); names
/// "t0", "t1", ... With noise > 0 every distance is multiplied by (1 + noise * u), u uniform in
/// (-1, 1), so the matrix is no longer exactly additive. n >= 2.
GeneratedMatrix treeLikeMatrix(int32_t n, uint64_t seed, double noise = 0.0);

/// Symmetric matrix with off-diagonal entries uniform in (0.1, 1); names "t0", "t1", ...
GeneratedMatrix uniformRandomMatrix(int32_t n, uint64_t seed);

/// Tree-like with long pendant edges on every fourth taxon: scans go deep into rows and compact them.
GeneratedMatrix longBranchMatrix(int32_t n, uint64_t seed);

/// Tree-like with every 37th taxon far from all others: their large sums make one bound per row useless.
GeneratedMatrix distantTaxaMatrix(int32_t n, uint64_t seed);

/// Uniform distances rounded to multiples of 1 / steps: equal distances and equal sums everywhere.
GeneratedMatrix coarseMatrix(int32_t n, uint64_t seed, float steps);

/// Matrices that send searches deep and break ties often, by name: distant taxa, long branches,
/// uniform, eight distances, and identical taxa among four distances.
std::vector<std::pair<std::string, GeneratedMatrix>> hardSearchMatrices();

/// A container holding a copy of the matrix: full rows, or rows of i + 1 values when half.
std::unique_ptr<PhylipMatrixReader> toReader(const GeneratedMatrix& matrix, bool half);

/// Writes the matrix as a PHYLIP square text file with six decimals.
void writeMatrixFile(const std::string& path, const GeneratedMatrix& matrix);
