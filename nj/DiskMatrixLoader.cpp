#include "nj/DiskMatrixLoader.hpp"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <string_view>

#include "core/Failure.hpp"
#include "input/InputSource.hpp"
#include "input/ParallelText.hpp"
#include "input/PhylipScanner.hpp"
#include "input/TaxonNames.hpp"

namespace {

constexpr size_t CHUNK_BYTES = 65536;

constexpr const char* SIZE_MISMATCH = "Matrix doesn't match the stated size \n";

} // namespace

DiskMatrixLoader::DiskMatrixLoader(int32_t sortedColumns, std::string cacheDirectory, std::string fileName)
    : sortedColumns(sortedColumns), cacheDirectory(std::move(cacheDirectory)), fileName(std::move(fileName)) {
}

DiskMatrixLoader::DiskMatrixLoader(int32_t sortedColumns, std::string cacheDirectory, int32_t n)
    : n(n), sortedColumns(sortedColumns), cacheDirectory(std::move(cacheDirectory)) {}

void DiskMatrixLoader::prepareArrays() {
    // No sorted row ever holds more than n - 1 entries, and the joiner needs at least one.
    sortedColumns = std::clamp(sortedColumns, 1, std::max(n, 1));
    const size_t rows = static_cast<size_t>(n);
    sortedRow.resize(rows);
    for (auto& row : sortedRow)
        row = std::make_unique_for_overwrite<SortedEntry[]>(static_cast<size_t>(sortedColumns));
    tree = std::make_unique<JoinTree>(n, nullptr);
    if (!store) store = std::make_unique<DiskMatrixStore>(n, cacheDirectory);
    rowBuffer.assign(rows, 0.0f);
    sortedLength.assign(rows, 0);
    rowSum.assign(rows, 0.0f);
    zeroFlag.assign(rows, 0);
}

void DiskMatrixLoader::finishRow(int32_t row) {
    int16_t flag = 0;
    for (int32_t j = 0; j < n; ++j) {
        if (j != row && rowBuffer[static_cast<size_t>(j)] == 0.0f) {
            flag = 1;
            break;
        }
    }
    zeroFlag[static_cast<size_t>(row)] = flag;
}

bool DiskMatrixLoader::refuse(std::string text) {
    failureText = std::move(text);
    return false;
}

namespace {
using phylipscan::Fault;
using phylipscan::FaultReport;
constexpr size_t MIRROR_BLOCK_BYTES = size_t{64} << 20;
// Below these sizes a thread costs more than it saves.
constexpr int64_t PARALLEL_MIN_BYTES = int64_t{4} << 20;
constexpr int64_t PARALLEL_MIN_SHARE_BYTES = int64_t{1} << 20;
} // namespace

/// The disk loader's meaning of the cells: the count from the digits of the first line, each
/// row written to the store as soon as it is complete, one message for every layout fault.
class DiskMatrixLoader::Cells {
  public:
    /// The whole file (names go to the tree), or with shareNames one share of its rows read on
    /// a thread of its own (names collected there, the count line already read).
    Cells(DiskMatrixLoader& loader, const InputSource* file, std::vector<std::string>* shareNames = nullptr)
        : loader(loader), file(file), shareNames(shareNames) {
        if (shareNames) row.assign(static_cast<size_t>(loader.n), 0.0f);
    }
    void watch(const phylipscan::Position& scan) { position = &scan; }

