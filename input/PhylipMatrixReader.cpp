#include "input/PhylipMatrixReader.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <limits>
#include <new>
#include <optional>

#include "core/DistanceText.hpp"
#include "core/Failure.hpp"
#include "input/InputSource.hpp"
#include "input/ParallelText.hpp"
#include "input/PhylipScanner.hpp"
#include "input/TaxonNames.hpp"

namespace {
constexpr size_t READ_BLOCK_BYTES = 65536;
// Below these sizes a thread costs more than it saves.
constexpr int64_t PARALLEL_MIN_BYTES = int64_t{4} << 20;
constexpr int64_t PARALLEL_MIN_SHARE_BYTES = int64_t{1} << 20;
[[noreturn]] void couldNotRead(const std::string& fileName) {
    failText("Could not read file: " + fileName + "\n");
}

[[noreturn]] void outOfMemory(int32_t n) {
    failLine(composeMessage("ERROR: Not enough memory to hold a distance matrix of ", n, " taxa."));
}

} // namespace

int32_t readMatrixSize(const std::string& fileName) {
    InputSource file(fileName);
    if (!file.isOpen()) couldNotRead(fileName);
    char head[257];
    head[file.readHead(head, 256)] = '\0';
    // atoi's reading, but a count beyond the int32 range saturates instead of wrapping.
    const long count = std::strtol(head, nullptr, 10);
    return static_cast<int32_t>(std::clamp<long>(count, INT32_MIN, INT32_MAX));
}

void requireDistancesFitSingleSums(float largest, int32_t n) {
    // FLT_MAX / 3n leaves (n - 2) d - r_i - r_j finite with every row sum bounded by n times the
    // largest distance; real distances are many orders of magnitude below it.
    const double limit = static_cast<double>(std::numeric_limits<float>::max()) / (3.0 * std::max(n, 1));
    if (largest <= limit) return;
    failLine(composeMessage("ERROR: The distance matrix holds a distance of magnitude ", largest,
                            ", beyond the ", limit, " that sums over ", n,
                            " taxa allow in single precision."));
}

PhylipMatrixReader::PhylipMatrixReader(std::string fileName, int32_t size, bool halfMatrix)
    : size(size), halfMatrix(halfMatrix), fileName(std::move(fileName)) {}

PhylipMatrixReader::PhylipMatrixReader(bool halfMatrix, std::shared_ptr<NameList> names,
                                       std::vector<MatrixRow> rows)
    : rows(std::move(rows)), names(std::move(names)), halfMatrix(halfMatrix) {
    size = static_cast<int32_t>(this->rows.size());
}

void PhylipMatrixReader::allocateRows() {
    try {
        rows = std::vector<MatrixRow>(static_cast<size_t>(size));
        for (int32_t i = 0; i < size; ++i)
            rows[i] = std::make_unique_for_overwrite<float[]>(halfMatrix ? static_cast<size_t>(i) + 1 : size);
    } catch (const std::bad_alloc&) {
        outOfMemory(size);
    }
}

using phylipscan::Fault;
using phylipscan::FaultReport;

/// The in-memory reader's meaning of the cells and its messages.
class PhylipMatrixReader::Cells {
  public:
    Cells(PhylipMatrixReader& matrix, size_t firstName)
        : rows(matrix.rows), names(*matrix.names), firstName(firstName), n(matrix.size),
          half(matrix.halfMatrix) {}
    void watch(const phylipscan::Position& scan) { position = &scan; }
    size_t nameBase() const { return firstName; }

