#include "nj/DiskSortedJoiner.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "nj/NaiveJoiner.hpp"
#include "nj/SortedMatrixJoiner.hpp"
#include "tests/support/MatrixGenerators.hpp"
#include "tests/support/TemporaryDirectory.hpp"
#include "tests/support/TreeCompare.hpp"

namespace {

/// A loader over a store filled with the matrix, as the distance stage hands it over.
std::unique_ptr<DiskMatrixLoader> loaderFor(const GeneratedMatrix& matrix, int32_t columns,
                                            const std::string& directory) {
    auto store = std::make_unique<DiskMatrixStore>(matrix.n, directory);
    for (int32_t r = 0; r < matrix.n; ++r) {
        store->writeRow(matrix.cells.data() + static_cast<size_t>(r) * static_cast<size_t>(matrix.n), r,
                        matrix.n);
    }
    auto loader = std::make_unique<DiskMatrixLoader>(columns, directory, matrix.n);
    loader->takeStore(matrix.names, std::move(store));
    return loader;
}

struct DiskRun {
    std::unique_ptr<JoinTree> tree;
    int32_t flushes = 0;
    int32_t resizes = 0;
};

/// The disk joiner's tree; limit > 0 forces a smaller dataStructureSize than the loader's.
DiskRun diskTree(const GeneratedMatrix& matrix, int32_t columns, int32_t limit = 0,
                 const JoinOptions& options = {}, const Reporter& reporter = standardErrorReporter()) {
    TemporaryDirectory directory;
    auto loader = loaderFor(matrix, columns, directory.path());
    ProgressMeter progress(reporter);
    DiskSortedJoiner joiner(*loader, progress, options);
    if (limit > 0) joiner.limitDataStructureSize(limit);
    DiskRun run;
    run.tree = joiner.computeTree();
    run.flushes = joiner.getFlushCount();
    run.resizes = joiner.getResizeCount();
    return run;
}

std::unique_ptr<JoinTree> sortedTree(const GeneratedMatrix& matrix) {
    ProgressMeter progress;
    SortedMatrixJoiner joiner(toReader(matrix, false), progress);
    return joiner.computeTree();
}

testing::AssertionResult sameTree(const JoinTree& a, const JoinTree& b, double tolerance = 1e-4) {
    return sameUnrootedTree(a, b, tolerance);
}

std::unique_ptr<JoinTree> naiveTree(const GeneratedMatrix& matrix, const JoinOptions& options = {}) {
    ProgressMeter progress;
    NaiveJoiner joiner(toReader(matrix, false), progress, options);
    return joiner.computeTree();
}

GeneratedMatrix handMatrix(std::vector<std::string> names, const std::vector<std::vector<float>>& rows) {
    GeneratedMatrix matrix;
    matrix.n = static_cast<int32_t>(names.size());
    matrix.names = std::move(names);
    for (const auto& row : rows)
        matrix.cells.insert(matrix.cells.end(), row.begin(), row.end());
    return matrix;
}

/// Makes taxon copy an identical twin of taxon original (same row, distance 0 between them).
void makeTwin(GeneratedMatrix& matrix, int32_t original, int32_t copy) {
    for (int32_t k = 0; k < matrix.n; ++k) {
        if (k != copy) matrix.set(copy, k, matrix.at(original, k));
    }
    matrix.set(copy, original, 0.0f);
}

} // namespace

TEST(DiskSortedJoinerTest, ReturnsTheTreeOfAnAdditiveMatrix) {
    struct Case {
        int32_t n;
        int32_t columns;
        int32_t limit;
    };
    // Full sorted rows, cut rows without flushes, and small cut rows with many flushes and resizes.
    for (const Case& row : {Case{3, 3, 0}, Case{4, 4, 0}, Case{5, 1, 0}, Case{9, 9, 0}, Case{40, 40, 0},
                            Case{40, 5, 0}, Case{60, 60, 3}, Case{150, 150, 4}, Case{200, 200, 1}}) {
        for (uint64_t seed : {1u, 2u, 3u}) {
            SCOPED_TRACE("n = " + std::to_string(row.n) + ", columns = " + std::to_string(row.columns) +
                         ", limit = " + std::to_string(row.limit) + ", seed = " + std::to_string(seed));
            GeneratedMatrix matrix = treeLikeMatrix(row.n, seed);
            DiskRun run = diskTree(matrix, row.columns, row.limit);
            ASSERT_EQ(run.tree->internalCount, row.n - 2);
            // Single-precision row sums drift by a few units in the last place per join.
            EXPECT_TRUE(sameUnrootedTree(newickOf(*run.tree), matrix.newick, 1e-3));
            if (row.limit > 0) {
                EXPECT_GT(run.flushes, 3);
                EXPECT_GT(run.resizes, 0);
            }
        }
    }
}

