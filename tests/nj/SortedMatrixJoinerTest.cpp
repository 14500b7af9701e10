#include "nj/SortedMatrixJoiner.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "nj/DistanceSort.hpp"
#include "nj/NaiveJoiner.hpp"
#include "tests/support/MatrixGenerators.hpp"
#include "tests/support/TreeCompare.hpp"

namespace {

GeneratedMatrix handMatrix(std::vector<std::string> names, const std::vector<std::vector<float>>& rows) {
    GeneratedMatrix matrix;
    matrix.n = static_cast<int32_t>(names.size());
    matrix.names = std::move(names);
    for (const auto& row : rows)
        matrix.cells.insert(matrix.cells.end(), row.begin(), row.end());
    return matrix;
}

std::unique_ptr<JoinTree> sortedTree(const GeneratedMatrix& matrix, const JoinOptions& options = {}) {
    ProgressMeter progress;
    SortedMatrixJoiner joiner(toReader(matrix, false), progress, options);
    return joiner.computeTree();
}

std::unique_ptr<JoinTree> naiveTree(const GeneratedMatrix& matrix) {
    ProgressMeter progress;
    NaiveJoiner joiner(toReader(matrix, false), progress);
    return joiner.computeTree();
}

TEST(SortedMatrixJoinerTest, ReturnsTheTreeOfAnAdditiveMatrix) {
    for (int32_t n : {3, 4, 5, 9, 40, 300}) {
        for (uint64_t seed : {1u, 2u, 3u}) {
            SCOPED_TRACE("n = " + std::to_string(n) + ", seed = " + std::to_string(seed));
            GeneratedMatrix matrix = treeLikeMatrix(n, seed);
            auto tree = sortedTree(matrix);
            ASSERT_EQ(tree->internalCount, n - 2);
            // Single-precision row sums drift by a few units in the last place per join.
            EXPECT_TRUE(sameUnrootedTree(newickOf(*tree), matrix.newick, 1e-3));
        }
    }
}

TEST(SortedMatrixJoinerTest, TwoIdenticalTaxaPutTheSecondFirst) {
    auto tree = sortedTree(handMatrix({"A", "B"}, {{0, 0}, {0, 0}}));
    EXPECT_EQ(tree->rootLeft, 1);
    EXPECT_EQ(tree->rootRight, 0);
    EXPECT_EQ(newickOf(*tree), "('B':0,'A':0);\n");
}

TEST(SortedMatrixJoinerTest, TwoTaxaShareTheirDistance) {
    EXPECT_EQ(newickOf(*sortedTree(handMatrix({"A", "B"}, {{0, 0.5f}, {0.5f, 0}}))),
              "('A':0.25,'B':0.25);\n");
}

// Rows 1, 3 and 5 are one taxon three times, far from the four others.
GeneratedMatrix threeCopiesMatrix() {
    const float g0 = 2.0f, g2 = 2.3f, g4 = 2.6f, g6 = 2.9f;
    return handMatrix({"a", "g1", "b", "g3", "c", "g5", "d"}, {{0, g0, 0.6f, g0, 0.9f, g0, 1.1f},
                                                               {g0, 0, g2, 0, g4, 0, g6},
                                                               {0.6f, g2, 0, g2, 0.7f, g2, 0.8f},
                                                               {g0, 0, g2, 0, g4, 0, g6},
                                                               {0.9f, g4, 0.7f, g4, 0, g4, 1.2f},
                                                               {g0, 0, g2, 0, g4, 0, g6},
                                                               {1.1f, g6, 0.8f, g6, 1.2f, g6, 0}});
}

TEST(SortedMatrixJoinerTest, HiddenCopiesJoinEachOtherBeforeTheirRepresentative) {
    auto tree = sortedTree(threeCopiesMatrix());
    ASSERT_EQ(tree->internalCount, 5);
    // The candidate of row 5 joins its two hidden rows; their node 7 takes row 1 ...
    EXPECT_EQ(tree->leftChild[0], 1);
    EXPECT_EQ(tree->rightChild[0], 3);
    EXPECT_EQ(tree->branchLength[1], 0.0);
    EXPECT_EQ(tree->branchLength[3], 0.0);
    // ... and row 5, back to a plain leaf, is the next one joined to it, still at length 0.
    EXPECT_EQ(tree->leftChild[1], 7);
    EXPECT_EQ(tree->rightChild[1], 5);
    EXPECT_NEAR(tree->branchLength[7], 0.0, 1e-6);
    EXPECT_NEAR(tree->branchLength[5], 0.0, 1e-6);
    // A pair stands in the sorted row of its later node, so node 8 is the left child here.
    EXPECT_EQ(tree->leftChild[2], 8);
    EXPECT_EQ(tree->rightChild[2], 0);
    EXPECT_NEAR(tree->branchLength[0], 0.4 / 3, 1e-6);
    EXPECT_NEAR(tree->branchLength[8], 5.6 / 3, 1e-6);
    EXPECT_TRUE(sameUnrootedTree(*tree, *naiveTree(threeCopiesMatrix())));
}

TEST(SortedMatrixJoinerTest, JoinsATaxonRepeatedEverywhereIntoZeroLengths) {
    for (int32_t n : {3, 4, 7}) {
        SCOPED_TRACE("n = " + std::to_string(n));
        GeneratedMatrix matrix = handMatrix(std::vector<std::string>(n, ""),
                                            std::vector<std::vector<float>>(n, std::vector<float>(n, 0.0f)));
        for (int32_t i = 0; i < n; ++i)
            matrix.names[i] = std::string(1, 't').append(std::to_string(i));
        auto tree = sortedTree(matrix);
        ASSERT_EQ(tree->internalCount, n - 2);
        for (int32_t node = 0; node < 2 * n - 2; ++node)
            if (node != tree->rootLeft && node != tree->rootRight) {
                EXPECT_EQ(tree->branchLength[node], 0.0);
            }
        EXPECT_EQ(tree->rootEdgeLength, 0.0f);
    }
}

TEST(SortedMatrixJoinerTest, ZeroDistanceAloneDoesNotHideARow) {
    // a and b are at distance 0 but see c, d and e differently: they must join with real lengths.
    GeneratedMatrix matrix = handMatrix({"a", "b", "c", "d", "e"}, {{0, 0, 0.7f, 0.9f, 1.2f},
                                                                    {0, 0, 0.5f, 1.1f, 1.0f},
                                                                    {0.7f, 0.5f, 0, 0.8f, 0.95f},
                                                                    {0.9f, 1.1f, 0.8f, 0, 0.6f},
                                                                    {1.2f, 1.0f, 0.95f, 0.6f, 0}});
    auto tree = sortedTree(matrix);
    EXPECT_TRUE(sameUnrootedTree(*tree, *naiveTree(matrix)));
    EXPECT_NE(tree->branchLength[0], 0.0);
}

TEST(SortedMatrixJoinerTest, ReportsProgressInsideTheOpenInterval) {
    GeneratedMatrix matrix = treeLikeMatrix(20, 5, 0.1);
    ProgressMeter progress;
    progress.openInterval(0.5);
    SortedMatrixJoiner joiner(toReader(matrix, false), progress);
    joiner.computeTree();
    EXPECT_DOUBLE_EQ(progress.getCurrent(), 50.0);
    EXPECT_DOUBLE_EQ(progress.getIntervalEnd(), 100.0); // closed again
}

TEST(SortedMatrixJoinerTest, ParallelFirstSortsGiveTheSequentialTree) {
    // Large enough for the first sorts to be spread over threads; duplicates and ties included.
    GeneratedMatrix matrix = uniformRandomMatrix(1100, 9);
    for (int32_t i = 0; i < matrix.n; ++i)
        for (int32_t j = 0; j < i; ++j)
            matrix.set(i, j, std::round(matrix.at(i, j) * 64.0f) / 64.0f);
    std::string sequential = newickOf(*sortedTree(matrix, JoinOptions{false, 1}));
    EXPECT_EQ(newickOf(*sortedTree(matrix, JoinOptions{false, 5})), sequential);
}

TEST(SortedMatrixJoinerTest, ProfiledRunBuildsTheSameTree) {
    GeneratedMatrix matrix = treeLikeMatrix(200, 4, 0.1);
    ProgressMeter progress;
    SortedSearchProfile profile;
    SortedMatrixJoiner joiner(toReader(matrix, false), progress);
    auto tree = joiner.computeTreeProfiled(profile);
    EXPECT_EQ(newickOf(*tree), newickOf(*sortedTree(matrix)));
    EXPECT_EQ(profile.joins, 198);
    EXPECT_GT(profile.rowsStoppedEarly, 0);
    EXPECT_LE(profile.entriesVisited, profile.joins * 200 * 200);
}

TEST(SortedMatrixJoinerTest, EverySearchCountsEachLiveRowOnce) {
    // Most rows are passed over at their first test and counted apart from the scans; on one
    // thread and on the team (above 1,024 live rows) each search still counts every live row
    // once, which the rows' grouping depends on.
    const GeneratedMatrix matrix = treeLikeMatrix(1300, 14, 0.1);
    const int64_t n = matrix.n;
    for (const int32_t threads : {1, 4}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        ProgressMeter progress;
        SortedSearchProfile profile;
        SortedMatrixJoiner(toReader(matrix, false), progress, JoinOptions{false, threads})
            .computeTreeProfiled(profile);
        // Searches over n, n - 1, ..., 3 live rows.
        EXPECT_EQ(profile.rowScans, n * (n + 1) / 2 - 3);
        EXPECT_GT(profile.rowsStoppedInCache, profile.rowScans / 2);
    }
}

// A coarse matrix whose row 7 is a copy of row 50.
GeneratedMatrix copiedRowMatrix() {
    GeneratedMatrix copies = coarseMatrix(120, 8, 4.0f);
    for (int32_t k = 0; k < 120; ++k)
        copies.set(7, k, copies.at(50, k));
    copies.set(7, 7, 0.0f);
    copies.set(7, 50, 0.0f);
    return copies;
}

TEST(SortedMatrixJoinerTest, SearchesFindThePairOfTheirDefinitionAndKeepTheRowsConsistent) {
    const GeneratedMatrix copies = copiedRowMatrix();
    // Whole rows: the uniform matrix is large enough for scans to meet many dead entries and compact.
    const std::pair<const char*, GeneratedMatrix> cases[] = {
        {"long branches", longBranchMatrix(300, 3)},
        {"uniform", uniformRandomMatrix(400, 4)},
        {"distant taxa", distantTaxaMatrix(250, 5)},
        {"eight distances", coarseMatrix(200, 6, 8.0f)},
        {"identical taxa, four distances", copies},
        // Grouped, a row's pair can tie with an entry of a smaller distance in a later group.
        {"two distances", coarseMatrix(40, 280, 2.0f)},
        {"eight distances, 600 taxa", coarseMatrix(600, 6, 8.0f)}};
    for (bool groupFromStart : {false, true}) {
        int64_t compactions = 0;
        for (const auto& [name, matrix] : cases) {
            // Grouped, most rows are passed over at their first test, and only a larger matrix
            // has scans that compact: its rows and its tree are checked, as a check of every
            // search there would take minutes.
            const bool large = matrix.n > 400;
            if (large && !groupFromStart) continue;
            SCOPED_TRACE(std::string(name) + (groupFromStart ? ", grouped from the start" : ""));
            ProgressMeter progress;
            SortedSearchProfile profile;
            profile.checkRows = true;
            profile.checkSearch = !large;
            profile.groupFromStart = groupFromStart;
            auto tree = SortedMatrixJoiner(toReader(matrix, false), progress).computeTreeProfiled(profile);
            EXPECT_EQ(profile.rowFaults, 0);
            EXPECT_EQ(profile.searchFaults, 0);
            // The trees do not depend on when, or whether, the rows are grouped.
            EXPECT_EQ(newickOf(*tree), newickOf(*sortedTree(matrix)));
            compactions += profile.compactingScans;
            if (std::string(name) == "distant taxa" && !groupFromStart) {
                EXPECT_GE(profile.groupedAtJoin, 0);
            }
        }
        EXPECT_GT(compactions, 0);
    }
}

TEST(SortedMatrixJoinerTest, MirroringTheNewNodesChangesNoTree) {
    // The mirror never, from the first join (the batches alone), and from a later one (the
    // nodes made until then mirrored at once); when the update reads a mirrored distance from
    // a wrong cell, the tree or the row check shows it.
    const std::pair<const char*, GeneratedMatrix> cases[] = {{"uniform", uniformRandomMatrix(300, 11)},
                                                             {"noisy tree", treeLikeMatrix(300, 12, 0.3)},
                                                             {"eight distances", coarseMatrix(200, 13, 8.0f)},
                                                             {"identical taxa", copiedRowMatrix()}};
    for (const auto& [name, matrix] : cases) {
        std::string unmirrored;
        for (int64_t from : {std::numeric_limits<int64_t>::max(), int64_t{0}, int64_t{matrix.n / 3}}) {
            for (bool groupFromStart : {false, true}) {
                SCOPED_TRACE(std::string(name) + ", mirrored from join " + std::to_string(from) +
                             (groupFromStart ? ", grouped from the start" : ""));
                ProgressMeter progress;
                SortedSearchProfile profile;
                profile.checkRows = true;
                profile.checkSearch = true;
                profile.groupFromStart = groupFromStart;
                profile.mirrorFromJoin = from;
                const std::string tree = newickOf(
                    *SortedMatrixJoiner(toReader(matrix, false), progress).computeTreeProfiled(profile));
                EXPECT_EQ(profile.rowFaults, 0);
                EXPECT_EQ(profile.searchFaults, 0);
                EXPECT_EQ(profile.mirroredAtJoin, from < matrix.n ? from : -1);
                if (unmirrored.empty()) unmirrored = tree;
                EXPECT_EQ(tree, unmirrored);
            }
        }
    }
}

TEST(SortedMatrixJoinerTest, MirrorOnTheTeamChangesNoTree) {
    // Enough live rows for the batches and the updates to go on the team; ties included.
    GeneratedMatrix matrix = uniformRandomMatrix(1100, 14);
    for (int32_t i = 0; i < matrix.n; ++i)
        for (int32_t j = 0; j < i; ++j)
            matrix.set(i, j, std::round(matrix.at(i, j) * 64.0f) / 64.0f);
    std::string unmirrored;
    for (int64_t from : {std::numeric_limits<int64_t>::max(), int64_t{0}, int64_t{300}, int64_t{-1}}) {
        SCOPED_TRACE("mirrored from join " + std::to_string(from));
        ProgressMeter progress;
        SortedSearchProfile profile;
        profile.mirrorFromJoin = from;
        const std::string tree =
            newickOf(*SortedMatrixJoiner(toReader(matrix, false), progress, JoinOptions{false, 4})
                          .computeTreeProfiled(profile));
        if (unmirrored.empty()) unmirrored = tree;
        EXPECT_EQ(tree, unmirrored);
        // Left to itself, the joiner mirrors a uniform matrix's nodes.
        if (from == -1) {
            EXPECT_GE(profile.mirroredAtJoin, 0);
        }
    }
}

bool sortedByDistance(const std::vector<SortedEntry>& entries) {
    for (size_t i = 1; i < entries.size(); ++i)
        if (entries[i].distance < entries[i - 1].distance) return false;
    return true;
}

TEST(DistanceSortTest, SortsAnyFloatsAndKeepsEveryEntry) {
    for (int32_t count : {0, 1, 2, 17, 256, 257, 5000}) {
        SCOPED_TRACE("count = " + std::to_string(count));
        std::vector<SortedEntry> entries(count);
        uint64_t state = 12345;
        for (int32_t i = 0; i < count; ++i) {
            state = state * 6364136223846793005ULL + 1442695040888963407ULL;
            float value = static_cast<float>(static_cast<int64_t>(state >> 40) - (1 << 23)) / 1024.0f;
            if (i % 7 == 0) value = 0.25f; // repeated values
            if (i % 11 == 0) value = -0.0f;
            entries[i] = {i, value};
        }
        if (count > 3) entries[3].distance = std::numeric_limits<float>::infinity();
        std::vector<SortedEntry> buffer(count);
        sortByDistance(entries.data(), count, buffer.data());
        EXPECT_TRUE(sortedByDistance(entries));
        std::vector<char> seen(count, 0);
        for (const auto& entry : entries)
            seen[entry.id] = 1;
        EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), count);
    }
}