    bool countLine(const char*, const char*) { return true; }
    int64_t countLineDone() { return n; }
    bool name(int32_t row, const char* begin, const char* end) {
        names[firstName + static_cast<size_t>(row)].assign(begin, end);
        values = rows[static_cast<size_t>(row)].get();
        return true;
    }
    bool value(int32_t row, int32_t column, const phylipscan::DistanceToken& distance) {
        // atof's double, rounded once to the single precision every matrix is held in.
        const float value = static_cast<float>(distance.number);
        // A similarity or identity matrix passed by mistake has non-zero values on the diagonal.
        if (!distance.isNumber || !std::isfinite(value) || (column == row && value != 0.0f))
            refuse(row, distance);
        // Right of the diagonal a value is checked like every other, so that each variant refuses
        // the same files, and dropped in the lower-triangle form.
        if (half && column > row) return true;
        values[column] = value;
        // The values above the diagonal give way to their mirrors, so only those below count.
        if (column < row) largest = std::max(largest, std::fabs(value));
        return true;
    }
    bool rowDone(int32_t row) {
        if (!position->diagonalGiven()) values[row] = 0.0f;
        return true;
    }
    /// The message for a value that is not a number, not finite, or a non-zero diagonal; out of
    /// the line so that the loop over the values stays small.
    [[noreturn, gnu::cold, gnu::noinline]] void refuse(int32_t row,
                                                       const phylipscan::DistanceToken& distance) const {
        const std::string_view token = distance.text();
        if (!distance.isNumber) {
            failLine(composeMessage("ERROR: Line ", position->line(),
                                    " of the distance matrix holds a distance that is not a number: \"",
                                    token, "\"."));
        }
        if (!std::isfinite(static_cast<float>(distance.number))) {
            failLine(composeMessage(
                "ERROR: Line ", position->line(),
                " of the distance matrix holds a distance that is not a finite number: \"", token, "\"."));
        }
        failLine(composeMessage("ERROR: Line ", position->line(), " of the distance matrix gives '",
                                names[firstName + static_cast<size_t>(row)], "' the non-zero distance \"",
                                token, "\" to itself."));
    }
    [[noreturn]] bool fault(const FaultReport& report) {
        switch (report.fault) {
        case Fault::TooMany:
            throw Failure("Matrix doesn't match the stated size A\n", 1, FailureStream::StandardOutput);
        case Fault::EmptyLine:
            failLine(composeMessage("ERROR: Line ", report.line, " of the distance matrix is empty."));
        case Fault::ShortRow:
        case Fault::LongRow:
            // Refused rather than leaving cells unset.
            failLine(composeMessage("ERROR: Line ", report.line, " of the distance matrix holds ",
                                    report.count, " distances instead of ", report.expected, "."));
        case Fault::EndsEarly:
            failLine(composeMessage("ERROR: The distance matrix ends after ", report.count, " of its ", n,
                                    " rows."));
        case Fault::TokenTooLong:
            break;
        }
        failLine(composeMessage("ERROR: Line ", report.line,
                                " of the distance matrix holds a token longer than ",
                                phylipscan::MAX_TOKEN_CHARS, " characters."));
    }

    float largest = 0.0f;

  private:
    std::vector<MatrixRow>& rows;
    NameList& names;
    size_t firstName;
    int32_t n;
    bool half;
    const phylipscan::Position* position = nullptr;
    float* values = nullptr;
};

void PhylipMatrixReader::read() {
    InputSource file(fileName);
    if (!file.isOpen()) couldNotRead(fileName);
    // Compressed text and pipes have no size to check before reading.
    if (file.isPlainRegularFile() && size > 0) {
        if (static_cast<uint64_t>(file.textLength()) <
            phylipscan::leastMatrixBytes(static_cast<uint64_t>(size))) {
            failLine(composeMessage("ERROR: The distance matrix file holds ", file.textLength(),
                                    " bytes, too few for ", size, " taxa."));
        }
    }
    if (!names) names = std::make_shared<NameList>();
    if (size <= 0) return;
    const size_t firstName = names->size();
    try {
        names->resize(firstName + static_cast<size_t>(size));
    } catch (const std::bad_alloc&) {
        outOfMemory(size);
    }
    allocateRows();

    Cells cells(*this, firstName);
    phylipscan::Scanner<Cells> scanner(cells, size);
    cells.watch(scanner);
    if (!readInParallel(file, cells, scanner)) {
        scanner.reset(size);
        // One byte past the block holds a sentinel that is not printable, so a run of printable
        // bytes can be scanned without a bounds test.
        const auto readBuffer = std::make_unique_for_overwrite<char[]>(READ_BLOCK_BYTES + 1);
        for (;;) {
            const ssize_t got = file.read(readBuffer.get(), READ_BLOCK_BYTES);
            if (got < 0 && file.compressionFailed()) failLine(InputSource::compressionMessage(fileName));
            if (got < 0) couldNotRead(fileName);
            if (got == 0) break;
            readBuffer[got] = '\0';
            if (!scanner.feed(readBuffer.get(), readBuffer.get() + got)) break;
        }
        scanner.finish();
    }
    largestMagnitude = cells.largest;
    refuseRepeatedName(scanner, firstName);
    if (!halfMatrix) mirrorLowerTriangle(scanner);
}

