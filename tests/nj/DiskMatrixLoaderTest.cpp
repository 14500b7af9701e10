/*
 * Tests that loading a distance matrix from a text file yields the right stored rows, names, row
 * sums and zero flags, and that malformed input is refused with an exact message. Nearly every
 * test writes a small or generated matrix into a temporary directory, builds a loader on it, runs
 * it through one shared helper and then reads rows back from the loader's store. Expected values
 * come from hand-written numbers, from atof, from the in-memory reader on the same file, or from a
 * single-threaded load. Loader settings such as the block size and thread count are set between
 * construction and loading.
 */
#include "nj/DiskMatrixLoader.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "input/PhylipMatrixReader.hpp"
#include "tests/support/MatrixGenerators.hpp"
#include "tests/support/TemporaryDirectory.hpp"

namespace {

struct LoadResult {
    bool ok = false;
    std::string err;
};

// Runs the load and captures its verdict together with the failure text, so a test can check both.
// The loader's other members are inspected afterwards, on the same object.
LoadResult load(DiskMatrixLoader& loader) {
    LoadResult result;
    result.ok = loader.readFile();
    result.err = loader.failureText;
    return result;
}

// Reads a row back through the store rather than from memory. The buffer takes its length from
// loader.n, so the count line must have been read first; a load that failed later still qualifies.
std::vector<float> storedRow(const DiskMatrixLoader& loader, int32_t row) {
    std::vector<float> values(static_cast<size_t>(loader.n));
    loader.store->readRow(values.data(), row, loader.n);
    return values;
}

// Compared in full, so the space before the line end is part of the expectation.
const std::string SIZE_MESSAGE = "Matrix doesn't match the stated size \n";

} // namespace

// One small input mixes the accepted layouts: words after the count, CR LF and LF line ends, tabs,
// repeated and trailing blanks, a name with a byte outside ASCII, and a last line without a line
// end.
TEST(DiskMatrixLoaderTest, ReadsRowsNamesSumsAndZeroFlags) {
    TemporaryDirectory directory;
    const std::string path = directory.write("m.phy",
                                             "  4 taxa, ignored\r\n"
                                             "alpha 0 1.5 2 0\r\n"
                                             "\tbeta\t1.5  0 2.25 3   \n"
                                             "ga\xE9mma 2 2.25 0 4\n"
                                             "delta 0 3 4 -0.0"); // no line end at the end
    DiskMatrixLoader loader(2, directory.path(), path);
    const LoadResult result = load(loader);
    ASSERT_TRUE(result.ok) << result.err;
    EXPECT_EQ(result.err, "");
    ASSERT_EQ(loader.n, 4);
    EXPECT_EQ(storedRow(loader, 0), (std::vector<float>{0, 1.5f, 2, 0}));
    EXPECT_EQ(storedRow(loader, 1), (std::vector<float>{1.5f, 0, 2.25f, 3}));
    // Vector equality treats -0.0f and 0.0f as equal, so this line checks the value but not the
    // sign.
    EXPECT_EQ(storedRow(loader, 3), (std::vector<float>{0, 3, 4, -0.0f}));
    EXPECT_EQ(loader.tree->names, (std::vector<std::string>{"alpha", "beta", "ga\xE9mma", "delta"}));
    // The sums are exact in binary, so plain equality works: row 1 gives 1.5 + 0 + 2.25 + 3 =
    // 6.75.
    EXPECT_EQ(loader.rowSum, (std::vector<float>{3.5f, 6.75f, 8.25f, 7}));
    // Only a zero away from the diagonal counts; -0.0 equals 0.0.
    EXPECT_EQ(loader.zeroFlag, (std::vector<int16_t>{1, 0, 0, 1}));
    // After loading there is one sorted-row slot per taxon, but every length is still 0: loading
    // does not sort. The requested 2 columns lie within 1 to 4 and are kept.
    EXPECT_EQ(loader.sortedRow.size(), 4u);
    EXPECT_EQ(loader.sortedLength, (std::vector<int32_t>(4, 0)));
    EXPECT_EQ(loader.sortedColumns, 2);
}