TEST(DistanceSortTest, NaNDoesNotBreakTheOrderOfTheRest) {
    for (int32_t count : {10, 1000}) {
        std::vector<SortedEntry> entries(count);
        for (int32_t i = 0; i < count; ++i)
            entries[i] = {i, static_cast<float>((i * 37) % count)};
        entries[count / 2].distance = std::numeric_limits<float>::quiet_NaN();
        std::vector<SortedEntry> buffer(count);
        sortByDistance(entries.data(), count, buffer.data());
        std::vector<SortedEntry> finite;
        for (const auto& entry : entries)
            if (!std::isnan(entry.distance)) finite.push_back(entry);
        EXPECT_EQ(static_cast<int32_t>(finite.size()), count - 1);
        EXPECT_TRUE(sortedByDistance(finite));
    }
}

TEST(DistanceSortTest, SortsTheSmallestEntriesToTheFront) {
    const int32_t count = 6000;
    std::vector<SortedEntry> original(count);
    uint64_t state = 99;
    for (int32_t i = 0; i < count; ++i) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        // Few distinct values, so that many equal distances meet the cut.
        original[i] = {i, static_cast<float>((state >> 33) % 700) / 8.0f};
    }
    for (int32_t begin : {0, 100}) {
        for (int32_t want : {1, 5, 64, 1000, 1500, 5000}) {
            SCOPED_TRACE("begin = " + std::to_string(begin) + ", want = " + std::to_string(want));
            std::vector<SortedEntry> entries = original;
            std::vector<SortedEntry> buffer(count);
            const int32_t front = sortSmallest(entries.data(), begin, count, want, buffer.data());
            ASSERT_GE(front, begin + std::min(want, count - begin));
            ASSERT_LE(front, count);
            for (int32_t i = 0; i < begin; ++i)
                ASSERT_EQ(entries[i].id, original[i].id);
            EXPECT_TRUE(
                sortedByDistance(std::vector<SortedEntry>(entries.begin() + begin, entries.begin() + front)));
            for (int32_t i = front; i < count; ++i)
                ASSERT_GE(entries[i].distance, entries[front - 1].distance);
            std::vector<char> seen(count, 0);
            for (const auto& entry : entries)
                seen[entry.id] = 1;
            EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), count);
        }
    }
}

