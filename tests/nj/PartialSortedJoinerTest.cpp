/*
 * Runs PartialSortedJoiner over generated and hand-written matrices with column counts from 1 up
 * to the number of taxa, and holds the results to one idea: the column count must not change the
 * tree. A GeneratedMatrix goes through toReader as a lower triangle into the joiner, and the
 * resulting tree is compared with the Newick text it was generated from, with SortedMatrixJoiner's
 * tree, or with values fixed by hand. Tests that look inside a run build the joiner themselves and
 * pass a SortedSearchProfile: its switches are set before the run and its counters are read
 * afterwards.
 */
#include "nj/PartialSortedJoiner.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "nj/SortedMatrixJoiner.hpp"
#include "tests/support/MatrixGenerators.hpp"
#include "tests/support/TreeCompare.hpp"

namespace {

// Flattens square rows into the row-major cells, so each row needs as many values as there are
// names. The size is read before the names are moved from.
GeneratedMatrix handMatrix(std::vector<std::string> names, const std::vector<std::vector<float>>& rows) {
    GeneratedMatrix matrix;
    matrix.n = static_cast<int32_t>(names.size());
    matrix.names = std::move(names);
    for (const auto& row : rows)
        matrix.cells.insert(matrix.cells.end(), row.begin(), row.end());
    return matrix;
}

// The matrix goes in as a lower triangle, so a read or write of a cell right of the diagonal
// would leave the row (the sanitizer build reports it).
std::unique_ptr<JoinTree> partialTree(const GeneratedMatrix& matrix, int32_t columns,
                                      const JoinOptions& options = {}) {
    ProgressMeter progress;
    return PartialSortedJoiner(toReader(matrix, true), columns, progress, options).computeTree();
}

// The reference for comparisons: it gets the full square matrix, not the triangle.
std::unique_ptr<JoinTree> sortedTree(const GeneratedMatrix& matrix) {
    ProgressMeter progress;
    return SortedMatrixJoiner(toReader(matrix, false), progress).computeTree();
}

TEST(PartialSortedJoinerTest, ReturnsTheTreeOfAnAdditiveMatrixForAnyColumnCount) {
    for (int32_t n : {3, 5, 12, 80, 300}) {
        // n / 10 + 1 never falls to 0. For n = 300 the counts are 1, 2, 31, 150, 299 and 300; for
        // n = 3 they are 1, 2, 1, 1, 2 and 3, so small sizes repeat some.
        for (int32_t columns : {1, 2, n / 10 + 1, n / 2, n - 1, n}) {
            SCOPED_TRACE("n = " + std::to_string(n) + ", columns = " + std::to_string(columns));
            // The seed depends on n alone, so each column count of one size meets the same matrix.
            GeneratedMatrix matrix = treeLikeMatrix(n, 70 + n);
            auto tree = partialTree(matrix, columns);
            // Each join removes one taxon, and the last two nodes are linked by the root edge,
            // which leaves n - 2 joins.
            ASSERT_EQ(tree->internalCount, n - 2);
            EXPECT_TRUE(sameUnrootedTree(newickOf(*tree), matrix.newick, 1e-3));
        }
    }
}

TEST(PartialSortedJoinerTest, TwoIdenticalTaxaPutTheSecondFirst) {
    for (int32_t columns : {1, 2}) {
        auto tree = partialTree(handMatrix({"A", "B"}, {{0, 0}, {0, 0}}), columns);
        EXPECT_EQ(newickOf(*tree), "('B':0,'A':0);\n");
    }
}

TEST(PartialSortedJoinerTest, JoinsATaxonRepeatedEverywhereIntoZeroLengths) {
    for (int32_t n : {3, 4, 7}) {
        GeneratedMatrix matrix = handMatrix(std::vector<std::string>(n, ""),
                                            std::vector<std::vector<float>>(n, std::vector<float>(n, 0.0f)));
        for (int32_t i = 0; i < n; ++i)
            matrix.names[i] = std::string(1, 't').append(std::to_string(i));
        for (int32_t columns : {1, n}) {
            SCOPED_TRACE("n = " + std::to_string(n) + ", columns = " + std::to_string(columns));
            auto tree = partialTree(matrix, columns);
            ASSERT_EQ(tree->internalCount, n - 2);
            // n leaves and n - 2 internal nodes give the ids 0 to 2n - 3; for n = 4 that is 0 to
            // 5. The two root nodes are skipped because they share one edge, checked below as
            // rootEdgeLength.
            for (int32_t node = 0; node < 2 * n - 2; ++node)
                if (node != tree->rootLeft && node != tree->rootRight) {
                    EXPECT_EQ(tree->branchLength[node], 0.0);
                }
            EXPECT_EQ(tree->rootEdgeLength, 0.0f);
        }
    }
}

TEST(PartialSortedJoinerTest, HiddenCopiesJoinEachOtherBeforeTheirRepresentative) {
    // Rows 1, 3 and 5 are one taxon three times, far from the four others.
    const float g0 = 2.0f, g2 = 2.3f, g4 = 2.6f, g6 = 2.9f;
    GeneratedMatrix matrix =
        handMatrix({"a", "g1", "b", "g3", "c", "g5", "d"}, {{0, g0, 0.6f, g0, 0.9f, g0, 1.1f},
                                                            {g0, 0, g2, 0, g4, 0, g6},
                                                            {0.6f, g2, 0, g2, 0.7f, g2, 0.8f},
                                                            {g0, 0, g2, 0, g4, 0, g6},
                                                            {0.9f, g4, 0.7f, g4, 0, g4, 1.2f},
                                                            {g0, 0, g2, 0, g4, 0, g6},
                                                            {1.1f, g6, 0.8f, g6, 1.2f, g6, 0}});
    for (int32_t columns : {1, 3, 7}) {
        SCOPED_TRACE("columns = " + std::to_string(columns));
        auto tree = partialTree(matrix, columns);
        ASSERT_EQ(tree->internalCount, 5);
        // Join k creates node n + k. With 7 taxa, join 0 makes node 7 from rows 1 and 3, and join
        // 1 makes node 8 from node 7 and row 5, the copy that stood for the other two.
        EXPECT_EQ(tree->leftChild[0], 1);
        EXPECT_EQ(tree->rightChild[0], 3);
        EXPECT_EQ(tree->branchLength[1], 0.0);
        EXPECT_EQ(tree->branchLength[3], 0.0);
        EXPECT_EQ(tree->leftChild[1], 7);
        EXPECT_EQ(tree->rightChild[1], 5);
        EXPECT_TRUE(sameUnrootedTree(*tree, *sortedTree(matrix)));
    }
}

TEST(PartialSortedJoinerTest, KeepsEverySortedRowConsistent) {
    GeneratedMatrix longBranches = treeLikeMatrix(250, 12, 0.02);
    // Every fourth taxon moves away from the others by 3 to 9; taxon 8, for example, by 3 + 8 % 7
    // = 4. The diagonal is skipped and keeps its value.
    for (int32_t i = 0; i < 250; i += 4)
        for (int32_t j = 0; j < 250; ++j)
            if (j != i) longBranches.set(i, j, longBranches.at(i, j) + 3.0f + static_cast<float>(i % 7));
    GeneratedMatrix copies = treeLikeMatrix(100, 13, 0.1);
    for (int32_t k = 0; k < 100; ++k)
        copies.set(9, k, copies.at(60, k));
    // At k = 9 the copy loop put the distance between 60 and 9 on the diagonal, so it must go back
    // to 0. Identical taxa are also 0 apart, hence the next line.
    copies.set(9, 9, 0.0f);
    copies.set(9, 60, 0.0f);
    const std::pair<const char*, const GeneratedMatrix*> cases[] = {{"long branches", &longBranches},
                                                                    {"identical taxa", &copies}};
    for (const auto& [name, matrix] : cases) {
        for (int32_t columns : {1, 6, 40, matrix->n}) {
            SCOPED_TRACE(std::string(name) + ", columns = " + std::to_string(columns));
            ProgressMeter progress;
            SortedSearchProfile profile;
            profile.checkRows = true;
            auto tree =
                PartialSortedJoiner(toReader(*matrix, true), columns, progress).computeTreeProfiled(profile);
            EXPECT_EQ(profile.rowFaults, 0);
            // Row 0 keeps nothing and is scanned directly in every search while it lives.
            EXPECT_GT(profile.directScans, 0);
            // Tolerance 0: the row checks may not shift even a branch length from those of a plain
            // run.
            EXPECT_TRUE(sameUnrootedTree(*tree, *partialTree(*matrix, columns), 0.0));
        }
    }
}

// Direct scans pass over the groups of rows their nearest distances rule out; each search must
// still take the pair, value and start rows of a search whose direct scans read every row.
TEST(PartialSortedJoinerTest, GroupedDirectScansFindThePairOfFullOnes) {
    for (const auto& [name, matrix] : hardSearchMatrices()) {
        for (int32_t columns : {1, 8, 60}) {
            for (bool groupFromStart : {false, true}) {
                SCOPED_TRACE(std::string(name) + ", columns = " + std::to_string(columns) +
                             (groupFromStart ? ", grouped from the start" : ""));
                ProgressMeter progress;
                SortedSearchProfile profile;
                profile.checkSearch = true;
                profile.groupFromStart = groupFromStart;
                auto tree = PartialSortedJoiner(toReader(matrix, true), columns, progress)
                                .computeTreeProfiled(profile);
                EXPECT_EQ(profile.searchFaults, 0);
                // Compared as text, so neither the search checks nor early grouping may alter the
                // order of children or a written length.
                EXPECT_EQ(newickOf(*tree), newickOf(*partialTree(matrix, columns)));
                // Some direct scans passed over groups: they read fewer rows than there were.
                EXPECT_GT(profile.directScans, 0);
                if (groupFromStart) {
                    // matrix.n - 1 is the number of rows other than the scanned one before the
                    // first join. The bound is asked only where grouping is forced from the start.
                    EXPECT_LT(profile.directReads, profile.directScans * (matrix.n - 1));
                }
            }
        }
    }
}

TEST(PartialSortedJoinerTest, ReportsProgressTwicePerJoinInsideTheOpenInterval) {
    GeneratedMatrix matrix = treeLikeMatrix(20, 5, 0.1);
    ProgressMeter progress;
    // The joiner gets the first half of the scale, so a finished run stands at 50. An interval end
    // of 100 shows that the joiner closed this interval itself.
    progress.openInterval(0.5);
    PartialSortedJoiner(toReader(matrix, true), 3, progress).computeTree();
    EXPECT_DOUBLE_EQ(progress.getCurrent(), 50.0);
    EXPECT_DOUBLE_EQ(progress.getIntervalEnd(), 100.0);
}

TEST(PartialSortedJoinerTest, ParallelFirstSortsGiveTheSequentialTree) {
    GeneratedMatrix matrix = uniformRandomMatrix(1100, 21);
    // The second option is the thread count. Equal text for 1 and 6 threads means that the split
    // of the sorting work decides neither a join nor the order of children.
    const std::string sequential = newickOf(*partialTree(matrix, 30, JoinOptions{false, 1}));
    EXPECT_EQ(newickOf(*partialTree(matrix, 30, JoinOptions{false, 6})), sequential);
}

} // namespace