// Each case pairs a file text with the verdict and the exact message. Accepted texts must leave
// the message empty.
TEST(DiskMatrixLoaderTest, AppliesTheSizeRules) {
    struct Case {
        const char* name;
        std::string text;
        bool ok;
        std::string err;
    };
    // 255 characters is the longest name accepted; the next string is one longer, so the pair pins
    // both sides of the limit.
    const std::string longName(255, 'n');
    const std::string tooLong(256, 'n');
    const Case cases[] = {
        {"well formed", "2\nA 0 1\nB 1 0\n", true, ""},
        {"lines after the last row are not read", "2\nA 0 1\nB 1 0\nrubbish 1 2 3\n\n", true, ""},
        {"the digits of the count line form one number", "n=0 2\nA 0 1\nB 1 0\n", true, ""},
        {"a name of 255 characters", "2\n" + longName + " 0 1\nB 1 0\n", true, ""},
        // (Two taxa with one value on the first line would be a lower triangle.)
        {"one value too few", "3\nA 0 1\nB 1 0 2\nC 1 2 0\n", false, SIZE_MESSAGE},
        {"a second row too short for a triangle", "3\nA 0\nB 1\nC 1 2 0\n", false, SIZE_MESSAGE},
        {"one value too many", "2\nA 0 1 5\nB 1 0\n", false, SIZE_MESSAGE},
        {"an empty data line", "2\nA 0 1\n\nB 1 0\n", false, SIZE_MESSAGE},
        {"a blank data line", "2\nA 0 1\n \t\nB 1 0\n", false, SIZE_MESSAGE},
        {"a short last line without a line end", "2\nA 0 1\nB 1", false, SIZE_MESSAGE},
        {"a missing data line", "3\nA 0 1 2\nB 1 0 3\n", false, SIZE_MESSAGE},
        {"no data lines at all", "3", false, SIZE_MESSAGE},
        {"no count", "taxa\nA 0 1\nB 1 0\n", false,
         "ERROR: The first line of the distance matrix must give the number of taxa, at least 2.\n"},
        {"a single taxon", "1\nA 0\n", false,
         "ERROR: The first line of the distance matrix must give the number of taxa, at least 2.\n"},
        {"a zero count", "0\n", false,
         "ERROR: The first line of the distance matrix must give the number of taxa, at least 2.\n"},
        {"a count beyond 32 bits", "99999999999999999999\nA 0\n", false,
         "ERROR: The first line of the distance matrix must give the number of taxa, at least 2.\n"},
        {"a name of 256 characters", "2\nA 0 1\n" + tooLong + " 1 0\n", false,
         "ERROR: A name or distance on data line 2 of the matrix is longer than 255 characters.\n"},
        {"an infinite distance", "2\nA 0 inf\nB 1 0\n", false,
         "ERROR: The distance inf on data line 1 of the matrix is not a finite number.\n"},
        {"a distance beyond float range", "2\nA 0 1\nB 1e39 0\n", false,
         "ERROR: The distance 1e39 on data line 2 of the matrix is not a finite number.\n"},
        {"not a number", "2\nA 0 nan\nB 1 0\n", false,
         "ERROR: The distance nan on data line 1 of the matrix is not a finite number.\n"},
    };
    TemporaryDirectory directory;
    // Each case writes its text under the same file name and gets a fresh loader, so no loader
    // state carries over.
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        DiskMatrixLoader loader(5, directory.path(), directory.write("m.phy", row.text));
        const LoadResult result = load(loader);
        EXPECT_EQ(result.ok, row.ok);
        EXPECT_EQ(result.err, row.err);
    }
}

// The third data line has two values where three are due, so the load fails, yet row 1 must still
// be readable from the store.
TEST(DiskMatrixLoaderTest, RowsBeforeAMalformedLineStayInTheStore) {
    TemporaryDirectory directory;
    DiskMatrixLoader loader(1, directory.path(), directory.write("m.phy", "3\nA 0 1 2\nB 1 0 3\nC 2 3\n"));
    EXPECT_FALSE(load(loader).ok);
    EXPECT_EQ(storedRow(loader, 1), (std::vector<float>{1, 0, 3}));
}

// The path is named but no file is written there. Failure is signalled by the return value alone,
// with empty text.
TEST(DiskMatrixLoaderTest, MissingFileFailsWithoutAMessage) {
    TemporaryDirectory directory;
    DiskMatrixLoader loader(1, directory.path(), directory.file("absent.phy"));
    const LoadResult result = load(loader);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.err, "");
}