TEST(DiskSortedJoinerTest, EqualsNaiveJoiningOnRandomMatrices) {
    struct Case {
        int32_t n;
        int32_t limit;
        bool noNegativeLength;
    };
    int32_t flushes = 0;
    int32_t resizes = 0;
    for (const Case& row : {Case{12, 0, false}, Case{30, 2, false}, Case{30, 2, true}, Case{64, 3, false},
                            Case{64, 5, true}, Case{120, 4, false}, Case{120, 1, true}}) {
        for (uint64_t seed = 1; seed <= 6; ++seed) {
            SCOPED_TRACE("n = " + std::to_string(row.n) + ", limit = " + std::to_string(row.limit) +
                         ", noNegativeLength = " + std::to_string(row.noNegativeLength) +
                         ", seed = " + std::to_string(seed));
            const JoinOptions options{row.noNegativeLength};
            // Noisy additive matrices give negative lengths; uniform ones are far from any tree.
            GeneratedMatrix matrix =
                seed % 2 ? uniformRandomMatrix(row.n, seed) : treeLikeMatrix(row.n, seed, 0.3);
            DiskRun run = diskTree(matrix, row.n, row.limit, options);
            flushes += run.flushes;
            resizes += run.resizes;
            EXPECT_TRUE(sameTree(*run.tree, *naiveTree(matrix, options)));
            // Without flushes the rows keep their numbers, and the steps are those of the in-memory
            // sorted variant, join for join.
            if (row.limit == 0) {
                EXPECT_EQ(newickOf(*run.tree), newickOf(*sortedTree(matrix)));
            }
        }
    }
    EXPECT_GT(flushes, 100);
    EXPECT_GT(resizes, 20);
}

TEST(DiskSortedJoinerTest, IdenticalTwinsAmongOthersEqualNaiveJoining) {
    int32_t flushes = 0;
    for (int32_t limit : {0, 2, 3}) {
        for (uint64_t seed = 1; seed <= 4; ++seed) {
            SCOPED_TRACE("limit = " + std::to_string(limit) + ", seed = " + std::to_string(seed));
            // Twins close to everyone join late, so their hidden rows live through many flushes
            // and are renumbered by them: twins that join other taxa first ...
            GeneratedMatrix matrix = uniformRandomMatrix(40, seed);
            for (int32_t original : {37, 36, 39}) {
                for (int32_t k = 0; k < matrix.n; ++k) {
                    if (k != original) matrix.set(original, k, 0.05f + 0.1f * matrix.at(original, k));
                }
            }
            makeTwin(matrix, 37, 25);
            makeTwin(matrix, 36, 34);
            makeTwin(matrix, 39, 30);
            DiskRun run = diskTree(matrix, 40, limit);
            flushes += run.flushes;
            EXPECT_TRUE(sameTree(*run.tree, *naiveTree(matrix)));
            // ... and twins that end up joined with each other, late, in a tree-like matrix.
            GeneratedMatrix treeLike = treeLikeMatrix(40, seed, 0.05);
            int32_t central = 0;
            std::vector<float> sums(40, 0.0f);
            for (int32_t r = 0; r < 40; ++r) {
                for (int32_t k = 0; k < 40; ++k)
                    sums[static_cast<size_t>(r)] += treeLike.at(r, k);
                if (sums[static_cast<size_t>(r)] < sums[static_cast<size_t>(central)]) central = r;
            }
            makeTwin(treeLike, central, central == 39 ? 38 : 39);
            run = diskTree(treeLike, 40, limit);
            flushes += run.flushes;
            EXPECT_TRUE(sameTree(*run.tree, *naiveTree(treeLike)));
        }
    }
    EXPECT_GT(flushes, 40);
}

TEST(DiskSortedJoinerTest, JoinsHiddenIdenticalRowsInDescendingOrder) {
    // Rows 1, 3 and 5 are identical: row 5 stands for them, and its hidden rows come back
    // highest first, whichever pair the search picks.
    for (uint64_t seed = 1; seed <= 5; ++seed) {
        SCOPED_TRACE("seed = " + std::to_string(seed));
        GeneratedMatrix matrix = uniformRandomMatrix(12, seed);
        makeTwin(matrix, 5, 1);
        makeTwin(matrix, 5, 3);
        matrix.set(1, 3, 0.0f);
        DiskRun run = diskTree(matrix, 12);
        std::vector<int32_t> order;
        for (int32_t k = 0; k < run.tree->internalCount; ++k) {
            for (int32_t child : {run.tree->leftChild[k], run.tree->rightChild[k]}) {
                if (child == 1 || child == 3 || child == 5) order.push_back(child);
            }
        }
        for (int32_t child : {run.tree->rootLeft, run.tree->rootRight}) {
            if (child == 1 || child == 3 || child == 5) order.push_back(child);
        }
        EXPECT_EQ(order, (std::vector<int32_t>{3, 1, 5}));
    }
}

