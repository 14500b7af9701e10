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

#include "core/DistanceText.hpp"
#include "core/Failure.hpp"
#include "input/InputSource.hpp"
#include "input/TaxonNames.hpp"

namespace {
constexpr size_t READ_BLOCK_BYTES = 65536;
constexpr size_t MAX_TOKEN_CHARS = 255;

enum ByteClass : uint8_t { SKIPPED, PRINTABLE, BLANK, LINE_FEED };

// Carriage returns, other control bytes and DEL neither join nor separate tokens. Bytes from
// 0x80 up belong to tokens, so names written in UTF-8 keep every byte.
constexpr std::array<uint8_t, 256> BYTE_CLASSES = [] {
    std::array<uint8_t, 256> classes{};
    for (int c = 0x21; c <= 0xFF; ++c)
        classes[c] = PRINTABLE;
    classes[0x7F] = SKIPPED;
    classes[' '] = BLANK;
    classes['\t'] = BLANK;
    classes['\n'] = LINE_FEED;
    return classes;
}();

[[noreturn]] void couldNotRead(const std::string& fileName) {
    failText("Could not read file: " + fileName + "\n");
}

[[noreturn]] void outOfMemory(int32_t n) {
    failLine(composeMessage("ERROR: Not enough memory to hold a distance matrix of ", n, " taxa."));
}

// The count line is line 1 of the file.
int64_t lineOfRow(int32_t row) {
    return int64_t{row} + 2;
}

[[noreturn]] void tokenTooLong(int32_t row) {
    failLine(composeMessage("ERROR: Line ", lineOfRow(row),
                            " of the distance matrix holds a token longer than ", MAX_TOKEN_CHARS,
                            " characters."));
}

void refuseRepeatedName(const NameList& names, size_t from) {
    const auto repeated = findRepeatedName(names, from);
    if (!repeated) return;
    failLine(composeMessage("ERROR: Lines ", lineOfRow(static_cast<int32_t>(repeated->first)), " and ",
                            lineOfRow(static_cast<int32_t>(repeated->second)),
                            " of the distance matrix both give the name '", names[from + repeated->second],
                            "'."));
}

} // namespace