TEST(DistanceSortTest, SelectsTheSmallestEntriesAsAStableSortWould) {
    // Few distinct values, so that the cut falls among equal distances: which of them are kept,
    // and their order, must be those of a stable sort.
    for (int32_t count : {50, 300, 6000}) {
        std::vector<SortedEntry> original(count);
        uint64_t state = 7 + count;
        for (int32_t i = 0; i < count; ++i) {
            state = state * 6364136223846793005ULL + 1442695040888963407ULL;
            original[i] = {i, static_cast<float>((state >> 33) % 40) / 8.0f};
        }
        std::vector<SortedEntry> expected = original;
        std::stable_sort(expected.begin(), expected.end(),
                         [](const SortedEntry& a, const SortedEntry& b) { return a.distance < b.distance; });
        for (int32_t want : {1, 7, count / 10, count / 3, count - 1}) {
            SCOPED_TRACE("count = " + std::to_string(count) + ", want = " + std::to_string(want));
            std::vector<SortedEntry> entries = original;
            std::vector<SortedEntry> buffer(count);
            selectSmallestInOrder(entries.data(), count, want, buffer.data());
            for (int32_t i = 0; i < want; ++i)
                ASSERT_EQ(entries[i].id, expected[i].id) << "at " << i;
        }
    }
}

} // namespace
