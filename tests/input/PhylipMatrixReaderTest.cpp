/*
 * Checks the reading and writing of distance matrices, from the text of one number up to files of
 * several megabytes. Most matrix tests write a file, take the count from its first line, construct
 * a reader with that count and call read(), then compare names and rows through rowsOf. The number
 * tests hold parseDistance and formatFixed6 against the C library's own conversions. The last two
 * tests run the same file with one thread and with several, and require the same bits or the same
 * failure message.
 */
#include "input/PhylipMatrixReader.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/DistanceText.hpp"
#include "tests/support/ExpectFailure.hpp"
#include "tests/support/TemporaryDirectory.hpp"

namespace {
// Names the stream a failure is meant for, so that the case tables stay short; expectFatal
// translates it to FailureStream.
enum class Stream { Out, Err };

/// The read throws a Failure with status 1 and the message for the given stream.
void expectFatal(const std::function<void()>& run, Stream stream, const std::string& message) {
    // testing::Eq matches the whole message, so a changed line number, count or final line feed
    // fails the test.
    expectFailure(run, testing::Eq(message), 1,
                  stream == Stream::Out ? FailureStream::StandardOutput : FailureStream::StandardError);
}

/// Reads a matrix file as the run flow does: the count from the file, then the rows.
std::unique_ptr<PhylipMatrixReader> readFile(const std::string& path, bool half) {
    // The constructor needs the count, so the file's first line is read by readMatrixSize before
    // the reader goes through the file itself. A failure in either step reaches the caller, which
    // the tests of malformed files rely on.
    auto reader = std::make_unique<PhylipMatrixReader>(path, readMatrixSize(path), half);
    reader->read();
    return reader;
}

// Copies the rows into vectors so that they compare by value. In the half form only the first i +
// 1 floats of row i belong to the matrix, so a size of 3 gives lengths 1, 2 and 3; taking the full
// size there would compare floats that are not part of it.
std::vector<std::vector<float>> rowsOf(const PhylipMatrixReader& reader) {
    std::vector<std::vector<float>> result;
    for (int32_t i = 0; i < reader.size; ++i) {
        const int32_t length = reader.halfMatrix ? i + 1 : reader.size;
        result.emplace_back(reader.rows[i].get(), reader.rows[i].get() + length);
    }
    return result;
}

// Gives the text that writePhylipMatrix produces for plain vectors. The writer takes rows as owned
// arrays, so each vector is copied into one first. Tests use the result both as expected output
// and as input for the reader.
std::string written(const NameList& names, const std::vector<std::vector<float>>& values) {
    std::vector<MatrixRow> rows;
    for (const auto& row : values) {
        rows.push_back(std::make_unique<float[]>(row.size()));
        std::copy(row.begin(), row.end(), rows.back().get());
    }
    std::ostringstream out;
    writePhylipMatrix(out, names, rows);
    return out.str();
}

using Rows = std::vector<std::vector<float>>;
// The three distances differ, so a value that lands in the wrong column or row shows up in the
// comparison.
const Rows THREE = {{0, 1, 2}, {1, 0, 3}, {2, 3, 0}};
const NameList ABC = {"a", "b", "c"};

TEST(PhylipMatrixReaderTest, ReadsTheLayoutsTheFormAllows) {
    // Every text here must give the same names and the same matrix, so the cases differ only in
    // layout. Control bytes vanish without ending a token: "a\x01" reads as "a", and the escape
    // byte before the 3 leaves a plain 3.
    struct Case {
        const char* name;
        std::string text;
    } cases[] = {
        {"plain", "3\na 0 1 2\nb 1 0 3\nc 2 3 0\n"},
        {"tabs and blanks around every token",
         "\t 3   anything after the count\n  a\t0 1  2 \t\nb 1 0 3   \n\t\tc 2\t3 0\n"},
        {"CR LF line ends", "3\r\na 0 1 2\r\nb 1 0 3\r\nc 2 3 0\r\n"},
        {"last line without a line feed", "3\na 0 1 2\nb 1 0 3\nc 2 3 0"},
        {"lines after the n-th are not read", "3\na 0 1 2\nb 1 0 3\nc 2 3 0\n\njunk 1 2 3 4 5 6 inf\n"},
        {"skipped bytes inside tokens", "3\na\x01 0 1\x7f 2\nb 1 0 \x1b"
                                        "3\nc 2 3 0\r\r\n"},
        {"the written form", written(ABC, THREE)},
    };
    TemporaryDirectory dir;
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        const auto reader = readFile(dir.write("m.phy", row.text), false);
        EXPECT_EQ(reader->size, 3);
        EXPECT_EQ(*reader->names, ABC);
        EXPECT_EQ(rowsOf(*reader), THREE);
    }
}

