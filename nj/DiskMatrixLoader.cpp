#include "nj/DiskMatrixLoader.hpp"

#include <algorithm>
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

namespace {

constexpr size_t CHUNK_BYTES = 65536;

constexpr const char* SIZE_MISMATCH = "Matrix doesn't match the stated size \n";

bool printable(unsigned char byte) {
    return static_cast<unsigned char>(byte - 0x21) <= 0x7E - 0x21;
}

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
        const float value = static_cast<float>(parseDistance(text, text + length));
        if (!std::isfinite(value)) {
            return refuse(composeMessage("ERROR: The distance ", std::string_view(text, length),
                                         " on data line ", rowIndex + 1,
                                         " of the matrix is not a finite number.\n"));
        }
        rowBuffer[static_cast<size_t>(columnIndex - 1)] = value;
        sum += value;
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
    sum = 0.0f;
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
        for (const float value : rowBuffer)
            largestMagnitude = std::max(largestMagnitude, std::fabs(value));
        store->writeRow(rowBuffer.data(), rowIndex, n);
        finishRow(rowIndex);
        rowSum[static_cast<size_t>(rowIndex)] = sum;
        ++rowIndex;
        sum = 0.0f;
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
                    if (rowIndex == n) return true;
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
    return true;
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
