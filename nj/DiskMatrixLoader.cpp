#include "nj/DiskMatrixLoader.hpp"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string_view>

#include "core/DistanceText.hpp"
#include "core/Failure.hpp"
#include "input/InputSource.hpp"
#include "input/TaxonNames.hpp"

namespace {

constexpr size_t CHUNK_BYTES = 65536;

constexpr const char* SIZE_MISMATCH = "Matrix doesn't match the stated size \n";

// Bytes from 0x80 up belong to tokens, so names written in UTF-8 keep every byte; control bytes
// and DEL are skipped.
bool printable(unsigned char byte) {
    return byte >= 0x21 && byte != 0x7F;
}

// The count line is line 1 of the file.
int64_t lineOfRow(int64_t row) {
    return row + 2;
}

// Rows held at once while the values above the diagonal are replaced by their mirrors.
constexpr size_t MIRROR_BLOCK_BYTES = size_t{64} << 20;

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

bool DiskMatrixLoader::takeToken(const char* text, size_t length) {
    if (columnIndex == 0) {
        tree->appendName(std::string(text, length));
    } else if (columnIndex <= n) {
        // Converted exactly as atof converts, then rounded to float.
        double number;
        if (!parseWholeDistance(text, text + length, number)) {
            return refuse(composeMessage("ERROR: Line ", lineOfRow(rowIndex),
                                         " of the distance matrix holds a distance that is not a number: \"",
                                         std::string_view(text, length), "\".\n"));
        }
        const float value = static_cast<float>(number);
        if (!std::isfinite(value)) {
            return refuse(composeMessage("ERROR: The distance ", std::string_view(text, length),
                                         " on data line ", rowIndex + 1,
                                         " of the matrix is not a finite number.\n"));
        }
        if (columnIndex - 1 == rowIndex && value != 0.0f) {
            // A similarity or identity matrix passed by mistake has ones here.
            return refuse(
                composeMessage("ERROR: Line ", lineOfRow(rowIndex), " of the distance matrix gives '",
                               tree->names[static_cast<size_t>(rowIndex)], "' the non-zero distance \"",
                               std::string_view(text, length), "\" to itself.\n"));
        }
        rowBuffer[static_cast<size_t>(columnIndex - 1)] = value;
    } else {
        return refuse(SIZE_MISMATCH);
    }
    ++columnIndex;
    return true;
}

bool DiskMatrixLoader::refuse(std::string text) {
    failureText = std::move(text);
    return false;
}

bool DiskMatrixLoader::readFile() {
    failureText.clear();
    InputSource file(fileName);
    if (!file.isOpen()) return false;

    std::vector<char> chunk(CHUNK_BYTES);
    bool inCountLine = true;
    int64_t count = 0;
    bool countHasDigits = false;
    rowIndex = 0;
    columnIndex = 0;
    tokenLength = 0;

    // The count is every decimal digit of the first line, read as one number.
    auto finishCountLine = [&]() {
        inCountLine = false;
        if (!countHasDigits || count < 2 || count > std::numeric_limits<int32_t>::max()) {
            return refuse(
                "ERROR: The first line of the distance matrix must give the number of taxa, at least 2.\n");
        }
        // A file too short for n rows is refused before n-sized arrays and cache files exist. The
        // least a file of n taxa holds: the count line's line feed, then n lines of a one-byte name
        // and n one-byte distances, each after a separator, joined by line feeds.
        // Compressed text and pipes have no size to check before reading.
        const auto taxa = static_cast<uint64_t>(count);
        if (file.isPlainRegularFile() && static_cast<uint64_t>(file.textLength()) < taxa * (2 * taxa + 2))
            return refuse(SIZE_MISMATCH);
        n = static_cast<int32_t>(count);
        prepareArrays();
        return true;
    };
    largestMagnitude = 0.0f;
    auto finishDataLine = [&]() {
        if (columnIndex != n + 1) return refuse(SIZE_MISMATCH);
        // The values above the diagonal give way to their mirrors, so only those below count.
        for (int32_t j = 0; j < rowIndex; ++j)
            largestMagnitude = std::max(largestMagnitude, std::fabs(rowBuffer[static_cast<size_t>(j)]));
        store->writeRow(rowBuffer.data(), rowIndex, n);
        ++rowIndex;
        columnIndex = 0;
        return true;
    };

    for (;;) {
        const ssize_t read = file.read(chunk.data(), chunk.size());
        if (read == 0) break;
        if (read < 0) {
            if (file.compressionFailed()) return refuse(InputSource::compressionMessage(fileName) + "\n");
            return refuse(
                composeMessage("ERROR: Reading the matrix file failed: ", std::strerror(errno), "\n"));
        }
        const auto got = static_cast<size_t>(read);
        size_t at = 0;
        while (at < got) {
            const unsigned char byte = static_cast<unsigned char>(chunk[at]);
            if (inCountLine) {
                if (byte == '\n') {
                    if (!finishCountLine()) return false;
                } else if (byte >= '0' && byte <= '9') {
                    countHasDigits = true;
                    // Past int32 the count is rejected anyway; stop growing to avoid overflow.
                    if (count <= std::numeric_limits<int32_t>::max()) count = count * 10 + (byte - '0');
                }
                ++at;
                continue;
            }
            if (printable(byte)) {
                size_t end = at + 1;
                while (end < got && printable(static_cast<unsigned char>(chunk[end])))
                    ++end;
                const size_t length = end - at;
                if (tokenLength + length > MAX_TOKEN) {
                    return refuse(composeMessage("ERROR: A name or distance on data line ", rowIndex + 1,
                                                 " of the matrix is longer than 255 characters.\n"));
                }
                // A token that a blank or line end closes within the chunk is taken in place; one
                // that goes on past the chunk or around a skipped byte is gathered first.
                const char next = end < got ? chunk[end] : '\0';
                if (tokenLength == 0 && (next == ' ' || next == '\t' || next == '\n')) {
                    if (!takeToken(chunk.data() + at, length)) return false;
                } else {
                    std::memcpy(token + tokenLength, chunk.data() + at, length);
                    tokenLength += length;
                }
                at = end;
                continue;
            }
            if (byte == ' ' || byte == '\t' || byte == '\n') {
                if (tokenLength != 0) {
                    if (!takeToken(token, tokenLength)) return false;
                    tokenLength = 0;
                }
                if (byte == '\n') {
                    if (!finishDataLine()) return false;
                    if (rowIndex == n) return finishMatrix();
                }
            }
            ++at;
        }
    }

    if (inCountLine && !finishCountLine()) return false;
    if (tokenLength != 0 && !takeToken(token, tokenLength)) return false;
    if (columnIndex > 0 && !finishDataLine()) return false;
    // Fewer data lines than the count promises would leave rows of the store undefined.
    if (rowIndex < n) return refuse(SIZE_MISMATCH);
    return finishMatrix();
}

bool DiskMatrixLoader::finishMatrix() {
    if (const auto repeated = findRepeatedName(tree->names)) {
        return refuse(composeMessage("ERROR: Lines ", lineOfRow(static_cast<int64_t>(repeated->first)),
                                     " and ", lineOfRow(static_cast<int64_t>(repeated->second)),
                                     " of the distance matrix both give the name '",
                                     tree->names[repeated->second], "'.\n"));
    }
    mirrorLowerTriangle();
    return true;
}

void DiskMatrixLoader::mirrorLowerTriangle() {
    // Every variant builds from the values below the diagonal. A block of rows is held in memory
    // while the later rows give it their columns, so the store is read about one and a half
    // times and only rows that changed are written back. Row sums and zero flags are taken
    // from the finished rows.
    const auto size = static_cast<size_t>(n);
    const int32_t blockRows =
        static_cast<int32_t>(std::clamp<size_t>(MIRROR_BLOCK_BYTES / (sizeof(float) * size), 1, size));
    std::vector<float> block(static_cast<size_t>(blockRows) * size);
    std::vector<float> column(static_cast<size_t>(blockRows));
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
        for (int32_t j = first + 1; j < n; ++j) {
            const int32_t width = std::min(end, j) - first;
            const float* lower;
            if (j < end) {
                lower = &block[static_cast<size_t>(j - first) * size + static_cast<size_t>(first)];
            } else {
                store->readRange(column.data(), j, first, width);
                lower = column.data();
            }
            for (int32_t k = 0; k < width; ++k) {
                float& upper = block[static_cast<size_t>(k) * size + static_cast<size_t>(j)];
                // Compared bit for bit, so that the sign of a zero is mirrored too.
                if (std::bit_cast<uint32_t>(upper) == std::bit_cast<uint32_t>(lower[k])) continue;
                const int32_t i = first + k;
                if (upper != lower[k] && (i < firstRow || (i == firstRow && j < firstColumn))) {
                    firstRow = i;
                    firstColumn = j;
                    upperValue = upper;
                    lowerValue = lower[k];
                }
                upper = lower[k];
                changed[static_cast<size_t>(k)] = 1;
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
    reporter->line(composeMessage("WARNING: The distance matrix is not symmetric: line ", lineOfRow(firstRow),
                                  " gives '", tree->names[static_cast<size_t>(firstRow)], "' and '",
                                  tree->names[static_cast<size_t>(firstColumn)], "' the distance ",
                                  upperValue, ", line ", lineOfRow(firstColumn), " gives ", lowerValue,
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
