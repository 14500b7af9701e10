/*
 * Keeps the rows of a square float matrix in unlinked temporary files and moves them with
 * positioned reads and writes. The constructor fixes the file and offset of each row, raises the
 * descriptor limit, then creates the files; later reads and writes look a row's place up in those
 * two tables. pread and pwrite carry their own offset, so threads at distinct rows can share a
 * descriptor without sharing a file position.
 */
#include "distance/DiskMatrixStore.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/Failure.hpp"

namespace {

[[noreturn]] void failIo(const char* what, const std::string& path, const char* reason) {
    std::string text = what;
    text += path;
    text += ": ";
    text += reason;
    failLine(text);
}

// Very large matrices need hundreds of cache files, all open at once: lift the soft limit on open
// descriptors towards the hard one instead of failing on a default of 1024.
void allowOpenFiles(int32_t fileCount) {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return;
    // The extra 256 leave room for descriptors besides the cache files: 1000 files want 1256, and
    // with a hard limit of 4096 the soft limit becomes 1256.
    const rlim_t wanted = static_cast<rlim_t>(fileCount) + 256;
    if (limit.rlim_cur >= wanted) return;
    limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? wanted : std::min(wanted, limit.rlim_max);
    // The result is not checked: if the limit stays too low, creating a file in openFiles fails
    // and reports it.
    setrlimit(RLIMIT_NOFILE, &limit);
}

} // namespace

DiskMatrixStore::DiskMatrixStore(int32_t n, const std::string& directory, int64_t maxFileBytes)
    : n(n), directory(directory) {
    if (n <= 0) return;
    rowFile.resize(static_cast<size_t>(n));
    rowOffset.resize(static_cast<size_t>(n));
    // For n = 100000 a row takes 400000 bytes, so 2^30 bytes hold 2684 whole rows and the
    // rounded-up division below gives 38 files.
    rowsPerFile = maxFileBytes / (int64_t{4} * n);
    // A row longer than maxFileBytes gets a file of its own; a zero here would also divide by zero
    // in the next line.
    if (rowsPerFile == 0) rowsPerFile = 1;
    fileCount = static_cast<int32_t>((n + rowsPerFile - 1) / rowsPerFile);
    files.reserve(static_cast<size_t>(fileCount));
    names.reserve(static_cast<size_t>(fileCount));
    allowOpenFiles(fileCount);

    // A throwing constructor runs no destructor: the files opened so far are closed here.
    try {
        openFiles();
    } catch (...) {
        for (int fd : files)
            close(fd);
        throw;
    }
}

void DiskMatrixStore::openFiles() {
    const int64_t rowBytes = int64_t{4} * n;
    int32_t row = 0;
    for (int32_t f = 0; f < fileCount; ++f) {
        // A fresh unique name per file, created exclusively with mode 0600 and unlinked at once:
        // the open descriptor keeps the data, and no name is left behind on any exit.
        std::string path = chooseDirectory(directory) + "/quorvex-cache-XXXXXX";
        int fd = mkostemp(path.data(), O_CLOEXEC);
        if (fd < 0)
            failText("Could not open file " + path + "\nCheck if the cache directory is accessible\n");
        if (unlink(path.c_str()) != 0) {
            // Saved first because close may overwrite errno.
            const int error = errno;
            close(fd);
            failIo("Could not remove cache file ", path, std::strerror(error));
        }
        // From here on the constructor's catch block closes the descriptor; until the unlink
        // succeeded, the branch above had to.
        files.push_back(fd);
        names.push_back(path);
        // k restarts with each file while row runs on, so the last file may hold fewer rows.
        for (int64_t k = 0; k < rowsPerFile && row < n; ++k, ++row) {
            rowFile[static_cast<size_t>(row)] = f;
            rowOffset[static_cast<size_t>(row)] = k * rowBytes;
        }
    }
}

