/*
 * Checks the tree comparison that other tests lean on, using short Newick lines whose answer can
 * be seen by eye. A table covers pairs that must count as equal or different, and separate tests
 * look at the failure message and at lines that must be refused.
 */
#include "tests/support/TreeCompare.hpp"

#include <gtest/gtest.h>

namespace {

struct NewickPair {
    const char* name;
    const char* a;
    const char* b;
    bool same;
};

TEST(TreeCompareTest, ComparesNewickLinesAsUnrootedTrees) {
    // The two halves of a top level of two are summed, so 0.25 + 0.25 equals 0.1 + 0.4. A length
    // of 1.00005 against 1 is off by 5e-5, inside the default 1e-4, while 0.06 against 0.05 is far
    // outside.
    const NewickPair cases[] = {
        {"identical", "(('A':0.1,'B':0.2):0.05,'C':0.3,'D':0.4);",
         "(('A':0.1,'B':0.2):0.05,'C':0.3,'D':0.4);", true},
        {"rerooted and rotated", "(('A':0.1,'B':0.2):0.05,'C':0.3,'D':0.4);",
         "('D':0.4,('B':0.2,'A':0.1):0.05,'C':0.3);", true},
        {"other side of the inner edge", "(('A':0.1,'B':0.2):0.05,'C':0.3,'D':0.4);",
         "('A':0.1,'B':0.2,('C':0.3,'D':0.4):0.05);", true},
        {"degree-2 top level sums", "('A':0.25,'B':0.25);", "('B':0.1,'A':0.4);", true},
        {"support values ignored", "(('A':1,'B':1)70:1,'C':1,('D':1,'E':1)100:1)70;",
         "(('A':1,'B':1):1,'C':1,('D':1,'E':1):1);", true},
        {"within tolerance", "('A':1,'B':1,'C':1);", "('A':1.00005,'B':1,'C':1);", true},
        {"other topology", "(('A':0.1,'B':0.2):0.05,'C':0.3,'D':0.4);",
         "(('A':0.1,'C':0.3):0.05,'B':0.2,'D':0.4);", false},
        {"other length", "(('A':0.1,'B':0.2):0.05,'C':0.3,'D':0.4);",
         "(('A':0.1,'B':0.2):0.06,'C':0.3,'D':0.4);", false},
        {"other names", "('A':1,'B':1,'C':1);", "('A':1,'B':1,'X':1);", false},
        {"other leaf count", "('A':1,'B':1,'C':1);", "('A':1,'B':1,('C':1,'D':1):1);", false},
        {"names with quote and comma", "('a','b':1,'c':2,'d':3);", "('c':2,'d':3,'a','b':1);", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(static_cast<bool>(sameUnrootedTree(std::string(c.a), std::string(c.b))), c.same)
            << sameUnrootedTree(std::string(c.a), std::string(c.b)).message();
    }
}

TEST(TreeCompareTest, SaysWhichSplitDiffers) {
    // Leaf names and lengths agree; only the inner edge differs, AB|CD against AC|BD, so the
    // message has to name a split.
    const auto result = sameUnrootedTree(std::string("(('A':1,'B':1):1,'C':1,'D':1);"),
                                         std::string("(('A':1,'C':1):1,'B':1,'D':1);"));
    ASSERT_FALSE(result);
    EXPECT_NE(std::string(result.message()).find("{'A', 'B'}"), std::string::npos) << result.message();
}

TEST(TreeCompareTest, RejectsMalformedNewick) {
    // The group is never closed.
    EXPECT_FALSE(sameUnrootedTree(std::string("('A':1,'B':1"), std::string("('A':1,'B':1);")));
    // The length is not a number.
    EXPECT_FALSE(sameUnrootedTree(std::string("('A':1,'B':x);"), std::string("('A':1,'B':1);")));
    // Both lines are the same, so the repeated name alone must cause the failure.
    EXPECT_FALSE(sameUnrootedTree(std::string("('A':1,'A':1,'B':1);"), std::string("('A':1,'A':1,'B':1);")));
}

} // namespace
