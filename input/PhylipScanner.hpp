// The one tokeniser of PHYLIP distance matrices, shared by the in-memory reader and the disk
// loader: splits the text into the count line, names and distances, and finds the layout the
// file is written in:
// - square, one line per row (the rules every reader always had);
// - square with rows continued over several lines, as PHYLIP's dnadist and protdist write them
//   (a row that ends short continues on lines beginning with a blank);
// - lower triangle, row i holding its i values left of the diagonal, or i + 1 with the diagonal
//   (dnadist's L option), its rows continued the same way.
// The layout follows from the first row: n values on its line is the square; a row that ends
// short and continues on an indented line is the wrapped square; 0 or 1 values followed by the
// next name is the lower triangle without or with the diagonal. Each reader gives the cells its
// own meaning and the faults its own messages.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "core/DistanceText.hpp"

namespace phylipscan {

enum ByteClass : uint8_t { SKIPPED, PRINTABLE, BLANK, LINE_FEED };

// Bytes from 0x80 up belong to tokens, so names written in UTF-8 keep every byte; carriage
// returns, other control bytes and DEL neither join nor separate tokens.
inline constexpr std::array<uint8_t, 256> BYTE_CLASSES = [] {
    std::array<uint8_t, 256> classes{};
    for (int c = 0x21; c <= 0xFF; ++c)
        classes[c] = PRINTABLE;
    classes[0x7F] = SKIPPED;
    classes[' '] = BLANK;
    classes['\t'] = BLANK;
    classes['\n'] = LINE_FEED;
    return classes;
}();

inline constexpr size_t MAX_TOKEN_CHARS = 255;

/// The fewest bytes the text of a matrix of n taxa can hold, whatever its layout: the count
/// line's line feed, then the lower triangle without its diagonal with one-byte names and
/// distances, each after a separator, its lines joined by line feeds. A plain file below it is
/// refused before anything of size n exists.
constexpr uint64_t leastMatrixBytes(uint64_t n) {
    return n * (n + 1); // < 2^63 for any int32 n
}

enum class Layout : uint8_t { Undecided, Square, WrappedSquare, Lower, LowerWithDiagonal };

enum class Fault : uint8_t {
    EmptyLine,   // a line without tokens where a row was due (line)
    ShortRow,    // a row ended with fewer values than its layout gives it (line, count, expected)
    LongRow,     // a triangle row with more values than its place gives it, at most n (line, ...)
    TooMany,     // more than n values in a row (line)
    EndsEarly,   // the text ended after `count` complete rows
    TokenTooLong // a token longer than MAX_TOKEN_CHARS (line)
};

struct FaultReport {
    Fault fault;
    int64_t line;     // the line the fault is on (1 is the count line)
    int32_t row;      // the row being read
    int64_t count;    // values found (ShortRow, LongRow) or rows complete (EndsEarly)
    int64_t expected; // values the row should hold
};

/// A distance as the scanner hands it on: its text and, when atof's reading takes the whole
/// token (parseWholeDistance), its value.
struct DistanceToken {
    const char* begin;
    const char* end;
    bool isNumber;
    double number;
    std::string_view text() const { return {begin, static_cast<size_t>(end - begin)}; }
};

/// Where the scan stands; readers ask it for line numbers in their messages.
class Position {
  public:
    /// The line being read (1 is the count line).
    int64_t line() const { return lineNumber; }
    /// The first line of a row already begun.
    int64_t lineOfRow(int32_t row) const {
        return shape == Layout::Square ? int64_t{row} + 2 : rowLines[static_cast<size_t>(row)];
    }
    Layout layout() const { return shape; }
    /// Whether the values above the diagonal come from the file (else the reader mirrors them).
    bool upperGiven() const { return shape == Layout::Square || shape == Layout::WrappedSquare; }
    /// Whether the layout gives row `row` a value in `column` at the diagonal (a lower triangle
    /// without it leaves the diagonal to the reader).
    bool diagonalGiven() const { return shape != Layout::Lower; }
    int32_t size() const { return n; }