TEST(DiskMatrixLoaderTest, ConvertsDistancesAsAtofDoes) {
    // Hand-picked shapes, then random ones; each must equal float(atof(token)) bit for bit.
    std::vector<std::string> tokens = {"0.1",
                                       "1e-5",
                                       "-0",
                                       "+.5",
                                       "5.",
                                       "0x1p3",
                                       "2E-3",
                                       "0.000000",
                                       "123456789012345678",
                                       "0.30000000000000004",
                                       "1e22",
                                       "1e23",
                                       "3.4028234e38",
                                       "1.17549435e-38",
                                       "1e-45",
                                       "7e-46",
                                       "000000000000000000001.5",
                                       "0.1000000000000000055511151231257827"};
    // The fixed seed makes the 400 random tokens the same on every run.
    std::mt19937_64 random(7);
    for (int i = 0; i < 400; ++i) {
        const uint64_t digits = random() % 100000000000ULL;
        // Number of digits to stand after the decimal point, 0 to 11. If it is not smaller than
        // the digit count, the token stays an integer.
        const int point = static_cast<int>(random() % 12);
        const std::string whole = std::to_string(digits);
        std::string text = whole;
        if (point < static_cast<int>(whole.size())) {
            // For "12345" and point 2 the split is 3, giving "123.45"; point 0 gives "12345." with
            // a bare trailing point.
            const size_t split = whole.size() - static_cast<size_t>(point);
            text = whole.substr(0, split);
            text += '.';
            text += whole.substr(split);
        }
        // A quarter of the tokens get an exponent from -15 to 14. With at most 11 digits before
        // it, the value stays below 1e26, well inside float range, so no random token makes the
        // load refuse the file.
        if (random() % 4 == 0) {
            text += 'e';
            text += std::to_string(static_cast<int>(random() % 30) - 15);
        }
        if (random() % 5 == 0) text.insert(0, 1, '-');
        tokens.push_back(text);
    }
    // Token c stands below the diagonal, in column 0 of row c + 1, and is mirrored into row 0.
    const int32_t n = static_cast<int32_t>(tokens.size()) + 1;
    std::string text = std::to_string(n) + "\n";
    for (int32_t r = 0; r < n; ++r) {
        text += 't';
        text += std::to_string(r);
        for (int32_t c = 0; c < n; ++c) {
            text += ' ';
            // Row 0 is written as zeros, so a token can reach it only by mirroring. With 18
            // hand-picked and 400 random tokens, n is 419.
            text += r > 0 && c == 0 ? tokens[static_cast<size_t>(r - 1)] : std::string("0");
        }
        text += '\n';
    }
    TemporaryDirectory directory;
    DiskMatrixLoader loader(1, directory.path(), directory.write("m.phy", text));
    const LoadResult result = load(loader);
    ASSERT_TRUE(result.ok) << result.err;
    const std::vector<float> row = storedRow(loader, 0);
    for (int32_t c = 1; c < n; ++c) {
        const std::string& token = tokens[static_cast<size_t>(c - 1)];
        // The reference goes through double and is then narrowed, so the loader must match that
        // two-step rounding. 1e-45 becomes the smallest positive float, while 7e-46 lies just
        // under half of it and becomes 0.
        const float expected = static_cast<float>(std::atof(token.c_str()));
        // Comparing bytes also catches a lost sign, which == would miss for "-0". This checks the
        // mirrored copy in row 0; the comparison below checks the parsed one in column 0 of row c.
        EXPECT_EQ(std::memcmp(&row[static_cast<size_t>(c)], &expected, sizeof expected), 0)
            << token << " gave " << row[static_cast<size_t>(c)] << ", atof " << expected;
        EXPECT_EQ(std::memcmp(&storedRow(loader, c)[0], &expected, sizeof expected), 0) << token;
    }
}

