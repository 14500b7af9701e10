// The in-memory distance matrix: n rows of single-precision distances (full square or lower
// triangle) and the taxon names, read from a PHYLIP square matrix or wrapping a computed one.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "core/Reporter.hpp"

class InputSource;
namespace phylipscan {
class Position;
template <class Handler> class Scanner;
} // namespace phylipscan

using MatrixRow = std::unique_ptr<float[]>;
using NameList = std::vector<std::string>;

/// The count on the first line of a matrix file (the first 256 bytes, read as atoi reads).
int32_t readMatrixSize(const std::string& fileName);

/// Throws a Failure unless distances of at most magnitude `largest` keep the single-precision
/// sums of neighbour-joining over n taxa finite (the criterion adds up to about 3n distances).
void requireDistancesFitSingleSums(float largest, int32_t n);

class PhylipMatrixReader {
  public:
    /// A matrix still to be read from fileName; size is the run's n.
    PhylipMatrixReader(std::string fileName, int32_t size, bool halfMatrix);
    /// Wraps a computed full-square matrix, taking over its rows and sharing its names.
    PhylipMatrixReader(bool halfMatrix, std::shared_ptr<NameList> names, std::vector<MatrixRow> rows);

    PhylipMatrixReader(const PhylipMatrixReader&) = delete;
    PhylipMatrixReader& operator=(const PhylipMatrixReader&) = delete;

    /// Fills rows and names from the file. A malformed file throws a Failure with its message.
    void read();
    /// In the lower-triangle form, cuts every full row i down to its first i + 1 values.
    void keepLowerTriangle();

    /// Row i: n values in the full form, i + 1 in the lower-triangle form.
    std::vector<MatrixRow> rows;
    std::shared_ptr<NameList> names;
    int32_t size = 0;
    bool halfMatrix = false;
    std::string fileName;
    /// After read: the largest magnitude of the values kept (see requireDistancesFitSingleSums).
    float largestMagnitude = 0.0f;
    /// Where read writes its warnings (it must outlive the read).
    const Reporter* reporter = &standardErrorReporter();

    /// Threads that may read the file at once (a large plain file of one-line rows).
    int32_t threads = 1;

  private:
    class Cells;
    void allocateRows();
    /// Reads the file in shares on the threads when it pays and the layout allows; false (the
    /// file untouched) when it is to be read in one pass.
    bool readInParallel(InputSource& file, Cells& cells, phylipscan::Scanner<Cells>& scanner);
    /// A name given to two rows is refused (lines as the scan found them).
    void refuseRepeatedName(const phylipscan::Position& scan, size_t from) const;
    /// Full form: the values above the diagonal become the mirrors of those below, with one
    /// warning naming the first pair that differed when the file gave both.
    void mirrorLowerTriangle(const phylipscan::Position& scan);
};

/// Writes a full n x n matrix in PHYLIP square form (tab before the count, six decimals).
void writePhylipMatrix(std::ostream& out, const NameList& names, const std::vector<MatrixRow>& rows);
/// The same text for an n x n matrix held elsewhere (the disk store): readRow(i, buffer) fills
/// buffer with the n values of row i.
void writeStoredPhylipMatrix(std::ostream& out, const NameList& names, int32_t n,
                             const std::function<void(int32_t row, float* buffer)>& readRow);