TEST(PhylipMatrixReaderTest, ReadsTheCrLfFixtureWithSkippedBytesAndOddNumberForms) {
    const auto reader = readFile(std::string(QUORVEX_TEST_DATA) + "/matrix/crlf.phy", false);
    // The byte 0xE9 must survive in the name although it is not ASCII. The literal is split after
    // it because a hexadecimal escape takes in all hex digits that follow, and the "a" of "ang" is
    // one.
    EXPECT_EQ(*reader->names, (NameList{"human", "chimp", "gorilla",
                                        "or\xe9"
                                        "ang"}));
    EXPECT_EQ(rowsOf(*reader),
              (Rows{{0, 0.1f, 0.25f, 0.5f}, {0.1f, 0, 0.3f, 0.5f}, {0.25f, 0.3f, 0, 1}, {0.5f, 0.5f, 1, 0}}));
}

TEST(PhylipMatrixReaderTest, LowerTriangleKeepsRowIUpToTheDiagonal) {
    TemporaryDirectory dir;
    // Values right of the diagonal are dropped, whatever numbers they hold.
    const auto reader = readFile(dir.write("m.phy", "3\na 0 7 8e1\nb 1 0 -9\nc 2 3 0\n"), true);
    EXPECT_EQ(*reader->names, ABC);
    EXPECT_EQ(rowsOf(*reader), (Rows{{0}, {1, 0}, {2, 3, 0}}));
}

TEST(PhylipMatrixReaderTest, ReadsANameOf255CharactersWhole) {
    TemporaryDirectory dir;
    // 255 characters is the longest token accepted; the refusal cases below use 256.
    const std::string name(255, 'n');
    const auto reader = readFile(dir.write("m.phy", "2\n" + name + " 0 1\nb 1 0\n"), false);
    EXPECT_EQ(reader->names->at(0), name);
}

TEST(PhylipMatrixReaderTest, TokensAcrossBlockBoundariesRoundTrip) {
    // About 130 kB of text: shifting the names moves the 64 kB block boundaries through
    // names, distances and separators.
    constexpr int32_t n = 120;
    // The fixed seed makes each run use the same matrix. Each value is a whole number divided by
    // 64 and moved down by 524288, so both signs occur, and it is mirrored across the diagonal,
    // which stays 0.
    std::mt19937_64 random(7);
    Rows values(n, std::vector<float>(n));
    for (int32_t i = 0; i < n; ++i)
        for (int32_t j = 0; j < i; ++j)
            values[i][j] = values[j][i] = static_cast<float>(random() % (1 << 26)) / 64.0f - 524288.0f;
    TemporaryDirectory dir;
    // Each step adds one underscore to every name, so the text after the name of row i moves on by
    // i + 1 bytes. Later rows therefore move further than early ones, and a block boundary meets a
    // different part of a line in each pass.
    for (int shift = 0; shift < 9; ++shift) {
        SCOPED_TRACE(shift);
        NameList names;
        for (int32_t i = 0; i < n; ++i)
            names.push_back(std::string(static_cast<size_t>(shift), '_') + std::to_string(i));
        const std::string text = written(names, values);
        const auto reader = readFile(dir.write("m.phy", text), false);
        EXPECT_EQ(*reader->names, names);
        // Multiples of 1/64 have exact six-decimal forms, so the same floats come back.
        EXPECT_EQ(rowsOf(*reader), values);
        // Writing what was read must give the file back byte for byte, which also ties the
        // reader's rows to the form the writer expects.
        std::ostringstream again;
        writePhylipMatrix(again, *reader->names, reader->rows);
        EXPECT_EQ(again.str(), text);
    }
}