    bool countLine(const char* begin, const char* end) {
        // The count is every decimal digit of the first line, read as one number.
        for (const char* p = begin; p != end; ++p) {
            if (*p < '0' || *p > '9') continue;
            hasDigits = true;
            // Past int32 the count is rejected anyway; stop growing to avoid overflow.
            if (count <= std::numeric_limits<int32_t>::max()) count = count * 10 + (*p - '0');
        }
        return true;
    }
    int64_t countLineDone() {
        if (!hasDigits || count < 2 || count > std::numeric_limits<int32_t>::max()) {
            fail("ERROR: The first line of the distance matrix must give the number of taxa, at least 2.\n");
            return -1;
        }
        // A file too short for n rows is refused before n-sized arrays and cache files exist.
        // Compressed text and pipes have no size to check before reading.
        const auto taxa = static_cast<uint64_t>(count);
        if (file->isPlainRegularFile() &&
            static_cast<uint64_t>(file->textLength()) < phylipscan::leastMatrixBytes(taxa)) {
            fail(SIZE_MISMATCH);
            return -1;
        }
        loader.n = static_cast<int32_t>(count);
        loader.prepareArrays();
        row.assign(static_cast<size_t>(loader.n), 0.0f);
        return count;
    }
    bool name(int32_t, const char* begin, const char* end) {
        if (shareNames)
            shareNames->emplace_back(begin, end);
        else
            loader.tree->appendName(std::string(begin, end));
        return true;
    }
    bool value(int32_t rowIndex, int32_t column, const phylipscan::DistanceToken& distance) {
        // Converted exactly as atof converts, then rounded to float.
        const float value = static_cast<float>(distance.number);
        // A similarity or identity matrix passed by mistake has non-zero values on the diagonal.
        if (!distance.isNumber || !std::isfinite(value) || (column == rowIndex && value != 0.0f))
            return refuse(rowIndex, distance);
        row[static_cast<size_t>(column)] = value;
        return true;
    }
    /// The message for a value that is not a number, not finite, or a non-zero diagonal; out of
    /// the line so that the loop over the values stays small.
    [[gnu::cold, gnu::noinline]] bool refuse(int32_t rowIndex, const phylipscan::DistanceToken& distance) {
        const std::string_view token = distance.text();
        if (!distance.isNumber) {
            return fail(composeMessage("ERROR: Line ", position->line(),
                                       " of the distance matrix holds a distance that is not a number: \"",
                                       token, "\".\n"));
        }
        if (!std::isfinite(static_cast<float>(distance.number))) {
            return fail(composeMessage("ERROR: The distance ", token, " on data line ", rowIndex + 1,
                                       " of the matrix is not a finite number.\n"));
        }
        const std::string& name =
            shareNames ? shareNames->back() : loader.tree->names[static_cast<size_t>(rowIndex)];
        return fail(composeMessage("ERROR: Line ", position->line(), " of the distance matrix gives '", name,
                                   "' the non-zero distance \"", token, "\" to itself.\n"));
    }
    bool rowDone(int32_t rowIndex) {
        if (!position->diagonalGiven()) row[static_cast<size_t>(rowIndex)] = 0.0f;
        // The values above the diagonal give way to their mirrors, so only those below count.
        for (int32_t j = 0; j < rowIndex; ++j)
            largest = std::max(largest, std::fabs(row[static_cast<size_t>(j)]));
        loader.store->writeRow(row.data(), rowIndex, loader.n);
        return true;
    }
    bool fault(const FaultReport& report) {
        if (report.fault == Fault::TokenTooLong)
            return fail(composeMessage("ERROR: A name or distance on data line ", report.row + 1,
                                       " of the matrix is longer than 255 characters.\n"));
        return fail(SIZE_MISMATCH);
    }

    /// The message of the first fault ("" when none).
    std::string failure;
    float largest = 0.0f;

  private:
    bool fail(std::string text) {
        failure = std::move(text);
        return false;
    }

    DiskMatrixLoader& loader;
    const InputSource* file;
    std::vector<std::string>* shareNames;
    std::vector<float> row;
    const phylipscan::Position* position = nullptr;
    int64_t count = 0;
    bool hasDigits = false;
};

bool DiskMatrixLoader::readFile() {
    failureText.clear();
    InputSource file(fileName);
    if (!file.isOpen()) return false;

    largestMagnitude = 0.0f;
    auto cells = std::make_unique<Cells>(*this, &file);
    auto scanner = std::make_unique<phylipscan::Scanner<Cells>>(*cells, 0);
    cells->watch(*scanner);
    bool parallel = false;
    if (threads > 1 && file.isPlainRegularFile() && file.textLength() >= PARALLEL_MIN_BYTES) {
        int outcome = readInParallel(file, *cells, *scanner);
        if (outcome < 0) return false;
        parallel = outcome > 0;
        if (!parallel) {
            // Read again from the start, in one pass (pread left the file where it was).
            largestMagnitude = 0.0f;
            cells = std::make_unique<Cells>(*this, &file);
            scanner = std::make_unique<phylipscan::Scanner<Cells>>(*cells, 0);
            cells->watch(*scanner);
        }
    }
    if (!parallel) {
        std::vector<char> chunk(CHUNK_BYTES + 1); // one more byte for the scanner's sentinel
        for (;;) {
            const ssize_t read = file.read(chunk.data(), CHUNK_BYTES);
            if (read == 0) break;
            if (read < 0) {
                if (file.compressionFailed()) return refuse(InputSource::compressionMessage(fileName) + "\n");
                return refuse(
                    composeMessage("ERROR: Reading the matrix file failed: ", std::strerror(errno), "\n"));
            }
            chunk[static_cast<size_t>(read)] = '\0';
            if (!scanner->feed(chunk.data(), chunk.data() + read)) break;
        }
        if (!scanner->finish()) return refuse(cells->failure);
        largestMagnitude = cells->largest;
    }
    if (const auto repeated = findRepeatedName(tree->names)) {
        return refuse(composeMessage(
            "ERROR: Lines ", scanner->lineOfRow(static_cast<int32_t>(repeated->first)), " and ",
            scanner->lineOfRow(static_cast<int32_t>(repeated->second)),
            " of the distance matrix both give the name '", tree->names[repeated->second], "'.\n"));
    }
    mirrorLowerTriangle(*scanner);
    return true;
}