TEST(DiskMatrixLoaderTest, ReadsTheSameValuesAsTheInMemoryReaderAcrossChunks) {
    // About 190 KB of text: tokens and lines run across the 64 KiB chunks.
    GeneratedMatrix matrix = treeLikeMatrix(150, 11);
    TemporaryDirectory directory;
    writeMatrixFile(directory.file("m.phy"), matrix);
    // The reference reads the same file instead of using the generated matrix, since the text
    // holds rounded values. Both readers then start from identical digits and can be compared bit
    // for bit.
    PhylipMatrixReader reference(directory.file("m.phy"), 150, false);
    reference.read();
    DiskMatrixLoader loader(3, directory.path(), directory.file("m.phy"));
    ASSERT_TRUE(load(loader).ok);
    for (int32_t r = 0; r < 150; ++r) {
        const std::vector<float> row = storedRow(loader, r);
        ASSERT_EQ(std::memcmp(row.data(), reference.rows[static_cast<size_t>(r)].get(), 150 * sizeof(float)),
                  0)
            << "row " << r;
    }
    EXPECT_EQ(loader.tree->names, *reference.names);
}

TEST(DiskMatrixLoaderTest, MirrorsTheLowerTriangleAsTheInMemoryReaderDoes) {
    // Values above the diagonal disagree with their mirrors here and there; the store is worked
    // through in blocks of 7 rows.
    const GeneratedMatrix matrix = treeLikeMatrix(150, 12);
    std::string text = "150\n";
    char value[32];
    for (int32_t i = 0; i < 150; ++i) {
        text += matrix.names[static_cast<size_t>(i)];
        for (int32_t j = 0; j < 150; ++j) {
            const bool skewed = j > i && (7 * i + j) % 13 == 0;
            std::snprintf(value, sizeof value, " %.6f", matrix.at(i, j) + (skewed ? 1.0f : 0.0f));
            text += value;
        }
        text += '\n';
    }
    TemporaryDirectory directory;
    const std::string path = directory.write("m.phy", text);
    PhylipMatrixReader reference(path, 150, false);
    testing::internal::CaptureStderr();
    reference.read();
    const std::string referenceWarning = testing::internal::GetCapturedStderr();
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(referenceWarning.rfind(
                  "WARNING: The distance matrix is not symmetric: line 2 gives 't0' and 't13'", 0),
              0u)
        << referenceWarning;

    DiskMatrixLoader loader(3, directory.path(), path);
    // Seven rows of 150 floats make 4200 bytes. As 150 = 21 * 7 + 3, the last block is a partial
    // one. The size has to be set before the load that uses it.
    loader.mirrorBlockBytes = 7 * 150 * sizeof(float);
    testing::internal::CaptureStderr();
    const LoadResult result = load(loader);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), referenceWarning);
    ASSERT_TRUE(result.ok) << result.err;
    for (int32_t r = 0; r < 150; ++r) {
        const std::vector<float> row = storedRow(loader, r);
        ASSERT_EQ(std::memcmp(row.data(), reference.rows[static_cast<size_t>(r)].get(), 150 * sizeof(float)),
                  0)
            << "row " << r;
        // Adds in column order in single precision, because float sums depend on the order and the
        // comparison is exact. A sum taken before mirroring would include the shifted upper cells.
        float sum = 0.0f;
        for (float v : row)
            sum += v;
        EXPECT_EQ(loader.rowSum[static_cast<size_t>(r)], sum);
    }
}

// A loader can also be given a ready store and names instead of a file; both routes must produce
// the same derived data.
TEST(DiskMatrixLoaderTest, TakeStoreMatchesReadingTheSameValues) {
    GeneratedMatrix matrix = uniformRandomMatrix(7, 3);
    matrix.set(2, 5, 0.0f);
    TemporaryDirectory directory;
    writeMatrixFile(directory.file("m.phy"), matrix);
    DiskMatrixLoader fromFile(3, directory.path(), directory.file("m.phy"));
    ASSERT_TRUE(load(fromFile).ok);

    // The computed source gets the values the file holds, rounded to six decimals as written.
    auto store = std::make_unique<DiskMatrixStore>(7, directory.path());
    // Copies the rows out of the loaded store, not out of the matrix, so that both loaders hold
    // identical floats and their sums can be compared exactly.
    for (int32_t r = 0; r < 7; ++r)
        store->writeRow(storedRow(fromFile, r).data(), r, 7);
    DiskMatrixLoader computed(3, directory.path(), 7);
    // The store is moved into the loader, so from here on its rows are reached through computed.
    // The zero set between taxa 2 and 5 must flag both of those rows.
    computed.takeStore(matrix.names, std::move(store));
    EXPECT_EQ(computed.rowSum, fromFile.rowSum);
    EXPECT_EQ(computed.zeroFlag, fromFile.zeroFlag);
    EXPECT_EQ(computed.zeroFlag, (std::vector<int16_t>{0, 0, 1, 0, 0, 1, 0}));
    EXPECT_EQ(computed.tree->names, matrix.names);
    EXPECT_EQ(computed.tree->nameCount, 7);
    EXPECT_EQ(storedRow(computed, 4), storedRow(fromFile, 4));
}