TEST(PhylipMatrixReaderTest, WrappedMatrixKeepsItsRowsOrCutsThemToTheLowerTriangle) {
    for (const bool half : {false, true}) {
        SCOPED_TRACE(half);
        std::vector<MatrixRow> rows;
        for (const auto& row : THREE) {
            rows.push_back(std::make_unique<float[]>(3));
            std::copy(row.begin(), row.end(), rows.back().get());
        }
        // Taken before the rows are moved into the reader. Moving the vector hands over the arrays
        // without copying the floats, so this address can still be compared afterwards.
        const float* first = rows[0].get();
        PhylipMatrixReader reader(half, std::make_shared<NameList>(ABC), std::move(rows));
        // With half set, row i is cut to i + 1 values. Without it the call must leave the matrix
        // alone, down to the same array for row 0, so a full matrix is not copied for nothing.
        reader.keepLowerTriangle();
        EXPECT_EQ(reader.size, 3);
        EXPECT_EQ(*reader.names, ABC);
        EXPECT_EQ(rowsOf(reader), (half ? Rows{{0}, {1, 0}, {2, 3, 0}} : THREE));
        if (!half) {
            EXPECT_EQ(reader.rows[0].get(), first);
        }
    }
}

TEST(PhylipMatrixReaderTest, WritesTheFormWithSixDecimalsAndTheSignOfNegativeZero) {
    // The values are chosen for their rounding. 0.0078125 is exactly halfway between two
    // six-decimal forms and goes to the even digit, 0.007812. -2.5e-7 rounds to zero but keeps its
    // sign. 123456.7f and 3e10f print as the floats nearest to them, 123456.703125 and
    // 30000001024.
    const Rows values = {
        {-0.0f, 0.5f, 1e-7f}, {-2.5e-7f, 2.0f / 3.0f, 123456.7f}, {0.0078125f, 3e10f, -1.5f}};
    const std::string expected = "\t3\n"
                                 "x\t-0.000000 0.500000 0.000000 \n"
                                 "long_name\t-0.000000 0.666667 123456.703125 \n"
                                 "z\t0.007812 30000001024.000000 -1.500000 \n";
    const NameList names = {"x", "long_name", "z"};
    EXPECT_EQ(written(names, values), expected);

    std::ostringstream stored;
    // This writer is given no rows, only their number and a callback that fills a buffer with the
    // row asked for. Its output must equal that of writePhylipMatrix, so callers can use either
    // without changing the file.
    writeStoredPhylipMatrix(stored, names, 3, [&](int32_t row, float* buffer) {
        std::copy(values[row].begin(), values[row].end(), buffer);
    });
    EXPECT_EQ(stored.str(), expected);

    TemporaryDirectory dir;
    const Rows symmetric = {{-0.0f, 0.5f, 123456.7f}, {0.5f, 0.0f, -1.5f}, {123456.7f, -1.5f, 0.0f}};
    const auto reader = readFile(dir.write("m.phy", written(names, symmetric)), false);
    // Negative zero equals zero under ==, so only the sign bit shows that "-0.000000" was read
    // back with its sign.
    EXPECT_TRUE(std::signbit(reader->rows[0][0]));
    EXPECT_EQ(reader->rows[0][2], 123456.703125f);
}

TEST(PhylipMatrixReaderTest, ReadsTheCountAsAtoiDoesFromTheFirst256Bytes) {
    struct Case {
        std::string head;
        // The number ends at the first character that cannot belong to it, and text without a
        // leading number gives 0. A negative count is passed on as it is and one too large is held
        // at INT32_MAX, so a caller cannot take the result for a usable size. In the last row the
        // 5 is byte 257, outside the part examined.
        int32_t count;
    } cases[] = {
        {"  12 taxa\n", 12},
        {"\t7\nrest", 7},
        {"-3\n", -3},
        {"+5x", 5},
        {"abc 4\n", 0},
        {"", 0},
        {"99999999999\n", INT32_MAX},
        {std::string(256, ' ') + "5\n", 0},
    };
    TemporaryDirectory dir;
    for (const auto& row : cases) {
        SCOPED_TRACE(row.head);
        EXPECT_EQ(readMatrixSize(dir.write("m.phy", row.head)), row.count);
    }
}

