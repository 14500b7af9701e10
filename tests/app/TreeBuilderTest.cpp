/*
 * Checks how the joining variant and the number of stored columns follow from the settings and a
 * memory budget in bytes. Forced choices are tried first, in a fixed order of precedence, and the
 * budget decides when none is set.
 */
#include "app/TreeBuilder.hpp"

#include <gtest/gtest.h>

#include "tests/support/SettingsGuard.hpp"

namespace {
struct Row {
    const char* name;
    bool forceSorted;
    std::string percent;
    bool forceNaive;
    std::string cacheDirectory;
    double budget;
    Variant expected;
};
} // namespace

TEST(TreeBuilderTest, ChoosesTheFirstRuleThatHolds) {
    const int32_t n = 1000;
    const double n2 = 1000.0 * 1000.0;
    // For n = 1000 the limits are 12,000,000 bytes for Sorted and 2,400,000 for MemoryEfficient.
    // The second is 2 n^2 plus 50 columns of 8 n bytes, 5 % of n; 8 bytes less no longer pays for
    // the 50th column, so Disk is chosen.
    const Row rows[] = {
        {"budget exactly 12 n^2", false, "", false, "", 12 * n2, Variant::Sorted},
        {"one byte below 12 n^2", false, "", false, "", 12 * n2 - 1, Variant::MemoryEfficient},
        {"5 % of columns beside half a matrix", false, "", false, "", 2 * n2 + 0.05 * 8 * n2,
         Variant::MemoryEfficient},
        {"just below 2.4 n^2", false, "", false, "", 2.4 * n2 - 8, Variant::Disk},
        {"tiny budget", false, "", false, "", 1000, Variant::Disk},
        {"-r wins over everything", true, "50", true, "/tmp", 1000, Variant::Sorted},
        {"-k wins over -s and -d and a large budget", false, "50", true, "/tmp", 1e15,
         Variant::MemoryEfficient},
        {"-s alone, whatever the memory", false, "", true, "", 1e15, Variant::Naive},
        {"-s with -d", false, "", true, "/tmp", 1e15, Variant::Naive},
        {"-d alone, whatever the memory", false, "", false, "/tmp", 1e15, Variant::Disk},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        SettingsGuard guard;
        settings.forceSorted = row.forceSorted;
        settings.memEfficientPercent = row.percent;
        settings.forceNaive = row.forceNaive;
        settings.cacheDirectory = row.cacheDirectory;
        EXPECT_EQ(chooseVariant(n, row.budget), row.expected);
    }
}

TEST(TreeBuilderTest, ColumnCounts) {
    const double n2 = 1000.0 * 1000.0;
    // The budget beyond 2 n^2 is 9,999,999 bytes, enough for 1249 columns of 8000 bytes, but a row
    // has only 1000.
    EXPECT_EQ(partialColumnsFor(1000, 12 * n2 - 1), 1000); // capped at n
    EXPECT_EQ(partialColumnsFor(1000, 2 * n2 + 8000.0 * 50), 50);
    EXPECT_LT(partialColumnsFor(1000, 1000), 0); // smaller than half the matrix
    EXPECT_EQ(diskColumnsFor(3, 1), 3);          // raised to min(n, 5)
    EXPECT_EQ(diskColumnsFor(1000, 1), 5);
    // A disk column costs 12 n = 12,000 bytes, so 924,005 bytes pay for 77 and the odd 5 bytes are
    // dropped.
    EXPECT_EQ(diskColumnsFor(1000, 12000.0 * 77 + 5), 77);
    EXPECT_EQ(diskColumnsFor(1000, 1e15), 1000);
}