  protected:
    int64_t lineNumber = 1;
    int32_t n = 0;
    Layout shape = Layout::Undecided;
    std::vector<int64_t> rowLines;
};

/// Handler requirements (every call returns false to stop the scan, after a message):
///   bool countLine(const char* begin, const char* end)   bytes of line 1, in pieces
///   int64_t countLineDone()                              n, or -1 to stop
///   bool name(int32_t row, const char* begin, const char* end)
///   bool value(int32_t row, int32_t column, const DistanceToken& token)
///   bool rowDone(int32_t row)
///   bool fault(const FaultReport&)
template <class Handler> class Scanner : public Position {
  public:
    /// rows: n when known (the in-memory reader), or 0 until countLineDone gives it.
    Scanner(Handler& handler, int32_t rows) : handler(handler) { setSize(rows); }

    /// Starts inside a matrix of the given layout at the line `line` that begins row `row`,
    /// reading rows until `rowLimit` (parallel reading of one share of the text).
    /// Back to the start of the text, for a matrix of `rows` rows.
    void reset(int32_t rows) {
        static_cast<Position&>(*this) = Position();
        tokenLength = 0;
        inCountLine = true;
        done = refused = lineIndented = pending = triangleUnconfirmed = false;
        firstRowValues = tokensOnLine = valuesInRow = pendingLine = 0;
        currentRow = 0;
        setSize(rows);
    }

    /// Rows from rowLimit on are not read: the scan is done when row rowLimit - 1 is complete.
    void setRowLimit(int32_t rowLimit) { limit = rowLimit; }

    void startAt(Layout layout, int32_t row, int64_t line, int32_t rowLimit) {
        inCountLine = false;
        shape = layout;
        currentRow = row;
        lineNumber = line;
        limit = rowLimit;
    }

    /// Scans [p, end); *end must be a readable byte that is not printable (a sentinel). False
    /// when the scan stopped: the handler refused something, or the last row is complete.
    bool feed(const char* p, const char* const end) {
        if (done) return false;
        if (inCountLine) {
            const void* lineFeed = std::memchr(p, '\n', static_cast<size_t>(end - p));
            const char* stop = lineFeed ? static_cast<const char*>(lineFeed) : end;
            if (!handler.countLine(p, stop)) return stopped();
            if (!lineFeed) return true;
            if (!endCountLine() || done) return false;
            p = stop + 1;
        }
        while (p != end) {
            switch (BYTE_CLASSES[static_cast<unsigned char>(*p)]) {
            case PRINTABLE: {
                if (tokenLength == 0 && tokensOnLine != 0) {
                    // A distance that ends inside the block is converted as it is scanned.
                    double number;
                    const char* stop = readPlainDistance(p, number);
                    if (stop != nullptr && BYTE_CLASSES[static_cast<unsigned char>(*stop)] >= BLANK) {
                        ++tokensOnLine;
                        if (!takeValue(p, stop, &number) || done) return false;
                        p = stop;
                        break;
                    }
                }
                const char* q = p + 1;
                while (BYTE_CLASSES[static_cast<unsigned char>(*q)] == PRINTABLE)
                    ++q;
                const size_t length = static_cast<size_t>(q - p);
                if (tokenLength == 0 && BYTE_CLASSES[static_cast<unsigned char>(*q)] >= BLANK) {
                    // The whole token lies in the block: taken where it is, without a copy.
                    if (length > MAX_TOKEN_CHARS) return faultAt(Fault::TokenTooLong, 0, 0);
                    if (!takeToken(p, q) || done) return false;
                } else {
                    // Continued in the next block or past a skipped byte: gathered first.
                    if (tokenLength + length > MAX_TOKEN_CHARS) return faultAt(Fault::TokenTooLong, 0, 0);
                    std::memcpy(token + tokenLength, p, length);
                    tokenLength += length;
                }
                p = q;
                break;
            }
            case BLANK:
                if (tokenLength != 0) {
                    if (!takeToken(token, token + tokenLength) || done) return false;
                    tokenLength = 0;
                } else if (tokensOnLine == 0) {
                    lineIndented = true;
                }
                ++p;
                break;
            case LINE_FEED:
                if (tokenLength != 0) {
                    if (!takeToken(token, token + tokenLength) || done) return false;
                    tokenLength = 0;
                }
                if (!endLine() || done) return false;
                ++p;
                break;
            default:
                ++p;
                break;
            }
        }
        return true;
    }

    /// The end of the text: a token still open is taken, a last line without a line feed is
    /// ended, and a matrix with fewer rows than n is a fault. False when something was refused.
    bool finish() {
        if (!done && inCountLine && !endCountLine()) return false;
        if (!done && tokenLength != 0) {
            if (!takeToken(token, token + tokenLength)) return false;
            tokenLength = 0;
        }
        if (!done && tokensOnLine != 0 && !endLine()) return false;
        if (!done && pending && !settlePending(false)) return false;
        if (!done && currentRow < limit) return faultAt(Fault::EndsEarly, currentRow, 0);
        return !refused;
    }

    bool finished() const { return done && !refused; }
    int32_t rowsComplete() const { return currentRow; }

  private:
    void setSize(int32_t rows) {
        n = rows;
        limit = rows;
    }

    bool stopped() {
        done = true;
        refused = true;
        return false;
    }
    bool faultReport(FaultReport report) {
        // A triangle read from the first row alone that the second row does not bear out: the
        // file fits no layout, and the first row's shortness is what it always was told.
        if (triangleUnconfirmed) report = {Fault::ShortRow, rowLines[0], 0, firstRowValues, n};
        handler.fault(report);
        return stopped();
    }
    bool faultAt(Fault fault, int64_t count, int64_t expected) {
        return faultReport({fault, lineNumber, currentRow, count, expected});
    }

    bool endCountLine() {
        inCountLine = false;
        const int64_t count = handler.countLineDone();
        if (count < 0) return stopped();
        if (n == 0 && count > 0) setSize(static_cast<int32_t>(count));
        ++lineNumber;
        if (n <= 0) done = true;
        return true;
    }

    int64_t expectedValues() const {
        switch (shape) {
        case Layout::Lower:
            return currentRow;
        case Layout::LowerWithDiagonal:
            return int64_t{currentRow} + 1;
        default:
            return n;
        }
    }

    bool completeRow() {
        if (!handler.rowDone(currentRow)) return stopped();
        if (currentRow == 1) triangleUnconfirmed = false;
        ++currentRow;
        valuesInRow = 0;
        if (currentRow >= limit) done = true;
        return true;
    }

    /// A row ended short on its last line, and the next line does not continue it (nextIndented
    /// false: a name line, an empty line or the end of the text).
    bool settlePending(bool atEmptyLine) {
        pending = false;
        if (shape == Layout::Undecided && valuesInRow <= 1 && n > 1) {
            shape = valuesInRow == 0 ? Layout::Lower : Layout::LowerWithDiagonal;
            triangleUnconfirmed = true;
            firstRowValues = valuesInRow;
            if (!completeRow()) return false;
            if (atEmptyLine && !done) return faultAt(Fault::EmptyLine, 0, 0);
            return true;
        }
        return faultReport({Fault::ShortRow, pendingLine, currentRow, valuesInRow, expectedValues()});
    }

    bool takeToken(const char* begin, const char* end) {
        if (tokensOnLine++ == 0) {
            if (pending) {
                if (lineIndented) {
                    pending = false;
                    if (shape == Layout::Undecided) shape = Layout::WrappedSquare;
                    return takeValue(begin, end);
                }
                if (!settlePending(false)) return false;
                if (done) return true;
            }
            valuesInRow = 0;
            // In the one-line square a row's line follows from its index.
            if (shape != Layout::Square) {
                if (rowLines.empty()) rowLines.assign(static_cast<size_t>(n), 0);
                rowLines[static_cast<size_t>(currentRow)] = lineNumber;
            }
            return handler.name(currentRow, begin, end) || stopped();
        }
        return takeValue(begin, end);
    }

    /// number: the token's value when the scan converted it already.
    bool takeValue(const char* begin, const char* end, const double* number = nullptr) {
        if (valuesInRow >= n) return faultAt(Fault::TooMany, valuesInRow + 1, n);
        // A triangle row's surplus is counted for its message but not handed on.
        if (valuesInRow >= expectedValues()) {
            ++valuesInRow;
            return true;
        }
        DistanceToken token{begin, end, true, 0.0};
        if (number != nullptr)
            token.number = *number;
        else
            token.isNumber = parseWholeDistance(begin, end, token.number);
        return handler.value(currentRow, static_cast<int32_t>(valuesInRow++), token) || stopped();
    }

    bool endLine() {
        const bool empty = tokensOnLine == 0;
        tokensOnLine = 0;
        lineIndented = false;
        if (empty) {
            if (pending) {
                if (!settlePending(true)) return false;
            } else {
                return faultAt(Fault::EmptyLine, 0, 0);
            }
        } else {
            const int64_t expected = expectedValues();
            if (valuesInRow == expected) {
                if (shape == Layout::Undecided) shape = Layout::Square;
                if (!completeRow()) return false;
            } else if (valuesInRow > expected) {
                return faultAt(Fault::LongRow, valuesInRow, expected);
            } else if (shape == Layout::Square) {
                return faultAt(Fault::ShortRow, valuesInRow, expected);
            } else {
                pending = true;
                pendingLine = lineNumber;
            }
        }
        ++lineNumber;
        return true;
    }

    Handler& handler;
    char token[MAX_TOKEN_CHARS + 1];
    size_t tokenLength = 0;
    bool inCountLine = true;
    bool done = false;
    bool refused = false;
    bool lineIndented = false;
    bool pending = false;
    bool triangleUnconfirmed = false;
    int64_t firstRowValues = 0;
    int64_t tokensOnLine = 0;
    int64_t valuesInRow = 0;
    int64_t pendingLine = 0;
    int32_t currentRow = 0;
    int32_t limit = 0;
};

} // namespace phylipscan