TEST(PhylipMatrixReaderTest, RefusesMalformedMatrices) {
    // One character more than the longest token allowed. It is used whole as a name and, further
    // down, split 100 to 156 around a carriage return: that byte is skipped without ending the
    // token, so the two parts still count as 256.
    const std::string longToken(256, 't');
    struct Case {
        const char* name;
        std::string text;
        bool half;
        Stream stream;
        std::string message;
    } cases[] = {
        {"more than n distances", "3\na 0 1 2\nb 1 0 3 4\nc 2 3 0\n", false, Stream::Out,
         "Matrix doesn't match the stated size A\n"},
        {"more than n distances, lower triangle", "3\na 0 1 2\nb 1 0 3\nc 2 3 0 9\n", true, Stream::Out,
         "Matrix doesn't match the stated size A\n"},
        {"fewer than n distances", "3\na 0 1 2\nb 1 0\nc 2 3 0\n", false, Stream::Err,
         "ERROR: Line 3 of the distance matrix holds 2 distances instead of 3.\n"},
        {"fewer than n distances, lower triangle", "3\na 0 1 2\nb 1 0\nc 2 3 0\n", true, Stream::Err,
         "ERROR: Line 3 of the distance matrix holds 2 distances instead of 3.\n"},
        {"an empty line among the data lines", "3\na 0 1 2\n\nb 1 0 3\nc 2 3 0\n", false, Stream::Err,
         "ERROR: Line 3 of the distance matrix is empty.\n"},
        {"a line of blanks and a CR", "3\na 0 1 2\n \t\r\nb 1 0 3\nc 2 3 0\n", false, Stream::Err,
         "ERROR: Line 3 of the distance matrix is empty.\n"},
        {"a short last line without a line feed", "3\na 0.0 1.0 2.0\nb 1.0 0.0 3.0\nc 2.0 3.0", false,
         Stream::Err, "ERROR: Line 4 of the distance matrix holds 2 distances instead of 3.\n"},
        {"fewer than n data lines", "3\na 0.0 1.0 2.0\nb 1.0 0.0 3.0\n", false, Stream::Err,
         "ERROR: The distance matrix ends after 2 of its 3 rows.\n"},
        {"no line feed after the count", std::string(30, ' ') + "3", false, Stream::Err,
         "ERROR: The distance matrix ends after 0 of its 3 rows.\n"},
        {"a file too short for n taxa", "3\na 0 1\n", false, Stream::Err,
         "ERROR: The distance matrix file holds 8 bytes, too few for 3 taxa.\n"},
        {"a huge count", "2000000000\na 0 1\nb 1 0\n", false, Stream::Err,
         "ERROR: The distance matrix file holds 23 bytes, too few for 2000000000 taxa.\n"},
        {"a name of 256 characters", "2\n" + longToken + " 0 1\nb 1 0\n", false, Stream::Err,
         "ERROR: Line 2 of the distance matrix holds a token longer than 255 characters.\n"},
        {"256 characters joined across a CR",
         "2\na 0 1\nb 1 " + longToken.substr(0, 100) + "\r" + longToken.substr(100) + "\n", false,
         Stream::Err, "ERROR: Line 3 of the distance matrix holds a token longer than 255 characters.\n"},
        {"a distance beyond the float range", "2\na 0 1e39\nb 1 0\n", false, Stream::Err,
         "ERROR: Line 2 of the distance matrix holds a distance that is not a finite number: \"1e39\".\n"},
        {"a distance beyond the double range", "2\na 0 1\nb -1e999 0\n", false, Stream::Err,
         "ERROR: Line 3 of the distance matrix holds a distance that is not a finite number: \"-1e999\".\n"},
        {"a hexadecimal distance beyond the float range", "2\na 0 1\nb 0x1p200 0\n", true, Stream::Err,
         "ERROR: Line 3 of the distance matrix holds a distance that is not a finite number: \"0x1p200\".\n"},
        {"inf", "2\na 0 inf\nb 1 0\n", false, Stream::Err,
         "ERROR: Line 2 of the distance matrix holds a distance that is not a finite number: \"inf\".\n"},
        {"nan", "2\na 0 1\nb NaN 0\n", false, Stream::Err,
         "ERROR: Line 3 of the distance matrix holds a distance that is not a finite number: \"NaN\".\n"},
    };
    TemporaryDirectory dir;
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        const std::string path = dir.write("m.phy", row.text);
        const bool half = row.half;
        // The file is read inside the callable, so failures from readMatrixSize and from read()
        // are both caught and compared with the expected text.
        expectFatal([&] { readFile(path, half); }, row.stream, row.message);
    }
}

