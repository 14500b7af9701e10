// A square matrix of single-precision floats kept in cache files instead of memory: rows are
// spread in order over files of at most 2^30 bytes, headerless, native little-endian floats.
// Each file is unlinked right after it is created and kept open, so no cache file outlives the
// process, whatever way it ends.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

class DiskMatrixStore {
  public:
    /// Largest size of one cache file.
    static constexpr int64_t MAX_FILE_BYTES = int64_t{1} << 30;

    /// Creates the cache files for an n x n matrix in directory (empty: chooseDirectory).
    /// When a file cannot be created it throws a Failure with the two-line message and status 1.
    /// maxFileBytes exists for tests: a small value forces many files.
    DiskMatrixStore(int32_t n, const std::string& directory, int64_t maxFileBytes = MAX_FILE_BYTES);
    /// Closes the files; they were unlinked at creation, so nothing remains.
    ~DiskMatrixStore();

    DiskMatrixStore(const DiskMatrixStore&) = delete;
    DiskMatrixStore& operator=(const DiskMatrixStore&) = delete;

    /// Writes count floats (count <= n) at the row's current place. A failed or short write
    /// (a full disk) throws a Failure with a message and status 1.
    void writeRow(const float* values, int32_t row, int32_t count);
    /// Reads count floats (count <= n) from the row's current place into destination.
    /// A failed or short read throws a Failure with a message and status 1.
    void readRow(float* destination, int32_t row, int32_t count) const {
        readRange(destination, row, 0, count);
    }
    /// Reads count floats from column on of the row's current place into destination.
    void readRange(float* destination, int32_t row, int32_t column, int32_t count) const;
    /// The float at column of the row's current place.
    float readValue(int32_t row, int32_t column) const;
    /// Moves the row's place to (row mod rowsPerFile) * length * 4 in the same file, so that a
    /// matrix rewritten with shorter rows stays inside each file's old extent.
    void relocateRow(int32_t row, int32_t length);

    /// The cache directory to use: given when not empty, else TMPDIR, TMP, TEMP (an empty
    /// value counts as unset), else /tmp.
    static std::string chooseDirectory(const std::string& given);

    int32_t size() const { return n; }
    const std::string& directoryText() const { return directory; }
    int64_t getRowsPerFile() const { return rowsPerFile; }
    int32_t getFileCount() const { return fileCount; }
    int32_t fileOfRow(int32_t row) const { return rowFile[static_cast<size_t>(row)]; }
    int64_t offsetOfRow(int32_t row) const { return rowOffset[static_cast<size_t>(row)]; }
    /// Path each cache file was created under (already unlinked).
    const std::vector<std::string>& fileNames() const { return names; }
    /// Bytes moved to and from the cache files so far.
    uint64_t getBytesRead() const { return bytesRead.load(std::memory_order_relaxed); }
    uint64_t getBytesWritten() const { return bytesWritten.load(std::memory_order_relaxed); }

  private:
    void openFiles();

    int32_t n;
    std::string directory;
    std::vector<int32_t> rowFile;
    std::vector<int64_t> rowOffset;
    std::vector<int> files; // open descriptors, one per cache file
    std::vector<std::string> names;
    int64_t rowsPerFile = 1;
    int32_t fileCount = 0;
    // Rows are read and written from several threads at once (at distinct rows).
    mutable std::atomic<uint64_t> bytesRead{0};
    std::atomic<uint64_t> bytesWritten{0};
};
