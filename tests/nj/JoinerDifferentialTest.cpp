// The sorted-search joiners against the naive reference on many generated matrices: the same
// unrooted tree with the same lengths, with and without the no-negative-length rule.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "nj/NaiveJoiner.hpp"
#include "nj/PartialSortedJoiner.hpp"
#include "nj/SortedMatrixJoiner.hpp"
#include "tests/support/MatrixGenerators.hpp"
#include "tests/support/TreeCompare.hpp"

namespace {

struct DifferentialCase {
    std::string name;
    GeneratedMatrix matrix;
    // Groups of identical taxa: their labels may be exchanged between the two trees.
    std::vector<std::vector<int32_t>> identicalGroups;
    // Relative tolerance of the lengths: large distances make the single-precision row sums of
    // the two variants, which add in different orders, drift further apart.
    double tolerance = 1e-4;
};

std::unique_ptr<JoinTree> naiveTree(const GeneratedMatrix& matrix, const JoinOptions& options) {
    ProgressMeter progress;
    return NaiveJoiner(toReader(matrix, false), progress, options).computeTree();
}

std::unique_ptr<JoinTree> sortedTree(const GeneratedMatrix& matrix, const JoinOptions& options) {
    ProgressMeter progress;
    return SortedMatrixJoiner(toReader(matrix, false), progress, options).computeTree();
}

std::unique_ptr<JoinTree> partialTree(const GeneratedMatrix& matrix, int32_t columns,
                                      const JoinOptions& options) {
    ProgressMeter progress;
    return PartialSortedJoiner(toReader(matrix, true), columns, progress, options).computeTree();
}

// Identical taxa are interchangeable: which copy a join takes is a tie, resolved differently by
// the variants. The trees agree when some exchange of labels inside the groups makes them equal.
testing::AssertionResult sameTreeUpToIdenticalTaxa(const JoinTree& expectedTree, const JoinTree& actualTree,
                                                   const std::vector<std::vector<int32_t>>& groups,
                                                   double tolerance) {
    const JoinTree& expected = expectedTree;
    const JoinTree& actual = actualTree;
    testing::AssertionResult first = sameUnrootedTree(expected, actual, tolerance);
    if (first || groups.empty()) return first;
    std::vector<std::vector<int32_t>> order = groups;
    for (auto& group : order)
        std::sort(group.begin(), group.end());
    JoinTree relabelled = actual;
    std::function<bool(size_t)> tryGroups = [&](size_t g) -> bool {
        if (g == order.size()) {
            for (size_t h = 0; h < order.size(); ++h)
                for (size_t m = 0; m < order[h].size(); ++m)
                    relabelled.names[groups[h][m]] = actual.names[order[h][m]];
            return static_cast<bool>(sameUnrootedTree(expected, relabelled, tolerance));
        }
        do {
            if (tryGroups(g + 1)) return true;
        } while (std::next_permutation(order[g].begin(), order[g].end()));
        return false;
    };
    if (tryGroups(0)) return testing::AssertionSuccess();
    return first;
}

// With four nodes left, joining either pair of a complementary couple is the same criterion value,
// so the last two joins are a tie. Without clamping both orders give the same lengths; with it the
// five edges of that last quartet can come out differently. This blanks them for the comparison.
JoinTree withoutLastQuartet(const JoinTree& tree) {
    JoinTree copy = tree;
    for (int32_t k = std::max(0, copy.internalCount - 2); k < copy.internalCount; ++k) {
        copy.branchLength[copy.leftChild[k]] = 0.0;
        copy.branchLength[copy.rightChild[k]] = 0.0;
    }
    copy.rootEdgeLength = 0.0;
    return copy;
}

// Copies taxon `source` over taxon `copy`: the two rows (and columns) become identical.
void makeIdentical(GeneratedMatrix& matrix, int32_t source, int32_t copy) {
    for (int32_t k = 0; k < matrix.n; ++k)
        if (k != copy) matrix.set(copy, k, matrix.at(source, k));
    matrix.set(source, copy, 0.0f);
}

std::vector<DifferentialCase> differentialCases() {
    std::vector<DifferentialCase> cases;
    auto add = [&](std::string name, GeneratedMatrix matrix, std::vector<std::vector<int32_t>> groups = {},
                   double tolerance = 1e-4) {
        cases.push_back({std::move(name), std::move(matrix), std::move(groups), tolerance});
    };
    for (int32_t n : {3, 4, 6, 11, 25, 60, 140, 260}) {
        for (uint64_t seed = 1; seed <= (n < 200 ? 3u : 1u); ++seed) {
            const std::string size = " n=" + std::to_string(n) + " seed=" + std::to_string(seed);
            add("tree-like, 5% noise" + size, treeLikeMatrix(n, seed, 0.05));
            add("tree-like, 40% noise" + size, treeLikeMatrix(n, 100 + seed, 0.4));
            add("uniform random" + size, uniformRandomMatrix(n, 200 + seed));
        }
    }
    for (int32_t n : {40, 150, 300, 600}) {
        for (uint64_t seed = 1; seed <= (n < 600 ? 2u : 1u); ++seed) {
            // Long pendant edges on a fifth of the taxa: the right partner of a row then often
            // stands far down its sorted row, past the part a first sort puts in order.
            GeneratedMatrix longBranches = treeLikeMatrix(n, 600 + seed, 0.02);
            std::mt19937_64 random(seed);
            std::vector<float> extra(n, 0.0f);
            for (auto& length : extra)
                if (random() % 5 == 0) length = static_cast<float>(2 + random() % 1000 / 50.0);
            for (int32_t i = 0; i < n; ++i)
                for (int32_t j = 0; j < i; ++j)
                    longBranches.set(i, j, longBranches.at(i, j) + extra[i] + extra[j]);
            add("long branches n=" + std::to_string(n) + " seed=" + std::to_string(seed),
                std::move(longBranches), {}, 2e-3);
        }
    }
    for (int32_t n : {8, 30, 90}) {
        for (uint64_t seed = 1; seed <= 3; ++seed) {
            const std::string size = " n=" + std::to_string(n) + " seed=" + std::to_string(seed);
            // Zero distances between taxa whose rows differ elsewhere.
            GeneratedMatrix zeros = treeLikeMatrix(n, 300 + seed, 0.2);
            std::mt19937_64 random(seed);
            for (int32_t pair = 0; pair < n / 3; ++pair) {
                int32_t a = static_cast<int32_t>(random() % n);
                int32_t b = static_cast<int32_t>(random() % n);
                if (a != b) zeros.set(a, b, 0.0f);
            }
            add("many zero distances" + size, std::move(zeros));

            // Pairs and a triple of identical taxa, scattered over the rows.
            GeneratedMatrix copies = treeLikeMatrix(n, 400 + seed, 0.1);
            std::vector<std::vector<int32_t>> groups = {{1, n - 1}, {n / 2, 0, 3}, {n / 3 + 1, 2}};
            for (const auto& group : groups)
                for (size_t m = 1; m < group.size(); ++m)
                    makeIdentical(copies, group[0], group[m]);
            add("identical taxa" + size, std::move(copies), groups);

            GeneratedMatrix uniformCopies = uniformRandomMatrix(n, 500 + seed);
            std::vector<std::vector<int32_t>> uniformGroups = {{n - 2, 1}, {4, n - 1}};
            for (const auto& group : uniformGroups)
                makeIdentical(uniformCopies, group[0], group[1]);
            add("uniform with identical taxa" + size, std::move(uniformCopies), uniformGroups);
        }
    }
    return cases;
}

testing::AssertionResult sameAsNaive(const DifferentialCase& c, const JoinTree& expected,
                                     const JoinTree& actual, bool noNegative) {
    auto same = sameTreeUpToIdenticalTaxa(expected, actual, c.identicalGroups, c.tolerance);
    if (!same && noNegative)
        same = sameTreeUpToIdenticalTaxa(withoutLastQuartet(expected), withoutLastQuartet(actual),
                                         c.identicalGroups, c.tolerance);
    return same;
}

TEST(JoinerDifferentialTest, SortedMatchesNaive) {
    for (bool noNegative : {false, true}) {
        const JoinOptions options{noNegative};
        for (const auto& c : differentialCases()) {
            SCOPED_TRACE(c.name + (noNegative ? ", no negative lengths" : ""));
            EXPECT_TRUE(
                sameAsNaive(c, *naiveTree(c.matrix, options), *sortedTree(c.matrix, options), noNegative));
        }
    }
}

TEST(JoinerDifferentialTest, PartialMatchesNaive) {
    for (bool noNegative : {false, true}) {
        const JoinOptions options{noNegative};
        for (const auto& c : differentialCases()) {
            if (c.matrix.n > 300) continue;
            const auto expected = naiveTree(c.matrix, options);
            // One kept entry makes most scans direct, n^2 per join: only on the smaller matrices.
            std::vector<int32_t> columnCounts = {c.matrix.n / 20 + 1, c.matrix.n / 4 + 1, c.matrix.n};
            if (c.matrix.n <= 150) columnCounts.push_back(1);
            for (int32_t columns : columnCounts) {
                SCOPED_TRACE(c.name + ", columns=" + std::to_string(columns) +
                             (noNegative ? ", no negative lengths" : ""));
                EXPECT_TRUE(sameAsNaive(c, *expected, *partialTree(c.matrix, columns, options), noNegative));
            }
        }
    }
}

TEST(JoinerDifferentialTest, PartialMatchesNaiveForEveryColumnCount) {
    std::vector<DifferentialCase> cases;
    for (int32_t n : {4, 9, 16}) {
        cases.push_back({"tree-like n=" + std::to_string(n), treeLikeMatrix(n, 800 + n, 0.1), {}});
        cases.push_back({"uniform n=" + std::to_string(n), uniformRandomMatrix(n, 900 + n), {}});
        GeneratedMatrix copies = treeLikeMatrix(n, 1000 + n, 0.1);
        makeIdentical(copies, 1, n - 1);
        makeIdentical(copies, 2, 0);
        makeIdentical(copies, 2, n / 2);
        cases.push_back(
            {"identical taxa n=" + std::to_string(n), std::move(copies), {{1, n - 1}, {2, 0, n / 2}}});
    }
    for (bool noNegative : {false, true}) {
        const JoinOptions options{noNegative};
        for (const auto& c : cases) {
            const auto expected = naiveTree(c.matrix, options);
            for (int32_t columns = 1; columns <= c.matrix.n; ++columns) {
                SCOPED_TRACE(c.name + ", columns=" + std::to_string(columns) +
                             (noNegative ? ", no negative lengths" : ""));
                EXPECT_TRUE(sameAsNaive(c, *expected, *partialTree(c.matrix, columns, options), noNegative));
            }
        }
    }
}

} // namespace
