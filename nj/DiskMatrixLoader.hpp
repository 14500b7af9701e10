// Brings a distance matrix into a DiskMatrixStore for the disk-based joiner without holding it in
// memory: reads a PHYLIP square matrix file row by row, or adopts a store the distance stage
// filled. Prepares what the joiner needs first: row sums, zero flags, the tree with its names and
// the empty sorted rows.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "distance/DiskMatrixStore.hpp"
#include "input/InputSource.hpp"
#include "input/PhylipMatrixReader.hpp"
#include "input/PhylipScanner.hpp"
#include "nj/SortedEntry.hpp"
#include "tree/JoinTree.hpp"

class DiskMatrixLoader {
  public:
    /// A loader that will read fileName (readFile) into a new store in cacheDirectory.
    DiskMatrixLoader(int32_t sortedColumns, std::string cacheDirectory, std::string fileName);
    /// A loader for a matrix of n taxa the distance stage computed (takeStore).
    DiskMatrixLoader(int32_t sortedColumns, std::string cacheDirectory, int32_t n);

    DiskMatrixLoader(const DiskMatrixLoader&) = delete;
    DiskMatrixLoader& operator=(const DiskMatrixLoader&) = delete;

    /// Reads the matrix file into a new store. Returns false when the file cannot be opened
    /// (failureText empty) or is malformed (failureText holds the message lines); the caller
    /// reports the file after them.
    bool readFile();
    /// Adopts a filled store of n rows and the n taxon names in row order.
    void takeStore(const NameList& names, std::unique_ptr<DiskMatrixStore> filled);

    // What the disk-based joiner takes over (store, tree) or works on in place (the rest).
    std::unique_ptr<DiskMatrixStore> store;
    std::unique_ptr<JoinTree> tree;
    /// n arrays of sortedColumns entries, filled by the joiner.
    std::vector<std::unique_ptr<SortedEntry[]>> sortedRow;
    std::vector<int32_t> sortedLength;
    /// Float sum of each row's n values in column order.
    std::vector<float> rowSum;
    /// 1 when the row holds 0.0 in a column other than its own.
    std::vector<int16_t> zeroFlag;
    int32_t n = -1;
    /// Entries per sorted row; kept between 1 and n once n is known.
    int32_t sortedColumns;
    /// After readFile: the largest magnitude of the distances read (see requireDistancesFitSingleSums).
    float largestMagnitude = 0.0f;
    /// Memory for the rows held at once while the values above the diagonal are replaced by
    /// their mirrors (at least one row is held).
    size_t mirrorBlockBytes = size_t{64} << 20;
    /// Where readFile writes its warnings (it must outlive the read).
    const Reporter* reporter = &standardErrorReporter();
    /// After a false readFile: what was wrong with the file, line ends included.
    std::string failureText;

    /// Threads that may read the file at once (a large plain file of one-line rows).
    int32_t threads = 1;

  private:
    class Cells;
    /// Reads the file in shares on the threads: 1 when done, 0 when the layout wants one pass
    /// (the file untouched), -1 after a fault (refused).
    int readInParallel(const InputSource& file, Cells& cells, phylipscan::Scanner<Cells>& scanner);
    bool refuse(std::string text);
    void prepareArrays();
    void finishRow(int32_t row);
    /// The values above the diagonal become the mirrors of those below (one warning names the
    /// first pair that differed, when the file gave both); fills the row sums and zero flags.
    void mirrorLowerTriangle(const phylipscan::Position& scan);

    std::string cacheDirectory;
    std::string fileName;
    std::vector<float> rowBuffer;
};