bool PhylipMatrixReader::readInParallel(InputSource& file, Cells& cells,
                                        phylipscan::Scanner<Cells>& scanner) {
    // Only a plain file of one-line rows (square or triangle) is cut into shares: there a line is
    // a row, so a share knows its rows from the line feeds before it. Everything else is read in
    // one pass.
    const int64_t textEnd = file.textOffset() + file.textLength();
    if (threads < 2 || !file.isPlainRegularFile() || file.textLength() < PARALLEL_MIN_BYTES) return false;
    // The count line and the first two rows decide the layout.
    const int fd = file.descriptor();
    const int64_t afterFirstRow = paralleltext::afterLineFeeds(fd, file.textOffset(), textEnd, 3);
    if (afterFirstRow < 0 || size < 3) return false;
    const auto buffer = std::make_unique_for_overwrite<char[]>(paralleltext::BLOCK_BYTES + 1);
    scanner.setRowLimit(2);
    const bool read =
        paralleltext::readShare(fd, file.textOffset(), afterFirstRow, buffer.get(),
                                [&](const char* p, const char* end) { return scanner.feed(p, end); });
    if (!read) couldNotRead(fileName);
    // Else read again from the start, in one pass (pread left the file where it was).
    const phylipscan::Layout layout = scanner.layout();
    if (scanner.rowsComplete() != 2 || layout == phylipscan::Layout::WrappedSquare) return false;
    // In a triangle a row that ends short may go on on the next line: a share that meets one
    // (a fault or a share left unfinished) sends the whole file back to the one-pass reading,
    // which alone knows what such a line means.
    const bool square = layout == phylipscan::Layout::Square;

    const auto shareCount =
        static_cast<int32_t>(std::clamp<int64_t>((textEnd - afterFirstRow) / PARALLEL_MIN_SHARE_BYTES, 1,
                                                 int64_t{threads} * paralleltext::SHARES_PER_THREAD));
    const std::vector<paralleltext::Share> shares =
        paralleltext::planShares(fd, afterFirstRow, textEnd, shareCount, threads, 3);
    if (shares.empty()) couldNotRead(fileName);
    // Each share's first failure; the one of the earliest share is the first bad line of the file.
    std::vector<std::optional<Failure>> failures(shares.size());
    std::vector<char> unreadable(shares.size());
    std::vector<float> largest(shares.size(), 0.0f);
    std::vector<char> unfinished(shares.size());
    paralleltext::runShares(static_cast<int32_t>(shares.size()), threads, [&](int32_t k) {
        const paralleltext::Share& share = shares[static_cast<size_t>(k)];
        const int64_t firstRow = share.firstLine - 1; // the count line comes first
        if (firstRow >= size) return;                 // lines after the matrix are not read
        const bool last = static_cast<size_t>(k) + 1 == shares.size();
        const int64_t nextRow = last ? size : shares[static_cast<size_t>(k) + 1].firstLine - 1;
        try {
            Cells shareCells(*this, cells.nameBase());
            phylipscan::Scanner<Cells> shareScanner(shareCells, size);
            shareCells.watch(shareScanner);
            const auto limit = static_cast<int32_t>(std::min<int64_t>(nextRow, size));
            shareScanner.startAt(layout, static_cast<int32_t>(firstRow), share.firstLine + 1, limit);
            const auto block = std::make_unique_for_overwrite<char[]>(paralleltext::BLOCK_BYTES + 1);
            if (!paralleltext::readShare(
                    fd, share.begin, share.end, block.get(),
                    [&](const char* p, const char* end) { return shareScanner.feed(p, end); }))
                unreadable[static_cast<size_t>(k)] = 1;
            else if (last)
                shareScanner.finish();
            largest[static_cast<size_t>(k)] = shareCells.largest;
            unfinished[static_cast<size_t>(k)] = shareScanner.rowsComplete() != limit;
        } catch (const Failure& failure) {
            failures[static_cast<size_t>(k)] = failure;
        } catch (const std::bad_alloc&) {
            failures[static_cast<size_t>(k)] = Failure("ERROR: Out of memory.\n");
        }
    });
    for (size_t k = 0; k < shares.size(); ++k) {
        if (unreadable[k]) couldNotRead(fileName);
        if (!square && (failures[k] || unfinished[k])) return false;
        if (failures[k]) throw *failures[k];
        cells.largest = std::max(cells.largest, largest[k]);
    }
    return true;
}