TEST(DiskMatrixLoaderTest, KeepsTheSortedRowLengthBetweenOneAndN) {
    TemporaryDirectory directory;
    // With n = 3, requests of 0 and -3 rise to 1, 2 stays, and 50 drops to 3. The upper bound
    // depends on n, so the check follows the load.
    for (auto [given, kept] : {std::pair{0, 1}, std::pair{-3, 1}, std::pair{2, 2}, std::pair{50, 3}}) {
        DiskMatrixLoader loader(given, directory.path(),
                                directory.write("m.phy", "3\nA 0 1 2\nB 1 0 3\nC 2 3 0\n"));
        ASSERT_TRUE(load(loader).ok);
        EXPECT_EQ(loader.sortedColumns, kept) << "given " << given;
    }
}

TEST(DiskMatrixLoaderTest, ParallelReadingGivesTheSerialStoreAndFirstFault) {
    // About 6 MB of one-line rows: large enough to be read in shares.
    constexpr int32_t N = 800;
    TemporaryDirectory directory;
    writeMatrixFile(directory.file("plain.phy"), treeLikeMatrix(N, 1616, 0.05));
    const std::string text = readWholeFile(directory.file("plain.phy"));
    std::vector<std::string> lines;
    // Splits the text into lines without their line ends. It expects the last line to end in '\n'
    // too, so that each find succeeds and at finishes at text.size().
    for (size_t at = 0; at < text.size();) {
        const size_t end = text.find('\n', at);
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    // Packs everything observable about a load into one string, with floats as raw bytes, so that
    // two loads can be compared bit for bit. A refused load is summarised by its message and
    // verdict alone.
    auto outcome = [&](const std::string& path, int32_t threads) {
        DiskMatrixLoader loader(5, directory.path(), path);
        loader.threads = threads;
        const LoadResult result = load(loader);
        std::string summary = result.err + (result.ok ? "read\n" : "refused\n");
        if (!result.ok) return summary;
        for (const auto& name : loader.tree->names)
            summary += name + "\n";
        for (int32_t i = 0; i < loader.n; ++i) {
            const std::vector<float> row = storedRow(loader, i);
            summary.append(reinterpret_cast<const char*>(row.data()), sizeof(float) * row.size());
        }
        summary.append(reinterpret_cast<const char*>(loader.rowSum.data()),
                       sizeof(float) * loader.rowSum.size());
        for (const int16_t flag : loader.zeroFlag)
            summary += static_cast<char>('0' + flag);
        return summary + std::to_string(loader.largestMagnitude);
    };
    struct Row {
        const char* name;
        std::function<void(std::vector<std::string>&)> change; // lines[0] is the count line
    };
    const Row rows[] = {
        {"as written", [](auto&) {}},
        {"two bad lines far apart: the first wins",
         [](auto& l) {
             l[300] += " 1";
             l[650] += " x";
         }},
        {"a distance that is no number late in the file",
         [](auto& l) { l[700].replace(l[700].find(' '), 1, " NA "); }},
        {"cut short", [](auto& l) { l.resize(795); }},
        {"lines after the matrix are not read", [](auto& l) { l.push_back("no row at all"); }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Each change works on its own copy, so edits do not add up from case to case.
        std::vector<std::string> changed = lines;
        row.change(changed);
        std::string file;
        for (const auto& line : changed)
            file += line + "\n";
        const std::string path = directory.write("m.phy", file);
        // The single-threaded load of the same file serves as the reference, for refusals as well
        // as successes.
        const std::string serial = outcome(path, 1);
        // Comparing inside EXPECT_TRUE keeps a mismatch from printing both summaries, each holding
        // over 2.5 MB of raw floats; the first 120 characters are enough to show the message or
        // the first names.
        EXPECT_TRUE(outcome(path, 4) == serial) << serial.substr(0, 120);
    }
}