TEST(PhylipMatrixReaderTest, ReportsFilesThatCannotBeRead) {
    TemporaryDirectory dir;
    // The second path is the directory itself: it exists, but its contents cannot be read as a
    // file. Both entry points are tried separately, because readFile would stop at readMatrixSize
    // and leave the reader's own check untested.
    for (const std::string& path : {dir.file("missing.phy"), dir.path()}) {
        SCOPED_TRACE(path);
        const std::string message = "Could not read file: " + path + "\n";
        expectFatal([&] { readMatrixSize(path); }, Stream::Err, message);
        expectFatal([&] { PhylipMatrixReader(path, 3, false).read(); }, Stream::Err, message);
    }
}

// ---- the text of a distance

bool sameDouble(double a, double b) {
    // NaN differs from itself under ==, so two NaNs count as equal whatever their bits. All other
    // values are compared by their bytes, which tells -0 from 0 where == would not.
    return (std::isnan(a) && std::isnan(b)) || std::memcmp(&a, &b, sizeof a) == 0;
}

TEST(DistanceTextTest, ParsesEveryTokenAsAtofDoes) {
    // atof uses the longest valid start of a token and gives 0 if there is none, so "1e5x" is
    // 100000, "1e+" is 1 and "+-1" is 0. Other tokens sit at the limits of exactness:
    // 9007199254740993 is 2^53 + 1, which no double holds, and 1e22 is the last power of ten that
    // a double holds exactly.
    const char* tokens[] = {
        "0",
        "-0",
        "-0.0",
        "0.123456",
        "12.5",
        "+1",
        "+.5",
        "+-1",
        "-+1",
        "--1",
        "0x1p3",
        "0X1P-2",
        "-0x1.8p1",
        "0x",
        "0xg",
        "1x5",
        "1e",
        "1e+",
        "1e-",
        "1e5",
        "1E+05",
        "1e5x",
        ".5",
        "5.",
        "-.5",
        "-5.",
        "5.e2",
        ".",
        "-",
        "+",
        "e5",
        "abc",
        "1.5abc",
        "1..5",
        "00012.5000",
        "9007199254740992",
        "9007199254740993",
        "1.000000000000000000001",
        "123456789012345678901234567890",
        "0.0000000000000000000001234",
        "0.1000000000000000055511151231257827",
        "1e22",
        "1e23",
        "1e-320",
        "4.9e-324",
        "1e-400",
        "1e400",
        "1.7976931348623157e308",
        "inf",
        "-Infinity",
        "infx",
        "nan",
        "NaN(123)",
        "in",
        "na",
    };
    for (const char* token : tokens) {
        SCOPED_TRACE(token);
        // parseDistance is given the end of the token as a pointer. It lets "inf" and "nan"
        // through as atof does; refusing them is left to the matrix reader, as its refusal cases
        // show.
        EXPECT_TRUE(sameDouble(parseDistance(token, token + std::strlen(token)), std::atof(token)));
    }
}

TEST(DistanceTextTest, PlainDecimalsMatchStrtodExactly) {
    std::mt19937_64 random(11);
    char token[64];
    for (int i = 0; i < 200000; ++i) {
        // Up to 19 digits, so the digits taken as one whole number still fit into 64 unsigned
        // bits. About one token in four gets a minus sign.
        const int digits = 1 + static_cast<int>(random() % 19);
        int length = (random() % 4 == 0) ? 1 : 0;
        if (length) token[0] = '-';
        // The point may fall before any digit or after the last. With three digits, 0 gives the
        // form ".123", while 3 is never reached by the loop and gives "123" without a point.
        const int point = static_cast<int>(random() % (digits + 1));
        for (int d = 0; d < digits; ++d) {
            if (d == point) token[length++] = '.';
            token[length++] = static_cast<char>('0' + random() % 10);
        }
        token[length] = '\0';
        ASSERT_TRUE(sameDouble(parseDistance(token, token + length), std::strtod(token, nullptr))) << token;
    }
}

