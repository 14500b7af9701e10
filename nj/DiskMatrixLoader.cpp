#include "nj/DiskMatrixLoader.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <limits>

#include "app/Messages.hpp"

namespace {

constexpr size_t CHUNK_BYTES = 65536;
constexpr size_t MAX_TOKEN = 255;

void reportSizeMismatch() { writeText("Matrix doesn't match the stated size \n"); }

/// The token's value as float(atof(token)). Plain decimals with at most 15 significant digits and
/// a small exponent are exact in double and so rounded once, as atof rounds them; the rest go
/// through atof itself.
float parseDistance(const std::string& token) {
    static constexpr double POWERS[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                        1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                        1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    const char* p = token.data();
    const char* end = p + token.size();
    bool negative = false;
    if (p < end && (*p == '+' || *p == '-')) negative = *p++ == '-';
    uint64_t mantissa = 0;
    int digits = 0;       // significant digits taken into the mantissa
    int anyDigits = 0;
    int exponent = 0;
    for (; p < end && *p >= '0' && *p <= '9'; ++p, ++anyDigits) {
        if (mantissa != 0 || *p != '0') ++digits;
        mantissa = mantissa * 10 + static_cast<uint64_t>(*p - '0');
        if (digits > 15) return static_cast<float>(std::atof(token.c_str()));
    }
    if (p < end && *p == '.') {
        for (++p; p < end && *p >= '0' && *p <= '9'; ++p, ++anyDigits) {
            if (mantissa != 0 || *p != '0') ++digits;
            mantissa = mantissa * 10 + static_cast<uint64_t>(*p - '0');
            --exponent;
            if (digits > 15) return static_cast<float>(std::atof(token.c_str()));
        }
    }
    if (anyDigits == 0) return static_cast<float>(std::atof(token.c_str()));
    if (p < end && (*p == 'e' || *p == 'E')) {
        const char* q = p + 1;
        bool negativeExponent = false;
        if (q < end && (*q == '+' || *q == '-')) negativeExponent = *q++ == '-';
        if (q == end || *q < '0' || *q > '9') return static_cast<float>(std::atof(token.c_str()));
        int value = 0;
        for (; q < end && *q >= '0' && *q <= '9'; ++q) {
            value = value * 10 + (*q - '0');
            if (value > 1000) return static_cast<float>(std::atof(token.c_str()));
        }
        exponent += negativeExponent ? -value : value;
        p = q;
    }
    if (p != end || exponent < -22 || exponent > 22) return static_cast<float>(std::atof(token.c_str()));
    double value = static_cast<double>(mantissa);
    value = exponent < 0 ? value / POWERS[-exponent] : value * POWERS[exponent];
    return static_cast<float>(negative ? -value : value);
}

}  // namespace

DiskMatrixLoader::DiskMatrixLoader(int32_t sortedColumns, std::string cacheDirectory, std::string fileName)
    : sortedColumns(sortedColumns), cacheDirectory(std::move(cacheDirectory)), fileName(std::move(fileName)) {}

DiskMatrixLoader::DiskMatrixLoader(int32_t sortedColumns, std::string cacheDirectory, int32_t n)
    : n(n), sortedColumns(sortedColumns), cacheDirectory(std::move(cacheDirectory)) {}

void DiskMatrixLoader::prepareArrays() {
    // No sorted row ever holds more than n - 1 entries, and the joiner needs at least one.
    sortedColumns = std::clamp(sortedColumns, 1, std::max(n, 1));
    const size_t rows = static_cast<size_t>(n);
    sortedRow.resize(rows);
    for (auto& row : sortedRow) row = std::make_unique_for_overwrite<SortedEntry[]>(static_cast<size_t>(sortedColumns));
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

bool DiskMatrixLoader::takeToken() {
    if (columnIndex == 0) {
        tree->appendName(token);
    } else if (columnIndex <= n) {
        const float value = parseDistance(token);
        if (!std::isfinite(value)) {
            std::cerr << "ERROR: The distance " << token << " on data line " << rowIndex + 1
                      << " of the matrix is not a finite number." << std::endl;
            return false;
        }
        rowBuffer[static_cast<size_t>(columnIndex - 1)] = value;
        sum += value;
    } else {
        reportSizeMismatch();
        return false;
    }
    ++columnIndex;
    token.clear();
    return true;
}

bool DiskMatrixLoader::readFile() {
    std::FILE* file = std::fopen(fileName.c_str(), "rb");
    if (file == nullptr) return false;
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> closer(file, &std::fclose);

    std::vector<char> chunk(CHUNK_BYTES);
    bool inCountLine = true;
    int64_t count = 0;
    bool countHasDigits = false;
    rowIndex = 0;
    columnIndex = 0;
    sum = 0.0f;
    token.clear();
    token.reserve(MAX_TOKEN);

    // The count is every decimal digit of the first line, read as one number.
    auto finishCountLine = [&]() {
        inCountLine = false;
        if (!countHasDigits || count < 2 || count > std::numeric_limits<int32_t>::max()) {
            writeLine("ERROR: The first line of the distance matrix must give the number of taxa, at least 2.");
            return false;
        }
        n = static_cast<int32_t>(count);
        prepareArrays();
        return true;
    };
    auto finishDataLine = [&]() {
        if (columnIndex != n + 1) {
            reportSizeMismatch();
            return false;
        }
        store->writeRow(rowBuffer.data(), rowIndex, n);
        finishRow(rowIndex);
        rowSum[static_cast<size_t>(rowIndex)] = sum;
        ++rowIndex;
        sum = 0.0f;
        columnIndex = 0;
        return true;
    };

    for (;;) {
        const size_t got = std::fread(chunk.data(), 1, chunk.size(), file);
        if (got == 0) {
            if (std::ferror(file)) {
                std::cerr << "ERROR: Reading the matrix file failed: " << std::strerror(errno) << std::endl;
                return false;
            }
            break;
        }
        for (size_t at = 0; at < got; ++at) {
            const unsigned char byte = static_cast<unsigned char>(chunk[at]);
            if (inCountLine) {
                if (byte == '\n') {
                    if (!finishCountLine()) return false;
                } else if (byte >= '0' && byte <= '9') {
                    countHasDigits = true;
                    // Past int32 the count is rejected anyway; stop growing to avoid overflow.
                    if (count <= std::numeric_limits<int32_t>::max()) count = count * 10 + (byte - '0');
                }
                continue;
            }
            if (byte >= 0x21 && byte <= 0x7E) {
                if (token.size() == MAX_TOKEN) {
                    std::cerr << "ERROR: A name or distance on data line " << rowIndex + 1
                              << " of the matrix is longer than 255 characters." << std::endl;
                    return false;
                }
                token.push_back(static_cast<char>(byte));
            } else if (byte == ' ' || byte == '\t') {
                if (!token.empty() && !takeToken()) return false;
            } else if (byte == '\n') {
                if (!token.empty() && !takeToken()) return false;
                if (!finishDataLine()) return false;
                if (rowIndex == n) return true;
            }
        }
    }

    if (inCountLine && !finishCountLine()) return false;
    if (!token.empty() && !takeToken()) return false;
    if (columnIndex > 0 && !finishDataLine()) return false;
    // Fewer data lines than the count promises would leave rows of the store undefined.
    if (rowIndex < n) {
        reportSizeMismatch();
        return false;
    }
    return true;
}

void DiskMatrixLoader::takeStore(const NameList& names, std::unique_ptr<DiskMatrixStore> filled) {
    store = std::move(filled);
    prepareArrays();
    for (int32_t r = 0; r < n; ++r) {
        store->readRow(rowBuffer.data(), r, n);
        float total = 0.0f;
        for (int32_t j = 0; j < n; ++j) total += rowBuffer[static_cast<size_t>(j)];
        rowSum[static_cast<size_t>(r)] = total;
        finishRow(r);
        tree->appendName(names[static_cast<size_t>(r)]);
    }
    rowBuffer.clear();
    rowBuffer.shrink_to_fit();
}
