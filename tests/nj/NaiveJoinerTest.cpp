#include "nj/NaiveJoiner.hpp"

#include <gtest/gtest.h>

#include <iostream>
#include <sstream>

#include "tests/support/MatrixGenerators.hpp"
#include "tests/support/TreeCompare.hpp"

namespace {

using Rows = std::vector<std::vector<float>>;

// Keeps the progress display out of the test output and lets a test read it.
class ErrorCapture {
  public:
    ErrorCapture()
        : old(std::cerr.rdbuf(text.rdbuf())), oldFlags(std::cerr.flags()),
          oldPrecision(std::cerr.precision()) {}
    ~ErrorCapture() {
        std::cerr.rdbuf(old);
        std::cerr.flags(oldFlags);
        std::cerr.precision(oldPrecision);
    }
    std::string str() const { return text.str(); }

  private:
    std::ostringstream text;
    std::streambuf* old;
    std::ios::fmtflags oldFlags;
    std::streamsize oldPrecision;
};

std::unique_ptr<PhylipMatrixReader> wrap(const Rows& cells) {
    auto names = std::make_shared<NameList>();
    std::vector<MatrixRow> rows;
    for (size_t i = 0; i < cells.size(); ++i) {
        names->push_back(std::string(1, static_cast<char>('A' + i)));
        rows.push_back(std::make_unique<float[]>(cells.size()));
        for (size_t j = 0; j < cells.size(); ++j)
            rows.back()[j] = cells[i][j];
    }
    return std::make_unique<PhylipMatrixReader>(false, names, std::move(rows));
}

std::unique_ptr<JoinTree> buildTree(std::unique_ptr<PhylipMatrixReader> matrix, bool noNegativeLength,
                                    std::string* progressText = nullptr) {
    ErrorCapture capture;
    ProgressMeter progress;
    NaiveJoiner joiner(std::move(matrix), progress, JoinOptions{noNegativeLength});
    auto tree = joiner.computeTree();
    if (progressText) *progressText = capture.str();
    return tree;
}

struct HandCase {
    const char* name;
    Rows cells;
    const char* plain;            // written tree without noNegativeLength
    const char* noNegativeLength; // and with it
};

// Dyadic distances keep every float step exact, so ties are real ties and the lengths can be
// checked by hand.
TEST(NaiveJoinerTest, BuildsHandCheckedTrees) {
    const HandCase cases[] = {
        {"two taxa: half the distance each",
         {{0, 0.5}, {0.5, 0}},
         "('A':0.25,'B':0.25);\n",
         "('A':0.25,'B':0.25);\n"},
        // Row sums 0.7, 0.8, 0.9; every pair ties for three taxa, so (A, B) is joined:
        // li = (0.7 - 0.8) / 2 + 0.15, and C's new distance (0.5 + 0.4 - 0.3) / 2 = 0.3 is C's
        // whole edge (it was once written halved, as 0.15).
        {"three taxa",
         {{0, 0.3, 0.4}, {0.3, 0, 0.5}, {0.4, 0.5, 0}},
         "('A':0.1,'B':0.2,'C':0.3);\n",
         "('A':0.1,'B':0.2,'C':0.3);\n"},
        // All criteria tie at every step: the first pair in row-major order wins each time,
        // (A, B) and then (AB, C); the new node keeps the lower row.
        {"ties",
         {{0, 1, 1, 1}, {1, 0, 1, 1}, {1, 1, 0, 1}, {1, 1, 1, 0}},
         "(('A':0.5,'B':0.5):0,'C':0.5,'D':0.5);\n",
         "(('A':0.5,'B':0.5):0,'C':0.5,'D':0.5);\n"},
        // li = -0.1, lj = 0.5: the negative part moves to the other side.
        {"li negative",
         {{0, 0.4, 0.2}, {0.4, 0, 0.8}, {0.2, 0.8, 0}},
         "('A':-0.1,'B':0.5,'C':0.3);\n",
         "('A':0,'B':0.4,'C':0.3);\n"},
        // li = 0.25, lj = -0.5: li goes below 0 as well and is raised to 0.
        {"lj negative, sum negative",
         {{0, -0.25, 1}, {-0.25, 0, 0.25}, {1, 0.25, 0}},
         "('A':0.25,'B':-0.5,'C':0.75);\n",
         "('A':0,'B':0,'C':0.75);\n"},
        // li = 0.75, lj = -0.25: li keeps the rest.
        {"lj negative, sum positive",
         {{0, 0.5, 1.25}, {0.5, 0, 0.25}, {1.25, 0.25, 0}},
         "('A':0.75,'B':-0.25,'C':0.5);\n",
         "('A':0.5,'B':0,'C':0.5);\n"},
        // C's new distance (0.25 + 0.25 - 1) / 2 = -0.25 becomes 0 at the top.
        {"negative new distance",
         {{0, 1, 0.25}, {1, 0, 0.25}, {0.25, 0.25, 0}},
         "('A':0.5,'B':0.5,'C':-0.25);\n",
         "('A':0.5,'B':0.5,'C':0);\n"},
        // (A, B) ties with (C, D) and comes first; C's new distance is -0.25. Stored as 0 and
        // counted as 0, the row sums are AB 2.125, C 1.25, D 3.375, all pairs tie and (AB, C) is
        // joined with li = 0.4375 and lj = -0.4375, both 0 after the rule. Counted as -0.25 in
        // the sums, (AB, D) would win instead.
        {"negative new distance counts as 0 in the sums",
         {{0, 1.75, 1, 3}, {1.75, 0, 0.25, 3}, {1, 0.25, 0, 1.25}, {3, 3, 1.25, 0}},
         "(('A':1.0625,'B':0.6875):0.3125,'C':-0.5625,'D':1.8125);\n",
         "(('A':1.0625,'B':0.6875):0,'C':0,'D':1.6875);\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(newickOf(*buildTree(wrap(c.cells), false)), c.plain);
        EXPECT_EQ(newickOf(*buildTree(wrap(c.cells), true)), c.noNegativeLength);
    }
}

TEST(NaiveJoinerTest, RecordsJoinsInOrderWithTheLowerRowAsLeftChild) {
    const Rows cells{{0, 1.75, 1, 3}, {1.75, 0, 0.25, 3}, {1, 0.25, 0, 1.25}, {3, 3, 1.25, 0}};
    auto tree = buildTree(wrap(cells), false);
    EXPECT_EQ(tree->internalCount, 2);
    EXPECT_EQ(tree->leftChild, (std::vector<int32_t>{0, 4, -1, -1}));
    EXPECT_EQ(tree->rightChild, (std::vector<int32_t>{1, 2, -1, -1}));
    EXPECT_EQ(tree->rootLeft, 5);
    EXPECT_EQ(tree->rootRight, 3);
    EXPECT_DOUBLE_EQ(tree->rootEdgeLength, 1.8125);
}

TEST(NaiveJoinerTest, ReportsTheShareOfJoinsDoneThenTheEnd) {
    std::string shown;
    buildTree(wrap({{0, 1, 1, 1, 1}, {1, 0, 1, 1, 1}, {1, 1, 0, 1, 1}, {1, 1, 1, 0, 1}, {1, 1, 1, 1, 0}}),
              false, &shown);
    EXPECT_EQ(shown, "20.00% \r40.00% \r60.00% \r100.00% \r");
}

TEST(NaiveJoinerTest, RecoversTheTreeOfAnAdditiveMatrix) {
    // ((A:1,B:2):0.5,C:1.5,(D:0.75,E:1.25):1), distances summed along the paths.
    const Rows cells{{0, 3, 3, 3.25, 3.75},
                     {3, 0, 4, 4.25, 4.75},
                     {3, 4, 0, 3.25, 3.75},
                     {3.25, 4.25, 3.25, 0, 2},
                     {3.75, 4.75, 3.75, 2, 0}};
    auto tree = buildTree(wrap(cells), false);
    EXPECT_TRUE(matchesGeneratingTree(*tree, "(('A':1,'B':2):0.5,'C':1.5,('D':0.75,'E':1.25):1);"));

    for (uint64_t seed = 1; seed <= 5; ++seed) {
        SCOPED_TRACE(seed);
        const GeneratedMatrix matrix = treeLikeMatrix(40, seed);
        auto generated = buildTree(toReader(matrix, false), seed % 2 == 0);
        EXPECT_TRUE(matchesGeneratingTree(*generated, matrix.newick));
    }
}

} // namespace