TEST(DistanceTextTest, FormatsSixDecimalsAsPrintfDoes) {
    std::mt19937_64 random(5);
    std::vector<float> values = {0.0f,    -0.0f,    0.5f,   5e-7f,    -5e-7f,    16777215.5f, 16777216.0f,
                                 3.4e38f, -3.4e38f, 1e-45f, INFINITY, -INFINITY, NAN};
    // Each value is m / 2^k. With m = 1 and k = 7 it is 0.0078125, whose seventh decimal is a lone
    // 5, so the result depends on rounding ties to the even digit.
    for (int k = 0; k < 40; ++k) // exact ties and their neighbours at every scale
        for (int m = 0; m < 2000; ++m)
            values.push_back(std::ldexp(static_cast<float>(m), -k));
    for (int i = 0; i < 200000; ++i) {
        // Any 32 bits make some float, so this reaches subnormals, infinities and NaNs that a draw
        // from a numeric range would miss. memcpy moves the bits without converting their value.
        const auto bits = static_cast<uint32_t>(random());
        float value;
        std::memcpy(&value, &bits, sizeof value);
        values.push_back(value);
    }
    // formatFixed6 returns the end of what it wrote, and the loop puts the terminator there
    // itself; the extra byte is room for it.
    char mine[FIXED6_MAX_CHARS + 1];
    char reference[512];
    for (const float value : values) {
        *formatFixed6(mine, value) = '\0';
        std::snprintf(reference, sizeof reference, "%.6f", static_cast<double>(value));
        ASSERT_STREQ(mine, reference) << std::hexfloat << value;
    }
}
} // namespace

namespace {
/// The rows, names and largest magnitude of a read, or the failure's message.
std::string outcomeOf(const std::string& path, int32_t n, bool half, int32_t threads) {
    // A failure is turned into text too, so one comparison covers both results: a parallel run
    // must succeed with the same values or fail with the same message as the serial run.
    try {
        PhylipMatrixReader reader(path, n, half);
        // The thread count has to be set before read(), which does the work.
        reader.threads = threads;
        reader.read();
        std::string text;
        for (const auto& name : *reader.names)
            text += name + "\n";
        // The raw bytes are appended because printed decimals could hide a difference in the last
        // bits or in the sign of a zero.
        for (const auto& row : rowsOf(reader)) // every bit of every value
            text.append(reinterpret_cast<const char*>(row.data()), sizeof(float) * row.size());
        return text + std::to_string(reader.largestMagnitude);
    } catch (const Failure& failure) {
        return "failure: " + failure.message();
    }
}
} // namespace