void PhylipMatrixReader::refuseRepeatedName(const phylipscan::Position& scan, size_t from) const {
    const auto repeated = findRepeatedName(*names, from);
    if (!repeated) return;
    failLine(composeMessage("ERROR: Lines ", scan.lineOfRow(static_cast<int32_t>(repeated->first)), " and ",
                            scan.lineOfRow(static_cast<int32_t>(repeated->second)),
                            " of the distance matrix both give the name '", (*names)[from + repeated->second],
                            "'."));
}

void PhylipMatrixReader::mirrorLowerTriangle(const phylipscan::Position& scan) {
    // Every variant builds from the values below the diagonal; the full form takes their mirrors
    // above it. Done in tiles so the column reads stay within a few cache lines; the first
    // differing pair in reading order is the one reported. A lower triangle has nothing above
    // the diagonal to differ.
    const bool compare = scan.upperGiven();
    constexpr int32_t TILE = 64;
    // Bands of TILE rows, dealt out in turn to the threads: each writes only its own rows.
    struct Difference {
        int32_t row;
        int32_t column;
        float upper;
    };
    const int32_t bands = (size + TILE - 1) / TILE;
    const int32_t workers = std::clamp<int32_t>(threads, 1, std::max(1, bands / 4));
    std::vector<Difference> first(static_cast<size_t>(workers), Difference{size, size, 0.0f});
    paralleltext::runShares(workers, workers, [&](int32_t worker) {
        Difference& found = first[static_cast<size_t>(worker)];
        for (int32_t band = worker; band < bands; band += workers) {
            const int32_t ib = band * TILE;
            const int32_t iEnd = std::min(ib + TILE, size);
            for (int32_t jb = ib; jb < size; jb += TILE) {
                const int32_t jEnd = std::min(jb + TILE, size);
                for (int32_t i = ib; i < iEnd; ++i) {
                    float* row = rows[i].get();
                    for (int32_t j = std::max(jb, i + 1); j < jEnd; ++j) {
                        const float lower = rows[j][i];
                        if (compare && row[j] != lower &&
                            (i < found.row || (i == found.row && j < found.column)))
                            found = {i, j, row[j]};
                        row[j] = lower; // also the sign of a zero
                    }
                }
            }
        }
    });
    // The first differing pair in reading order.
    int32_t firstRow = size;
    int32_t firstColumn = size;
    float upperValue = 0.0f;
    for (const Difference& found : first) {
        if (found.row < firstRow || (found.row == firstRow && found.column < firstColumn)) {
            firstRow = found.row;
            firstColumn = found.column;
            upperValue = found.upper;
        }
    }
    if (firstRow == size) return;
    const NameList& taxa = *names;
    const size_t base = taxa.size() - static_cast<size_t>(size);
    reporter->line(composeMessage("WARNING: The distance matrix is not symmetric: line ",
                                  scan.lineOfRow(firstRow), " gives '", taxa[base + firstRow], "' and '",
                                  taxa[base + firstColumn], "' the distance ", upperValue, ", line ",
                                  scan.lineOfRow(firstColumn), " gives ", rows[firstRow][firstColumn],
                                  "; the values below the diagonal are used."));
}