TEST(DiskSortedJoinerTest, SmallTrees) {
    struct Case {
        const char* name;
        GeneratedMatrix matrix;
        std::string newick;
    };
    const Case cases[] = {
        {"two taxa", handMatrix({"A", "B"}, {{0, 3}, {3, 0}}), "('A':1.5,'B':1.5);\n"},
        {"two identical taxa put the second first", handMatrix({"A", "B"}, {{0, 0}, {0, 0}}),
         "('B':0,'A':0);\n"},
        // Every pair ties at n = 3; the search meets (B, A) first.
        {"three taxa", handMatrix({"A", "B", "C"}, {{0, 3, 4}, {3, 0, 5}, {4, 5, 0}}),
         "('B':2,'A':1,'C':3);\n"},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        DiskRun run = diskTree(row.matrix, row.matrix.n);
        EXPECT_EQ(newickOf(*run.tree), row.newick);
    }
}

TEST(DiskSortedJoinerTest, VerboseFlushLinesGoToTheReporterWithTheResizeRule) {
    // n = 1000 with 100 columns: flushes every 100 joins; the sixth, at 400 remaining, resizes to
    // 100 + (600 * 100 * 8) / (12 * 400) = 200; the next one would give 733, cut to the 200 left.
    GeneratedMatrix matrix = treeLikeMatrix(1000, 5);
    std::ostringstream lines;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    DiskRun run = diskTree(matrix, 100, 0, {}, Reporter(lines, true));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    const std::string err = lines.str();
    std::string expected;
    for (const char* line : {"900. New dataStructureSize: 100", "800. New dataStructureSize: 100",
                             "700. New dataStructureSize: 100", "600. New dataStructureSize: 100",
                             "500. New dataStructureSize: 100", "400. New dataStructureSize: 200",
                             "200. New dataStructureSize: 200"}) {
        expected += "flushing update cache...\nfinished flushing. New matrix size: ";
        expected += line;
        expected += "\n";
    }
    std::string flushLines;
    for (size_t at = err.find("flushing update cache"); at != std::string::npos;
         at = err.find("flushing update cache", at + 1)) {
        const size_t end = err.find('\n', err.find('\n', at) + 1);
        flushLines += err.substr(at, end + 1 - at);
        at = end;
    }
    EXPECT_EQ(flushLines, expected);
    EXPECT_EQ(run.flushes, 7);
    EXPECT_EQ(run.resizes, 1);
    // Flushes renumber the rows, so joins come in another order: the same tree, another Newick line.
    EXPECT_TRUE(sameTree(*run.tree, *sortedTree(matrix)));
}

TEST(DiskSortedJoinerTest, LeavesNoCacheFileBehind) {
    TemporaryDirectory directory;
    GeneratedMatrix matrix = treeLikeMatrix(50, 9);
    {
        auto loader = loaderFor(matrix, 4, directory.path());
        ProgressMeter progress;
        DiskSortedJoiner joiner(*loader, progress);
        joiner.computeTree();
        EXPECT_TRUE(std::filesystem::is_empty(directory.path()));
    }
    EXPECT_TRUE(std::filesystem::is_empty(directory.path()));
}

// Direct scans pass over the groups of rows their nearest distances rule out, loading no row when
// all are; each search must still take the pair, value and start rows of full direct scans,
// across flushes and resizes that renumber the rows.
TEST(DiskSortedJoinerTest, GroupedDirectScansFindThePairOfFullOnes) {
    for (const auto& [name, matrix] : hardSearchMatrices()) {
        // Small limits cut every row and flush often; with the whole matrix no row is cut.
        for (int32_t limit : {1, 2, 12, matrix.n}) {
            SCOPED_TRACE(std::string(name) + ", limit = " + std::to_string(limit));
            TemporaryDirectory directory;
            auto loader = loaderFor(matrix, matrix.n, directory.path());
            ProgressMeter progress;
            DiskSortedJoiner joiner(*loader, progress);
            joiner.limitDataStructureSize(limit);
            joiner.checkSearches();
            // Half the runs group when the searches turn slow, the others from the start.
            if (limit != 2) joiner.groupFromStart();
            auto tree = joiner.computeTree();
            EXPECT_EQ(joiner.getSearchFaults(), 0);
            EXPECT_EQ(newickOf(*tree), newickOf(*diskTree(matrix, matrix.n, limit).tree));
            if (limit == matrix.n || limit == 2) continue;
            EXPECT_GT(joiner.getFlushCount(), 0);
            // Some direct scans loaded no row: their groups all failed against the best pair.
            EXPECT_GT(joiner.getDirectScans(), 0);
            EXPECT_LT(joiner.getDirectLoads(), joiner.getDirectScans());
        }
    }
}
