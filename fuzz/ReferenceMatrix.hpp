// A slow, plain reading of a PHYLIP matrix (square, wrapped or lower triangle) line by line from
// the token rules, used as the oracle the fuzz targets compare the fast readers with.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

enum class MatrixRules {
    InMemoryFull, // PhylipMatrixReader, full square: the count as atoi reads the first 256 bytes
    InMemoryHalf, // the same, only the lower triangle kept
    Disk,         // DiskMatrixLoader::readFile: the count is every digit of the first line, n >= 2
};

struct ReferenceMatrix {
    bool accepted = false;
    int64_t n = 0;
    std::vector<std::string> names;
    std::vector<std::vector<float>> rows; // n values per row (mirrored), or i + 1 in the half form
    float largestMagnitude = 0.0f;        // of the values below the diagonal
};

ReferenceMatrix readReferenceMatrix(std::string_view file, MatrixRules rules);

/// The file with filler ('x') inserted before the line feed that ends its count line, so that byte
/// `at` of the data lines lands on a multiple of blockBytes; empty when the file has no line feed.
std::string shiftCountLine(std::string_view file, size_t at, size_t blockBytes);