int DiskMatrixLoader::readInParallel(const InputSource& file, Cells& cells,
                                     phylipscan::Scanner<Cells>& scanner) {
    // As the in-memory reader: the count line and the first row decide the layout, and only
    // one-line square rows are cut into shares, each writing its rows to the store.
    const int fd = file.descriptor();
    const int64_t textEnd = file.textOffset() + file.textLength();
    const int64_t afterFirstRow = paralleltext::afterLineFeeds(fd, file.textOffset(), textEnd, 3);
    if (afterFirstRow < 0) return 0;
    std::vector<char> head(paralleltext::BLOCK_BYTES + 1);
    scanner.setRowLimit(2);
    if (!paralleltext::readShare(fd, file.textOffset(), afterFirstRow, head.data(),
                                 [&](const char* p, const char* end) { return scanner.feed(p, end); }))
        return refuse(composeMessage("ERROR: Reading the matrix file failed: ", std::strerror(errno), "\n")),
               -1;
    if (!cells.failure.empty()) return refuse(cells.failure), -1;
    const phylipscan::Layout layout = scanner.layout();
    if (n < 3 || scanner.rowsComplete() != 2 || layout == phylipscan::Layout::WrappedSquare) return 0;
    // A triangle share that meets a fault or ends unfinished (a row continued on the next line)
    // sends the file back to the one-pass reading.
    const bool square = layout == phylipscan::Layout::Square;

    const auto shareCount =
        static_cast<int32_t>(std::clamp<int64_t>((textEnd - afterFirstRow) / PARALLEL_MIN_SHARE_BYTES, 1,
                                                 int64_t{threads} * paralleltext::SHARES_PER_THREAD));
    const std::vector<paralleltext::Share> shares =
        paralleltext::planShares(fd, afterFirstRow, textEnd, shareCount, threads, 3);
    if (shares.empty())
        return refuse(composeMessage("ERROR: Reading the matrix file failed: ", std::strerror(errno), "\n")),
               -1;
    std::vector<std::string> failures(shares.size());
    std::vector<std::vector<std::string>> names(shares.size());
    std::vector<float> largest(shares.size(), 0.0f);
    std::vector<std::exception_ptr> thrown(shares.size()); // a cache write that failed
    std::vector<char> unfinished(shares.size());
    paralleltext::runShares(static_cast<int32_t>(shares.size()), threads, [&](int32_t k) {
        const auto index = static_cast<size_t>(k);
        const paralleltext::Share& share = shares[index];
        const int64_t firstRow = share.firstLine - 1; // the count line comes first
        if (firstRow >= n) return;                    // lines after the matrix are not read
        const bool last = index + 1 == shares.size();
        const int64_t nextRow = last ? n : shares[index + 1].firstLine - 1;
        try {
            Cells shareCells(*this, nullptr, &names[index]);
            phylipscan::Scanner<Cells> shareScanner(shareCells, n);
            shareCells.watch(shareScanner);
            const auto limit = static_cast<int32_t>(std::min<int64_t>(nextRow, n));
            shareScanner.startAt(layout, static_cast<int32_t>(firstRow), share.firstLine + 1, limit);
            std::vector<char> block(paralleltext::BLOCK_BYTES + 1);
            if (!paralleltext::readShare(
                    fd, share.begin, share.end, block.data(),
                    [&](const char* p, const char* end) { return shareScanner.feed(p, end); }))
                shareCells.failure =
                    composeMessage("ERROR: Reading the matrix file failed: ", std::strerror(errno), "\n");
            else if (last && shareCells.failure.empty())
                shareScanner.finish();
            failures[index] = std::move(shareCells.failure);
            largest[index] = shareCells.largest;
            unfinished[index] = shareScanner.rowsComplete() != limit;
        } catch (...) {
            thrown[index] = std::current_exception();
        }
    });
    largestMagnitude = cells.largest;
    for (size_t k = 0; k < shares.size(); ++k) {
        if (thrown[k]) std::rethrow_exception(thrown[k]);
        if (!square && (!failures[k].empty() || unfinished[k])) return 0;
    }
    // The first share with a fault holds the first bad line of the file.
    for (size_t k = 0; k < shares.size(); ++k) {
        if (!failures[k].empty()) return refuse(failures[k]), -1;
        for (std::string& name : names[k])
            tree->appendName(std::move(name));
        largestMagnitude = std::max(largestMagnitude, largest[k]);
    }
    return 1;
}

