/*
 * Checks how a tree is built from recorded joins, written as a Newick line and scored against
 * replicate trees. Small trees are made by hand through makeTree, so their node ids, support slots
 * and text can be worked out on paper; larger random ones are seeded, so a failure can be
 * repeated. The support tests run the comparisons first and then read supportCount, where slot k
 * belongs to node leafCount + k, or the percents in the written line. Expected values are worked
 * by hand, taken from a slower reference count, or reached by splitting the same work differently.
 */
#include "tree/JoinTree.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "tests/support/ExpectFailure.hpp"
#include "tests/support/TreeCompare.hpp"

namespace {

// One recordJoin call as data. Ids below the leaf count are leaves; the k-th join of a list, from
// 0, creates node leafCount + k, so a later join can name it.
struct Join {
    int32_t a;
    int32_t b;
    double lengthA;
    double lengthB;
};

// The order of joins fixes the node ids, and a join may name only leaves and nodes made before it:
// countMatches relies on children having smaller ids than their parent.
JoinTree makeTree(std::vector<std::string> names, const std::vector<Join>& joins, int32_t left, int32_t right,
                  double distance) {
    JoinTree tree(static_cast<int32_t>(names.size()), &names);
    for (const Join& j : joins)
        tree.recordJoin(j.a, j.b, j.lengthA, j.lengthB);
    // setRoot leaves parent alone, so both root nodes keep -1 there, which is how countMatches
    // finds where to start its walks.
    tree.setRoot(left, right, distance);
    return tree;
}

// The four-leaf tree ((A,B),(C,D)) with both root nodes internal.
JoinTree fourLeaves() {
    return makeTree({"A", "B", "C", "D"}, {{0, 1, 0.1, 0.2}, {2, 3, 0.3, 0.4}}, 4, 5, 0.05);
}

TEST(JoinTreeTest, ConstructionCopiesNamesAndClearsTables) {
    // One name more than there are leaves: the constructor must stop after the third.
    const std::vector<std::string> names{"x", "y", "z", "unused"};
    JoinTree tree(3, &names);
    EXPECT_EQ(tree.nameCount, 3);
    EXPECT_EQ(tree.names, (std::vector<std::string>{"x", "y", "z"}));
    // parent has two slots per leaf, since leaves and internal nodes share it, while supportCount
    // has one per leaf.
    EXPECT_EQ(tree.parent, std::vector<int32_t>(6, -1));
    EXPECT_EQ(tree.supportCount, std::vector<int32_t>(3, 0));
    EXPECT_EQ(tree.internalCount, 0);
    EXPECT_EQ(tree.replicateCount, 0);

    JoinTree later(2, nullptr);
    EXPECT_EQ(later.nameCount, 0);
    later.appendName("p");
    later.appendName("q");
    EXPECT_EQ(later.names, (std::vector<std::string>{"p", "q"}));
    EXPECT_EQ(later.nameCount, 2);
}

TEST(JoinTreeTest, RecordJoinLinksTheNextNode) {
    JoinTree tree = fourLeaves();
    EXPECT_EQ(tree.internalCount, 2);
    EXPECT_EQ(tree.parent[0], 4);
    EXPECT_EQ(tree.parent[3], 5);
    EXPECT_EQ(tree.parent[4], -1);
    EXPECT_EQ(tree.leftChild[1], 2);
    EXPECT_EQ(tree.rightChild[1], 3);
    EXPECT_DOUBLE_EQ(tree.branchLength[2], 0.3);
}

struct NewickCase {
    const char* name;
    JoinTree tree;
    const char* line;
};

TEST(JoinTreeTest, WritesNewickLines) {
    // With two internal root nodes the left one is written as a group carrying the root edge, and
    // the right one's children go straight into the top level. If just one is internal, its
    // children take that place and the leaf carries the edge.
    const NewickCase cases[] = {
        {"both root nodes internal", fourLeaves(), "(('A':0.1,'B':0.2):0.05,'C':0.3,'D':0.4);\n"},
        {"left internal, right leaf", makeTree({"A", "B", "C"}, {{0, 1, 0.1, 0.2}}, 3, 2, 0.35),
         "('A':0.1,'B':0.2,'C':0.35);\n"},
        {"left leaf, right internal", makeTree({"A", "B", "C"}, {{1, 2, 0.1, 0.2}}, 0, 3, 0.35),
         "('A':0.35,'B':0.1,'C':0.2);\n"},
        {"two leaves share the distance", makeTree({"A", "B"}, {}, 0, 1, 0.5), "('A':0.25,'B':0.25);\n"},
        {"nested, left before right",
         makeTree({"A", "B", "C", "D", "E"}, {{3, 4, 1, 2}, {0, 5, 3, 4}, {1, 2, 5, 6}}, 6, 7, 0.5),
         "(('A':3,('D':1,'E':2):4):0.5,'B':5,'C':6);\n"},
        {"lengths in %.5g, zero and negative",
         makeTree({"A", "B", "C", "D"}, {{0, 1, 0.0, -0.25}, {4, 2, 1234567.0, 1.0 / 3.0}}, 5, 3, 100000.0),
         "(('A':0,'B':-0.25):1.2346e+06,'C':0.33333,'D':1e+05);\n"},
        {"tiny lengths", makeTree({"A", "B", "C"}, {{0, 1, 0.000012345678, -1e-10}}, 3, 2, 0.1),
         "('A':1.2346e-05,'B':-1e-10,'C':0.1);\n"},
        {"quotes in names doubled, the rest verbatim",
         makeTree({"seq1 5' UTR", "a,b", "''"}, {{0, 1, 1, 2}}, 3, 2, 3.0),
         "('seq1 5'' UTR':1,'a,b':2,'''''':3);\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(newickOf(c.tree), c.line);
    }
}

TEST(JoinTreeTest, SupportValuesAreWholePercentsRoundedDown) {
    // The percent is 100 * count / replicates in integers: 2 of 3 gives 200 / 3 = 66, and 7 of
    // 1000 gives 0. With 0 replicates no value is written.
    struct Row {
        int32_t count;
        int32_t replicates;
        const char* line;
    };
    const Row rows[] = {
        // Once 28, 56 and 57: the quotient was taken in floating point before the product.
        {29, 100, "(('A':0.1,'B':0.2)29:0.05,'C':0.3,'D':0.4)29;\n"},
        {57, 100, "(('A':0.1,'B':0.2)57:0.05,'C':0.3,'D':0.4)57;\n"},
        {58, 100, "(('A':0.1,'B':0.2)58:0.05,'C':0.3,'D':0.4)58;\n"},
        {7, 1000, "(('A':0.1,'B':0.2)0:0.05,'C':0.3,'D':0.4)0;\n"},
        {100, 100, "(('A':0.1,'B':0.2)100:0.05,'C':0.3,'D':0.4)100;\n"},
        {0, 100, "(('A':0.1,'B':0.2)0:0.05,'C':0.3,'D':0.4)0;\n"},
        {2, 3, "(('A':0.1,'B':0.2)66:0.05,'C':0.3,'D':0.4)66;\n"},
        {5, 0, "(('A':0.1,'B':0.2):0.05,'C':0.3,'D':0.4);\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.count);
        JoinTree tree = fourLeaves();
        // Slots 0 and 1 are nodes 4 and 5. Node 4's value follows its own group; node 5 is the
        // right root node, so its value follows the closing parenthesis of the whole line.
        tree.supportCount[0] = tree.supportCount[1] = row.count;
        tree.replicateCount = row.replicates;
        EXPECT_EQ(newickOf(tree), row.line);
    }
}

TEST(JoinTreeTest, SupportOnInnerNodesButNotAfterALeafRoot) {
    JoinTree tree = makeTree({"A", "B", "C", "D"}, {{0, 1, 1, 1}, {4, 2, 1, 1}}, 5, 3, 0.5);
    // Node 5 is the left root node and its partner is a leaf, so its children are written without
    // a group and its 3 of 10 appears nowhere. Node 4 shows 70.
    tree.supportCount = {7, 3, 0, 0};
    tree.replicateCount = 10;
    EXPECT_EQ(newickOf(tree), "(('A':1,'B':1)70:1,'C':1,'D':0.5);\n");
}

// A caterpillar: every join adds one leaf to the last node, so the tree is as deep as it is wide.
JoinTree caterpillar(int32_t n) {
    JoinTree tree(n, nullptr);
    for (int32_t i = 0; i < n; ++i)
        tree.appendName(std::string("t").append(std::to_string(i)));
    tree.recordJoin(0, 1, 0.5, 0.5);
    // Step i joins the previous node, n + i - 2, with leaf i and creates n + i - 1. For n = 5 this
    // gives 6 = {5, 2} and 7 = {6, 3}.
    for (int32_t i = 2; i < n - 1; ++i)
        tree.recordJoin(n + i - 2, i, 0.25, 1.0);
    // The n - 2 joins end at node 2n - 3, which pairs with the one leaf left over. This needs n >=
    // 3.
    tree.setRoot(2 * n - 3, n - 1, 0.125);
    return tree;
}

TEST(JoinTreeTest, WritesAndComparesVeryDeepTreesWithoutRecursion) {
    const int32_t n = 200000;
    JoinTree tree = caterpillar(n);
    const std::string line = newickOf(tree);
    // Every internal node but the left root node opens a group, and so does the top level.
    EXPECT_EQ(line.compare(0, n - 2, std::string(n - 2, '(')), 0);
    const std::string innermost = "'t0':0.5,'t1':0.5):0.25,'t2':1):0.25,";
    EXPECT_EQ(line.substr(n - 2, innermost.size()), innermost);
    EXPECT_TRUE(line.ends_with(":0.25,'t199998':1,'t199999':0.125);\n")) << line.substr(line.size() - 60);

    JoinTree copy = caterpillar(n);
    tree.compareWith(copy);
    EXPECT_EQ(tree.supportCount[0], 1);
    // Slot n - 3 is the left root node with n - 1 leaves, the largest cluster that is still
    // compared; one of n leaves would be skipped.
    EXPECT_EQ(tree.supportCount[n - 3], 1);
    EXPECT_TRUE(sameUnrootedTree(tree, copy));
}

TEST(JoinTreeTest, CompareWithIdenticalReplicateCountsEveryInternalNode) {
    auto tree = randomJoinTree(50, 7);
    auto replicate = perturbedCopy(*tree, 0, 1);
    tree->compareWith(*replicate);
    tree->compareWith(*replicate);
    EXPECT_EQ(tree->replicateCount, 2);
    // 50 leaves take 48 joins, so slots 48 and 49 belong to no node and must stay 0.
    for (int32_t k = 0; k < 48; ++k)
        EXPECT_EQ(tree->supportCount[k], 2) << "node " << 50 + k;
    EXPECT_EQ(tree->supportCount[48], 0);
    EXPECT_EQ(tree->supportCount[49], 0);
}

TEST(JoinTreeTest, CompareWithMatchesSwappedChildren) {
    JoinTree tree =
        makeTree({"A", "B", "C", "D", "E"}, {{0, 1, 1, 1}, {5, 2, 1, 1}, {3, 4, 1, 1}}, 6, 7, 1.0f);
    // The same clusters AB, ABC and DE, with the children of each join and the root pair reversed.
    // Clusters are leaf sets, so the order must not matter.
    JoinTree swapped =
        makeTree({"A", "B", "C", "D", "E"}, {{1, 0, 1, 1}, {2, 5, 1, 1}, {4, 3, 1, 1}}, 7, 6, 1.0f);
    tree.compareWith(swapped);
    EXPECT_EQ(tree.supportCount, (std::vector<int32_t>{1, 1, 1, 0, 0}));
}

TEST(JoinTreeTest, ComplementOfAClusterIsNoMatchAndSevenOfTenShowSeventy) {
    // Both trees have the splits AB|CDE and ABC|DE, but the second has DE and CDE as clusters
    // where the first has ABC: {A,B,C} stands there only on the other side of the last edge.
    const std::vector<std::string> names{"A", "B", "C", "D", "E"};
    JoinTree tree = makeTree(names, {{0, 1, 1, 1}, {5, 2, 1, 1}, {3, 4, 1, 1}}, 6, 7, 1.0f);
    JoinTree rerooted = makeTree(names, {{0, 1, 1, 1}, {3, 4, 1, 1}, {6, 2, 1, 1}}, 5, 7, 1.0f);
    ASSERT_TRUE(sameUnrootedTree(newickOf(tree), newickOf(rerooted)));
    tree.compareWith(rerooted);
    // The walk over rerooted numbers A, B, D, E, C as 0 to 4, so A, B, C span five numbers for a
    // cluster of three and cannot match.
    EXPECT_EQ(tree.supportCount, (std::vector<int32_t>{1, 0, 1, 0, 0}));

    JoinTree same = makeTree(names, {{0, 1, 1, 1}, {5, 2, 1, 1}, {3, 4, 1, 1}}, 6, 7, 1.0f);
    for (int i = 0; i < 7; ++i)
        tree.compareWith(same);
    tree.compareWith(rerooted);
    tree.compareWith(rerooted);
    // The first comparison, seven with same and two more with rerooted make 10. ABC is found in
    // the seven alone, hence 70, while AB and DE are found in all ten.
    EXPECT_EQ(tree.replicateCount, 10);
    EXPECT_EQ(newickOf(tree), "((('A':1,'B':1)100:1,'C':1)70:1,'D':1,'E':1)100;\n");
}

// Without internal nodes there is nothing to count, but the replicate still adds to the divisor.
TEST(JoinTreeTest, CompareWithTwoLeavesOnlyCountsTheReplicate) {
    JoinTree tree = makeTree({"A", "B"}, {}, 0, 1, 0.5);
    JoinTree other = makeTree({"A", "B"}, {}, 1, 0, 0.5);
    tree.compareWith(other);
    EXPECT_EQ(tree.replicateCount, 1);
    EXPECT_EQ(tree.supportCount, (std::vector<int32_t>{0, 0}));
}

TEST(JoinTreeTest, CompareWithAgreesWithGrowingClustersBySize) {
    for (uint64_t seed = 1; seed <= 300; ++seed) {
        // Sizes run from 3, the smallest that countMatches works on, to 42.
        const auto n = static_cast<int32_t>(3 + seed % 40);
        auto tree = randomJoinTree(n, seed);
        // Counts are compared slot by slot below, so the reference must keep the node ids of tree.
        auto reference = perturbedCopy(*tree, 0, seed);
        // Few moves keep most clusters; many moves leave few.
        for (int32_t moves : {0, 1, 3, n}) {
            auto replicate = perturbedCopy(*tree, moves, seed * 31 + static_cast<uint64_t>(moves));
            tree->compareWith(*replicate);
            compareByGrowingClusters(*reference, *replicate);
        }
        auto unrelated = randomJoinTree(n, seed + 1000);
        tree->compareWith(*unrelated);
        compareByGrowingClusters(*reference, *unrelated);
        ASSERT_EQ(tree->supportCount, reference->supportCount) << "seed " << seed;
        ASSERT_EQ(tree->replicateCount, reference->replicateCount);
    }
}

TEST(JoinTreeTest, CompareWithOtherLeafCountFails) {
    JoinTree tree = fourLeaves();
    // A leaf count of 3 makes id 3 an internal node here but a leaf in the other tree, so ids of
    // the two cannot be mixed.
    JoinTree small = makeTree({"A", "B", "C"}, {{0, 1, 0.1, 0.2}}, 3, 2, 0.35);
    expectFailure([&] { tree.compareWith(small); }, "Cannot compare trees with different sizes\n");
}

} // namespace

namespace {
TEST(JoinTreeTest, CountsSummedOverAnySplitEqualComparingOneByOne) {
    auto tree = randomJoinTree(30, 3);
    auto whole = perturbedCopy(*tree, 0, 1);
    std::vector<std::unique_ptr<JoinTree>> replicates;
    for (uint64_t r = 0; r < 6; ++r)
        replicates.push_back(perturbedCopy(*tree, static_cast<int32_t>(r), 100 + r));
    for (const auto& replicate : replicates)
        whole->compareWith(*replicate);

    // Replicates dealt to two workers by index, each counting on its own, summed afterwards.
    auto split = perturbedCopy(*tree, 0, 1);
    // Slots are indexed like supportCount, so each worker's table needs one per leaf.
    std::vector<int32_t> even(30, 0), odd(30, 0);
    for (size_t r = 0; r < replicates.size(); ++r)
        split->countMatches(*replicates[r], r % 2 == 0 ? even : odd);
    // countMatches writes into the given table alone; the tree changes first in addSupport.
    EXPECT_EQ(split->replicateCount, 0);
    EXPECT_EQ(split->supportCount, std::vector<int32_t>(30, 0));
    // Six replicates dealt by index give three to each table. Adding odd before even shows that
    // the order of summing does not matter.
    split->addSupport(odd, 3);
    split->addSupport(even, 3);
    EXPECT_EQ(split->supportCount, whole->supportCount);
    EXPECT_EQ(split->replicateCount, 6);
    EXPECT_EQ(newickOf(*split), newickOf(*whole));
}
} // namespace