int32_t readMatrixSize(const std::string& fileName) {
    InputSource file(fileName);
    if (!file.isOpen()) couldNotRead(fileName);
    char head[257];
    const ssize_t used = file.readFully(head, 256);
    if (used < 0 && file.compressionFailed()) failLine(InputSource::compressionMessage(fileName));
    if (used < 0) couldNotRead(fileName);
    head[used] = '\0';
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

inline void PhylipMatrixReader::takeToken(const char* begin, const char* end) {
    const int64_t k = currentColumn;
    if (k > size) {
        throw Failure("Matrix doesn't match the stated size A\n", 1, FailureStream::StandardOutput);
    }
    ++currentColumn;
    if (k == 0) {
        names->emplace_back(begin, end);
        return;
    }
    const int64_t column = k - 1;
    // atof's double, then rounded once to the single precision every matrix is held in.
    double number;
    const std::string_view token(begin, static_cast<size_t>(end - begin));
    if (!parseWholeDistance(begin, end, number)) {
        failLine(composeMessage("ERROR: Line ", lineOfRow(currentRow),
                                " of the distance matrix holds a distance that is not a number: \"", token,
                                "\"."));
    }
    const float value = static_cast<float>(number);
    if (!std::isfinite(value)) {
        failLine(composeMessage("ERROR: Line ", lineOfRow(currentRow),
                                " of the distance matrix holds a distance that is not a finite number: \"",
                                token, "\"."));
    }
    if (column == currentRow && value != 0.0f) {
        // A similarity or identity matrix passed by mistake has ones here.
        failLine(composeMessage("ERROR: Line ", lineOfRow(currentRow), " of the distance matrix gives '",
                                names->back(), "' the non-zero distance \"", token, "\" to itself."));
    }
    // Right of the diagonal a value is checked like every other, so that each variant refuses
    // the same files, and dropped in the lower-triangle form.
    if (halfMatrix && column > currentRow) return;
    rowValues[column] = value;
    // The values above the diagonal give way to their mirrors, so only those below count.
    if (column < currentRow) largestMagnitude = std::max(largestMagnitude, std::fabs(value));
}

inline void PhylipMatrixReader::endLine() {
    if (currentColumn != int64_t{size} + 1) {
        // Fewer tokens than a name and n distances: refused rather than leaving cells unset.
        if (currentColumn == 0)
            failLine(
                composeMessage("ERROR: Line ", lineOfRow(currentRow), " of the distance matrix is empty."));
        failLine(composeMessage("ERROR: Line ", lineOfRow(currentRow), " of the distance matrix holds ",
                                currentColumn - 1, " distances instead of ", size, "."));
    }
    ++currentRow;
    currentColumn = 0;
    rowValues = currentRow < size ? rows[currentRow].get() : nullptr;
}

void PhylipMatrixReader::endOfFile() {
    if (currentColumn != 0) endLine(); // a last line without a line feed
    if (currentRow < size) {
        failLine(
            composeMessage("ERROR: The distance matrix ends after ", currentRow, " of its ", size, " rows."));
    }
}

void PhylipMatrixReader::read() {
    InputSource file(fileName);
    if (!file.isOpen()) couldNotRead(fileName);
    // Compressed text and pipes have no size to check before reading.
    if (file.isPlainRegularFile() && size > 0) {
        // The least a file of n taxa can hold: a line feed ending the count line, and n data
        // lines of a one-byte name and n one-byte distances each after a separator, joined by
        // line feeds. Below it the file is refused before its rows are allocated.
        const uint64_t n = static_cast<uint64_t>(size);
        const uint64_t leastBytes = n * (2 * n + 2); // < 2^63 for any int32 n
        if (static_cast<uint64_t>(file.textLength()) < leastBytes) {
            failLine(composeMessage("ERROR: The distance matrix file holds ", file.textLength(),
                                    " bytes, too few for ", size, " taxa."));
        }
    }
    if (!names) names = std::make_shared<NameList>();
    if (size <= 0) return;
    try {
        names->reserve(names->size() + static_cast<size_t>(size));
    } catch (const std::bad_alloc&) {
        outOfMemory(size);
    }
    allocateRows();

    currentRow = 0;
    currentColumn = 0;
    rowValues = rows[0].get();
    // One byte past the block holds a sentinel that is not printable, so a run of printable
    // bytes can be scanned without a bounds test.
    const auto readBuffer = std::make_unique_for_overwrite<char[]>(READ_BLOCK_BYTES + 1);
    char token[MAX_TOKEN_CHARS + 1];
    size_t tokenLength = 0; // a token continued from the previous block or past a skipped byte
    bool skipping = true;
    bool finished = false;
    while (!finished) {
        const ssize_t got = file.read(readBuffer.get(), READ_BLOCK_BYTES);
        if (got < 0 && file.compressionFailed()) failLine(InputSource::compressionMessage(fileName));
        if (got < 0) couldNotRead(fileName);
        if (got == 0) break;
        readBuffer[got] = '\0';
        const char* p = readBuffer.get();
        const char* const end = p + got;
        if (skipping) {
            const void* lineFeed = std::memchr(p, '\n', static_cast<size_t>(got));
            if (!lineFeed) continue;
            p = static_cast<const char*>(lineFeed) + 1;
            skipping = false;
        }
        while (p != end) {
            switch (BYTE_CLASSES[static_cast<unsigned char>(*p)]) {
            case PRINTABLE: {
                const char* q = p + 1;
                while (BYTE_CLASSES[static_cast<unsigned char>(*q)] == PRINTABLE)
                    ++q;
                const size_t length = static_cast<size_t>(q - p);
                if (tokenLength == 0 && BYTE_CLASSES[static_cast<unsigned char>(*q)] >= BLANK) {
                    // The whole token lies in the block: taken where it is, without a copy.
                    if (length > MAX_TOKEN_CHARS) tokenTooLong(currentRow);
                    takeToken(p, q);
                } else {
                    if (tokenLength + length > MAX_TOKEN_CHARS) tokenTooLong(currentRow);
                    std::memcpy(token + tokenLength, p, length);
                    tokenLength += length;
                }
                p = q;
                break;
            }
            case BLANK:
                if (tokenLength != 0) {
                    takeToken(token, token + tokenLength);
                    tokenLength = 0;
                }
                ++p;
                break;
            case LINE_FEED:
                if (tokenLength != 0) {
                    takeToken(token, token + tokenLength);
                    tokenLength = 0;
                }
                endLine();
                ++p;
                if (currentRow == size) {
                    finished = true;
                    p = end;
                }
                break;
            default:
                ++p;
                break;
            }
        }
    }
    if (!finished) {
        if (tokenLength != 0) takeToken(token, token + tokenLength);
        endOfFile();
    }
    refuseRepeatedName(*names, names->size() - static_cast<size_t>(size));
    if (!halfMatrix) mirrorLowerTriangle();
}

void PhylipMatrixReader::mirrorLowerTriangle() {
    // Every variant builds from the values below the diagonal; the full form takes their mirrors
    // above it. Done in tiles so the column reads stay within a few cache lines; the first
    // differing pair in reading order is the one reported.
    constexpr int32_t TILE = 64;
    int32_t firstRow = size;
    int32_t firstColumn = size;
    float upperValue = 0.0f;
    for (int32_t ib = 0; ib < size; ib += TILE) {
        const int32_t iEnd = std::min(ib + TILE, size);
        for (int32_t jb = ib; jb < size; jb += TILE) {
            const int32_t jEnd = std::min(jb + TILE, size);
            for (int32_t i = ib; i < iEnd; ++i) {
                float* row = rows[i].get();
                for (int32_t j = std::max(jb, i + 1); j < jEnd; ++j) {
                    const float lower = rows[j][i];
                    if (row[j] != lower && (i < firstRow || (i == firstRow && j < firstColumn))) {
                        firstRow = i;
                        firstColumn = j;
                        upperValue = row[j];
                    }
                    row[j] = lower; // also the sign of a zero
                }
            }
        }
    }
    if (firstRow == size) return;
    const NameList& taxa = *names;
    const size_t base = taxa.size() - static_cast<size_t>(size);
    reporter->line(composeMessage("WARNING: The distance matrix is not symmetric: line ", lineOfRow(firstRow),
                                  " gives '", taxa[base + firstRow], "' and '", taxa[base + firstColumn],
                                  "' the distance ", upperValue, ", line ", lineOfRow(firstColumn), " gives ",
                                  rows[firstRow][firstColumn], "; the values below the diagonal are used."));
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