void DiskMatrixLoader::mirrorLowerTriangle(const phylipscan::Position& scan) {
    // Every variant builds from the values below the diagonal. A block of rows is held in memory
    // while the later rows give it their columns, so the store is read about one and a half
    // times and only rows that changed are written back. Row sums and zero flags are taken
    // from the finished rows. A lower triangle has nothing above the diagonal to differ.
    const bool compare = scan.upperGiven();
    const auto size = static_cast<size_t>(n);
    const int32_t blockRows =
        static_cast<int32_t>(std::clamp<size_t>(mirrorBlockBytes / (sizeof(float) * size), 1, size));
    std::vector<float> block(static_cast<size_t>(blockRows) * size);
    // Later rows come in tiles, so that both the block's rows and the tile's columns are read
    // along cache lines.
    constexpr int32_t TILE = 64;
    std::vector<float> tile(static_cast<size_t>(TILE) * static_cast<size_t>(blockRows));
    std::vector<const float*> lowerOf(TILE);
    std::vector<char> changed(static_cast<size_t>(blockRows));
    int32_t firstRow = n;
    int32_t firstColumn = n;
    float upperValue = 0.0f;
    float lowerValue = 0.0f;
    for (int32_t first = 0; first < n; first += blockRows) {
        const int32_t end = std::min(n, first + blockRows);
        for (int32_t i = first; i < end; ++i)
            store->readRow(&block[static_cast<size_t>(i - first) * size], i, n);
        std::fill(changed.begin(), changed.end(), 0);
        for (int32_t jb = first + 1; jb < n; jb += TILE) {
            const int32_t jEnd = std::min(n, jb + TILE);
            // lowerOf[j - jb][k]: row j at column first + k, for every k with first + k < j.
            for (int32_t j = jb; j < jEnd; ++j) {
                if (j < end) {
                    lowerOf[static_cast<size_t>(j - jb)] =
                        &block[static_cast<size_t>(j - first) * size + static_cast<size_t>(first)];
                } else {
                    float* segment = &tile[static_cast<size_t>(j - jb) * static_cast<size_t>(blockRows)];
                    store->readRange(segment, j, first, end - first);
                    lowerOf[static_cast<size_t>(j - jb)] = segment;
                }
            }
            const int32_t kEnd = std::min(end, jEnd - 1) - first;
            for (int32_t k = 0; k < kEnd; ++k) {
                const int32_t i = first + k;
                float* upperRow = &block[static_cast<size_t>(k) * size];
                for (int32_t j = std::max(jb, i + 1); j < jEnd; ++j) {
                    const float lower = lowerOf[static_cast<size_t>(j - jb)][k];
                    float& upper = upperRow[j];
                    // Compared bit for bit, so that the sign of a zero is mirrored too.
                    if (std::bit_cast<uint32_t>(upper) == std::bit_cast<uint32_t>(lower)) continue;
                    if (compare && upper != lower && (i < firstRow || (i == firstRow && j < firstColumn))) {
                        firstRow = i;
                        firstColumn = j;
                        upperValue = upper;
                        lowerValue = lower;
                    }
                    upper = lower;
                    changed[static_cast<size_t>(k)] = 1;
                }
            }
        }
        for (int32_t i = first; i < end; ++i) {
            const float* row = &block[static_cast<size_t>(i - first) * size];
            if (changed[static_cast<size_t>(i - first)]) store->writeRow(row, i, n);
            std::copy_n(row, size, rowBuffer.begin());
            float total = 0.0f;
            for (size_t j = 0; j < size; ++j)
                total += row[j];
            rowSum[static_cast<size_t>(i)] = total;
            finishRow(i);
        }
    }
    if (firstRow == n) return;
    reporter->line(composeMessage(
        "WARNING: The distance matrix is not symmetric: line ", scan.lineOfRow(firstRow), " gives '",
        tree->names[static_cast<size_t>(firstRow)], "' and '", tree->names[static_cast<size_t>(firstColumn)],
        "' the distance ", upperValue, ", line ", scan.lineOfRow(firstColumn), " gives ", lowerValue,
        "; the values below the diagonal are used."));
}

void DiskMatrixLoader::takeStore(const NameList& names, std::unique_ptr<DiskMatrixStore> filled) {
    store = std::move(filled);
    prepareArrays();
    for (int32_t r = 0; r < n; ++r) {
        store->readRow(rowBuffer.data(), r, n);
        float total = 0.0f;
        for (int32_t j = 0; j < n; ++j)
            total += rowBuffer[static_cast<size_t>(j)];
        rowSum[static_cast<size_t>(r)] = total;
        finishRow(r);
        tree->appendName(static_cast<size_t>(r) < names.size() ? names[static_cast<size_t>(r)]
                                                               : std::string());
    }
    rowBuffer.clear();
    rowBuffer.shrink_to_fit();
}