void PhylipMatrixReader::keepLowerTriangle() {
    if (!halfMatrix) return;
    try {
        for (size_t i = 0; i < rows.size(); ++i) {
            auto row = std::make_unique_for_overwrite<float[]>(i + 1);
            std::copy_n(rows[i].get(), i + 1, row.get());
            rows[i] = std::move(row);
        }
    } catch (const std::bad_alloc&) {
        outOfMemory(size);
    }
}

namespace {
/// Gathers the text in large chunks so the stream sees few, big writes.
class ChunkWriter {
  public:
    explicit ChunkWriter(std::ostream& out)
        : out(out), buffer(std::make_unique_for_overwrite<char[]>(CAPACITY)) {}
    ~ChunkWriter() { flush(); }
    ChunkWriter(const ChunkWriter&) = delete;
    ChunkWriter& operator=(const ChunkWriter&) = delete;

    void text(const char* data, size_t length) {
        if (CAPACITY - used < length) {
            flush();
            if (length > CAPACITY) {
                out.write(data, static_cast<std::streamsize>(length));
                return;
            }
        }
        std::memcpy(buffer.get() + used, data, length);
        used += length;
    }
    void byte(char c) {
        if (used == CAPACITY) flush();
        buffer[used++] = c;
    }
    void count(int32_t n) {
        char digits[16];
        text(digits, static_cast<size_t>(std::to_chars(digits, digits + sizeof digits, n).ptr - digits));
    }
    void values(const float* row, int32_t n) {
        for (int32_t j = 0; j < n; ++j) {
            if (CAPACITY - used < FIXED6_MAX_CHARS + 1) flush();
            char* end = formatFixed6(buffer.get() + used, row[j]);
            *end++ = ' ';
            used = static_cast<size_t>(end - buffer.get());
        }
    }

  private:
    void flush() {
        if (used != 0) out.write(buffer.get(), static_cast<std::streamsize>(used));
        used = 0;
    }

    static constexpr size_t CAPACITY = size_t{1} << 20;
    std::ostream& out;
    std::unique_ptr<char[]> buffer;
    size_t used = 0;
};

void writeCountLine(ChunkWriter& writer, int32_t n) {
    writer.byte('\t');
    writer.count(n);
    writer.byte('\n');
}

void writeRowLine(ChunkWriter& writer, const std::string& name, const float* row, int32_t n) {
    writer.text(name.data(), name.size());
    writer.byte('\t');
    writer.values(row, n);
    writer.byte('\n');
}
} // namespace

void writePhylipMatrix(std::ostream& out, const NameList& names, const std::vector<MatrixRow>& rows) {
    const auto n = static_cast<int32_t>(rows.size());
    ChunkWriter writer(out);
    writeCountLine(writer, n);
    for (int32_t i = 0; i < n; ++i)
        writeRowLine(writer, names[i], rows[i].get(), n);
}

void writeStoredPhylipMatrix(std::ostream& out, const NameList& names, int32_t n,
                             const std::function<void(int32_t row, float* buffer)>& readRow) {
    const auto buffer = std::make_unique_for_overwrite<float[]>(static_cast<size_t>(std::max(n, 0)));
    ChunkWriter writer(out);
    writeCountLine(writer, n);
    for (int32_t i = 0; i < n; ++i) {
        readRow(i, buffer.get());
        writeRowLine(writer, names[i], buffer.get(), n);
    }
}
