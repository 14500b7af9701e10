#include "fuzz/ReferenceMatrix.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>

namespace {
constexpr size_t MAX_TOKEN = 255;

int64_t countOf(std::string_view file, MatrixRules rules, size_t& dataStart, bool& valid) {
    const size_t lineFeed = file.find('\n');
    dataStart = lineFeed == std::string_view::npos ? file.size() : lineFeed + 1;
    valid = true;
    if (rules != MatrixRules::Disk) {
        const std::string head(file.substr(0, 256));
        const long count = std::strtol(head.c_str(), nullptr, 10);
        return count < INT32_MIN ? INT32_MIN : count > INT32_MAX ? INT32_MAX : count;
    }
    int64_t count = 0;
    bool digits = false;
    for (char c : file.substr(0, dataStart)) {
        if (c < '0' || c > '9') continue;
        digits = true;
        if (count <= INT32_MAX) count = count * 10 + (c - '0');
    }
    valid = digits && count >= 2 && count <= INT32_MAX;
    return count;
}
} // namespace

ReferenceMatrix readReferenceMatrix(std::string_view file, MatrixRules rules) {
    ReferenceMatrix result;
    size_t at = 0;
    bool valid = true;
    const int64_t n = countOf(file, rules, at, valid);
    result.n = n;
    if (!valid) return result;
    if (n <= 0) {
        result.accepted = true;
        return result;
    }
    const bool half = rules == MatrixRules::InMemoryHalf;
    std::vector<float> row;
    int64_t column = 0; // tokens taken from the current line
    std::string token;

    auto take = [&]() {
        if (column > n) return false;
        const int64_t rowIndex = static_cast<int64_t>(result.rows.size());
        if (column == 0) {
            result.names.push_back(token);
        } else {
            // Every distance token is checked, also those the half form drops.
            char* stop = nullptr;
            const float value = static_cast<float>(std::strtod(token.c_str(), &stop));
            if (*stop != '\0' || !std::isfinite(value)) return false;
            if (column - 1 == rowIndex && value != 0.0f) return false;
            if (!half || column - 1 <= rowIndex) row.push_back(value);
            if (column - 1 < rowIndex)
                result.largestMagnitude = std::max(result.largestMagnitude, std::fabs(value));
        }
        ++column;
        token.clear();
        return true;
    };
    // The names must differ; the full square takes the mirrors of the values below the diagonal.
    auto finish = [&]() {
        for (size_t i = 0; i < result.names.size(); ++i)
            for (size_t j = 0; j < i; ++j)
                if (result.names[i] == result.names[j]) return;
        if (!half)
            for (size_t i = 0; i < result.rows.size(); ++i)
                for (size_t j = i + 1; j < result.rows.size(); ++j)
                    result.rows[i][j] = result.rows[j][i];
        result.accepted = true;
    };
    auto endLine = [&]() {
        if (column != n + 1) return false;
        result.rows.push_back(row);
        row.clear();
        column = 0;
        return true;
    };

    for (; at < file.size(); ++at) {
        const auto byte = static_cast<unsigned char>(file[at]);
        if (byte >= 0x21 && byte != 0x7F) {
            token.push_back(static_cast<char>(byte));
            if (token.size() > MAX_TOKEN) return result;
        } else if (byte == ' ' || byte == '\t') {
            if (!token.empty() && !take()) return result;
        } else if (byte == '\n') {
            if (!token.empty() && !take()) return result;
            if (!endLine()) return result;
            if (static_cast<int64_t>(result.rows.size()) == n) {
                finish();
                return result;
            }
        }
    }
    if (!token.empty() && !take()) return result;
    if (column != 0 && !endLine()) return result;
    if (static_cast<int64_t>(result.rows.size()) == n) finish();
    return result;
}

std::string shiftCountLine(std::string_view file, size_t at, size_t blockBytes) {
    const size_t lineFeed = file.find('\n');
    if (lineFeed == std::string_view::npos) return {};
    if (at <= lineFeed) at = lineFeed + 1;
    const size_t filler = blockBytes - at % blockBytes;
    std::string shifted(file.substr(0, lineFeed));
    shifted.append(filler, 'x');
    shifted.append(file.substr(lineFeed));
    return shifted;
}
