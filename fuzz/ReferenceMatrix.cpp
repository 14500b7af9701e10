#include "fuzz/ReferenceMatrix.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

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

namespace {
/// One line of the data, its tokens and whether a blank came before the first.
struct Line {
    std::vector<std::string> tokens;
    bool indented = false;
};

/// Hands out the data lines one at a time, so that nothing after the last row is looked at.
class Lines {
  public:
    Lines(std::string_view file, size_t at) : file(file), at(at) {}
    /// False at the end of the text, or (tooLong set) at a token longer than the limit.
    bool peek(Line*& line) {
        if (!ready) {
            ready = true;
            has = read(next);
        }
        line = &next;
        return has;
    }
    void take() { ready = false; }
    bool tooLong = false;

  private:
    bool read(Line& line) {
        line = Line{};
        if (at >= file.size()) return false;
        std::string token;
        bool sawByte = false;
        for (; at < file.size(); ++at) {
            const auto byte = static_cast<unsigned char>(file[at]);
            sawByte = true;
            if (byte >= 0x21 && byte != 0x7F) {
                token.push_back(static_cast<char>(byte));
                if (token.size() > MAX_TOKEN) {
                    tooLong = true;
                    return false;
                }
            } else if (byte == ' ' || byte == '\t' || byte == '\n') {
                if (!token.empty()) line.tokens.push_back(std::move(token));
                token.clear();
                if (byte != '\n' && line.tokens.empty()) line.indented = true;
                if (byte == '\n') {
                    ++at;
                    return true;
                }
            }
        }
        if (!token.empty()) line.tokens.push_back(std::move(token));
        // A last line without a line feed counts when it holds a token.
        return sawByte && !line.tokens.empty();
    }

    std::string_view file;
    size_t at;
    Line next;
    bool ready = false;
    bool has = false;
};

enum class Shape { Undecided, Square, WrappedSquare, Lower, LowerWithDiagonal };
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
    Lines lines(file, at);
    Shape shape = Shape::Undecided;
    auto expectedOf = [&](int64_t row) -> int64_t {
        return shape == Shape::Lower ? row : shape == Shape::LowerWithDiagonal ? row + 1 : n;
    };
    // Each row: its name line, then, while it is short and its layout lets it continue, the
    // indented lines after it. The first row decides the layout.
    for (int64_t r = 0; r < n; ++r) {
        Line* line = nullptr;
        if (!lines.peek(line) || line->tokens.empty()) return result;
        lines.take();
        const std::string name = line->tokens.front();
        std::vector<std::string> values(line->tokens.begin() + 1, line->tokens.end());
        bool continued = false;
        while (shape != Shape::Square && static_cast<int64_t>(values.size()) < expectedOf(r)) {
            Line* more = nullptr;
            if (!lines.peek(more) || !more->indented || more->tokens.empty()) break;
            lines.take();
            values.insert(values.end(), more->tokens.begin(), more->tokens.end());
            continued = true;
        }
        if (lines.tooLong) return result;
        const auto count = static_cast<int64_t>(values.size());
        if (shape == Shape::Undecided) {
            if (count == n)
                shape = continued ? Shape::WrappedSquare : Shape::Square;
            else if (count <= 1 && n > 1 && !continued)
                shape = count == 0 ? Shape::Lower : Shape::LowerWithDiagonal;
            else
                return result;
        }
        if (count != expectedOf(r)) return result;
        result.names.push_back(name);
        std::vector<float> row;
        for (int64_t column = 0; column < count; ++column) {
            // Every distance token is checked, also those the half form drops.
            char* stop = nullptr;
            const std::string& token = values[static_cast<size_t>(column)];
            const float value = static_cast<float>(std::strtod(token.c_str(), &stop));
            if (*stop != '\0' || !std::isfinite(value)) return result;
            if (column == r && value != 0.0f) return result;
            if (!half || column <= r) row.push_back(value);
            if (column < r) result.largestMagnitude = std::max(result.largestMagnitude, std::fabs(value));
        }
        if (shape == Shape::Lower) row.push_back(0.0f);
        result.rows.push_back(std::move(row));
    }
    // The names must differ; the full square takes the mirrors of the values below the diagonal.
    for (size_t i = 0; i < result.names.size(); ++i)
        for (size_t j = 0; j < i; ++j)
            if (result.names[i] == result.names[j]) return result;
    // A triangle row stands for the full row (n is small now: the text held all n rows).
    if (!half)
        for (auto& row : result.rows)
            row.resize(static_cast<size_t>(n), 0.0f);
    if (!half)
        for (size_t i = 0; i < result.rows.size(); ++i)
            for (size_t j = i + 1; j < result.rows.size(); ++j)
                result.rows[i][j] = result.rows[j][i];
    result.accepted = true;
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
