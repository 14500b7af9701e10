// The in-memory distance matrix: n rows of single-precision distances (full square or lower
// triangle) and the taxon names, read from a PHYLIP square matrix or wrapping a computed one.
#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

using MatrixRow = std::unique_ptr<float[]>;
using NameList = std::vector<std::string>;

/// The count on the first line of a matrix file (the first 256 bytes, read as atoi reads).
int32_t readMatrixSize(const std::string& fileName);

class PhylipMatrixReader {
public:
    /// A matrix still to be read from fileName; size is the run's n.
    PhylipMatrixReader(std::string fileName, int32_t size, bool halfMatrix);
    /// Wraps a computed full-square matrix, taking over its rows and sharing its names.
    PhylipMatrixReader(bool halfMatrix, std::shared_ptr<NameList> names, std::vector<MatrixRow> rows);

    PhylipMatrixReader(const PhylipMatrixReader&) = delete;
    PhylipMatrixReader& operator=(const PhylipMatrixReader&) = delete;

    /// Fills rows and names from the file. Malformed files end the program with a message.
    void read();
    /// In the lower-triangle form, cuts every full row i down to its first i + 1 values.
    void keepLowerTriangle();

    /// Row i: n values in the full form, i + 1 in the lower-triangle form.
    std::vector<MatrixRow> rows;
    std::shared_ptr<NameList> names;
    int32_t size = 0;
    bool halfMatrix = false;
    std::string fileName;
};

/// Writes a full n x n matrix in PHYLIP square form (tab before the count, six decimals).
void writePhylipMatrix(std::ostream& out, const NameList& names, const std::vector<MatrixRow>& rows);