DiskMatrixStore::~DiskMatrixStore() {
    for (int fd : files)
        close(fd);
}

std::string DiskMatrixStore::chooseDirectory(const std::string& given) {
    if (!given.empty()) return given;
    for (const char* variable : {"TMPDIR", "TMP", "TEMP"}) {
        const char* value = std::getenv(variable);
        if (value != nullptr && value[0] != '\0') return value;
    }
    return "/tmp";
}

void DiskMatrixStore::writeRow(const float* values, int32_t row, int32_t count) {
    const size_t file = static_cast<size_t>(rowFile[static_cast<size_t>(row)]);
    const char* data = reinterpret_cast<const char*>(values);
    size_t left = static_cast<size_t>(count) * sizeof(float);
    off_t at = static_cast<off_t>(rowOffset[static_cast<size_t>(row)]);
    // pwrite may take only part of the data, so the loop goes on from the first byte not yet
    // written. After EINTR nothing has advanced and the same call is repeated.
    while (left > 0) {
        const ssize_t done = pwrite(files[file], data, left, at);
        if (done < 0) {
            if (errno == EINTR) continue;
            failIo("Could not write cache file ", names[file], std::strerror(errno));
        }
        // Without this check a write that makes no progress would repeat forever.
        if (done == 0) failIo("Could not write cache file ", names[file], "nothing was written");
        data += done;
        left -= static_cast<size_t>(done);
        at += done;
        bytesWritten.fetch_add(static_cast<uint64_t>(done), std::memory_order_relaxed);
    }
}

void DiskMatrixStore::readRange(float* destination, int32_t row, int32_t column, int32_t count) const {
    const size_t file = static_cast<size_t>(rowFile[static_cast<size_t>(row)]);
    char* data = reinterpret_cast<char*>(destination);
    size_t left = static_cast<size_t>(count) * sizeof(float);
    off_t at = static_cast<off_t>(rowOffset[static_cast<size_t>(row)] + int64_t{4} * column);
    while (left > 0) {
        const ssize_t done = pread(files[file], data, left, at);
        if (done < 0) {
            if (errno == EINTR) continue;
            failIo("Could not read cache file ", names[file], std::strerror(errno));
        }
        // pread returns 0 at the end of the file, so a row counts as unwritten here when its place
        // lies past the last byte written to that file.
        if (done == 0) failIo("Could not read cache file ", names[file], "the row was never written");
        data += done;
        left -= static_cast<size_t>(done);
        at += done;
        bytesRead.fetch_add(static_cast<uint64_t>(done), std::memory_order_relaxed);
    }
}

float DiskMatrixStore::readValue(int32_t row, int32_t column) const {
    const size_t file = static_cast<size_t>(rowFile[static_cast<size_t>(row)]);
    float value = 0.0f;
    const off_t at = static_cast<off_t>(rowOffset[static_cast<size_t>(row)] + int64_t{4} * column);
    for (;;) {
        // Four bytes are read in one call, with no loop for the remainder: a count of 0 to 3 ends
        // in the failure below.
        const ssize_t done = pread(files[file], &value, sizeof value, at);
        if (done == static_cast<ssize_t>(sizeof value)) break;
        if (done < 0 && errno == EINTR) continue;
        if (done < 0) failIo("Could not read cache file ", names[file], std::strerror(errno));
        failIo("Could not read cache file ", names[file], "the row was never written");
    }
    bytesRead.fetch_add(sizeof value, std::memory_order_relaxed);
    return value;
}

// Changes the table only and moves no bytes, so the row must be written again before it is read.
// With 4 rows per file and n = 20, row 6 is third in its file at offset 160; length 10 moves it to
// 80, where row 5 stood, so row 5's old values must have been read by then.
void DiskMatrixStore::relocateRow(int32_t row, int32_t length) {
    rowOffset[static_cast<size_t>(row)] = (row % rowsPerFile) * int64_t{4} * length;
}