TEST(PhylipMatrixReaderTest, ParallelReadingGivesTheSerialValuesAndFirstFault) {
    // Large enough (about 6 MB) to be read in shares; every line is one row.
    constexpr int32_t N = 800;
    std::mt19937_64 generator(16);
    std::uniform_real_distribution<double> draw(0.0, 3.0);
    std::vector<double> values(static_cast<size_t>(N) * N, 0.0);
    for (int32_t i = 0; i < N; ++i)
        for (int32_t j = 0; j < i; ++j)
            values[static_cast<size_t>(i) * N + j] = values[static_cast<size_t>(j) * N + i] = draw(generator);
    std::vector<std::string> lines(N);
    for (int32_t i = 0; i < N; ++i) {
        lines[static_cast<size_t>(i)] = std::string(1, 't').append(std::to_string(i));
        for (int32_t j = 0; j < N; ++j) {
            char value[32];
            std::snprintf(value, sizeof value, " %.7g", values[static_cast<size_t>(i) * N + j]);
            lines[static_cast<size_t>(i)] += value;
        }
    }
    // Builds the file from a fresh copy of the lines, so one case's change does not carry over to
    // the next. The first line states N even when a change adds or removes rows, which is what
    // makes the shortened file faulty.
    auto text = [&](const std::function<void(std::vector<std::string>&)>& change) {
        std::vector<std::string> changed = lines;
        change(changed);
        std::string result = std::to_string(N) + "\n";
        for (const auto& line : changed)
            result += line + "\n";
        return result;
    };
    struct Row {
        const char* name;
        std::function<void(std::vector<std::string>&)> change;
    };
    const Row rows[] = {
        {"as written", [](auto&) {}},
        {"two bad lines far apart: the first wins",
         [](auto& l) {
             l[300] += " x";
             l[650].replace(l[650].find(' '), 1, " NA ");
         }},
        {"an empty line late in the file", [](auto& l) { l[700] = ""; }},
        {"a line with one distance too many", [](auto& l) { l[520] += " 1"; }},
        {"a line one distance short", [](auto& l) { l[600].resize(l[600].rfind(' ')); }},
        {"cut short", [](auto& l) { l.resize(790); }},
        {"lines after the matrix are not read", [](auto& l) { l.push_back("garbage that is no row"); }},
        {"a repeated name", [](auto& l) { l[10].replace(0, 3, "t42"); }},
    };
    TemporaryDirectory dir;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string path = dir.write("big.phy", text(row.change));
        for (const bool half : {false, true}) {
            // The run with one thread is the reference; the test does not state the expected text
            // itself. Two other thread counts are compared with it, so that the work is divided in
            // different ways.
            const std::string serial = outcomeOf(path, N, half, 1);
            // EXPECT_TRUE with == is used because EXPECT_EQ would print megabytes of raw floats on
            // a mismatch. The first 200 characters are enough to show a name or a failure message.
            EXPECT_TRUE(outcomeOf(path, N, half, 4) == serial) << serial.substr(0, 200);
            EXPECT_TRUE(outcomeOf(path, N, half, 7) == serial) << serial.substr(0, 200);
        }
    }
}

TEST(PhylipMatrixReaderTest, ParallelReadingOfLowerTrianglesGivesTheSerialOutcome) {
    // A lower triangle of about 6 MB, one line per row as Clearcut writes it.
    constexpr int32_t N = 1200;
    std::mt19937_64 generator(17);
    std::uniform_real_distribution<double> draw(0.0, 3.0);
    std::vector<std::string> lines(N);
    for (int32_t i = 0; i < N; ++i) {
        lines[static_cast<size_t>(i)] = std::string(1, 't').append(std::to_string(i));
        // Row i gets i distances and no diagonal, so row 0 is a name alone and the lines grow
        // towards the end of the file. Equal shares of bytes therefore hold very different numbers
        // of rows.
        for (int32_t j = 0; j < i; ++j) {
            char value[32];
            std::snprintf(value, sizeof value, " %.7g", draw(generator));
            lines[static_cast<size_t>(i)] += value;
        }
    }
    struct Row {
        const char* name;
        std::function<void(std::vector<std::string>&)> change;
    };
    // Adding " 0" to every line gives row i its diagonal and so i + 1 values. The continued row is
    // split at the first blank from position 500 on, so from there lines and rows no longer
    // correspond one to one.
    const Row rows[] = {
        {"as written", [](auto&) {}},
        {"with its diagonal",
         [](auto& l) {
             for (auto& line : l)
                 line += " 0";
         }},
        {"one late row continued on an indented line",
         [](auto& l) { l[900].insert(l[900].find(' ', 500), "\n   "); }},
        {"a late row too long", [](auto& l) { l[1000] += " 1"; }},
        {"cut short", [](auto& l) { l.resize(1150); }},
    };
    TemporaryDirectory dir;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<std::string> changed = lines;
        row.change(changed);
        std::string file = std::to_string(N) + "\n";
        for (const auto& line : changed)
            file += line + "\n";
        const std::string path = dir.write("lower.phy", file);
        // Both forms are read from the same triangle. Whether a case is accepted or refused is not
        // stated here, only that four threads agree with one.
        for (const bool half : {false, true}) {
            const std::string serial = outcomeOf(path, N, half, 1);
            EXPECT_TRUE(outcomeOf(path, N, half, 4) == serial) << serial.substr(0, 200);
        }
    }
}
