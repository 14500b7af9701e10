// The variant-choice block that verbose runs print, driven through -m and the forcing options.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/MatrixGenerators.hpp"
#include "tests/support/RunCommand.hpp"
#include "tests/support/TemporaryDirectory.hpp"

namespace {
std::string data(const std::string& name) {
    return std::string(QUORVEX_TEST_DATA) + "/" + name;
}

// The lines from "Matrix size" up to the reading line; progress records dropped.
std::string choiceBlock(const std::string& err) {
    // Without a "Matrix size" line the result is empty, which fails the comparison with any
    // expected block. A last line without a newline is still taken whole, and then at becomes npos
    // and ends the loop.
    std::string lines;
    size_t at = err.find("Matrix size");
    while (at != std::string::npos && at < err.size()) {
        const size_t end = err.find('\n', at);
        const std::string line = err.substr(at, end - at);
        if (line.rfind("Reading", 0) == 0 || line.rfind("Computing", 0) == 0) break;
        lines += line + "\n";
        at = end == std::string::npos ? end : end + 1;
    }
    return lines;
}
} // namespace

// The input has 7 taxa. The expected sizes fit a megabyte of 1048576 bytes: 7 × 7 × 4 = 196 bytes
// is 0.00018692 MB, the sorted matrix takes twice that, and the total is their sum.
TEST(VariantChoiceTest, VerboseBlockNamesTheVariantAndItsColumns) {
    const std::string head = "Matrix size: 7\n100 MB of memory is available\n";
    // Expected only in the rows that end up with a single column; those with 3 or 7 columns go
    // without it.
    const std::string lowWarning = "WARNING: the amount of available memory is too low for the memory "
                                   "efficient Quorvex algorithm to run "
                                   "efficiently. Consider using QuorvexDisk.\n";
    struct Row {
        const char* name;
        std::vector<std::string> options;
        std::string block;
    };
    // Columns are the percentage of 7 rounded down, but at least 1: 50 gives 3.5 and so 3, 12
    // gives 0.84 and so 1, and 0 also gives 1. Where two forcing options meet, the row shows which
    // one decides.
    const Row rows[] = {
        {"enough memory",
         {"-m", "100"},
         head +
             "Using Quorvex \nUsing 0.00018692 MB for distance matrix\nUsing 0.00037384 MB for sortedMatrix\n"
             "Total memory consumption is 0.00056076 MB\n"},
        {"-k 0 asks for no column",
         {"-m", "100", "-k", "0"},
         head + "Using Memory efficient Quorvex \n" + lowWarning + "Sorted matrix has 1 columns\n"},
        {"-k 12abc reads 12",
         {"-m", "100", "-k", "12abc"},
         head + "Using Memory efficient Quorvex \n" + lowWarning + "Sorted matrix has 1 columns\n"},
        {"-k 100",
         {"-m", "100", "-k", "100"},
         head + "Using Memory efficient Quorvex \nSorted matrix has 7 columns\n"},
        {"-k wins over -s",
         {"-m", "100", "-s", "-k", "50"},
         head + "Using Memory efficient Quorvex \nSorted matrix has 3 columns\n"},
        {"-s alone", {"-m", "100", "-s"}, head + "Using naive NJ \n"},
        {"-d alone",
         {"-m", "100", "-d", "."},
         head + "Using QuorvexDisk algorithm\nSorted matrix has 7 columns\n"},
        {"-r wins over -d",
         {"-m", "100", "-r", "-d", "."},
         head +
             "Using Quorvex \nUsing 0.00018692 MB for distance matrix\nUsing 0.00037384 MB for sortedMatrix\n"
             "Total memory consumption is 0.00056076 MB\n"},
    };
    TemporaryDirectory dir;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<std::string> args = row.options;
        // The verbose flag is added to every row because the block is printed only in verbose
        // runs. The "." given to -d is the temporary directory, as that is where the program runs.
        args.push_back("-v");
        args.push_back(data("primates7.phy"));
        const CommandResult r = runCommand(QUORVEX_BINARY, args, dir.path());
        EXPECT_EQ(r.status, 0);
        // Exact equality, so an extra, missing or reordered line fails as well as a wrong one.
        EXPECT_EQ(choiceBlock(r.err), row.block);
    }
}

TEST(VariantChoiceTest, WarningsAppearWithoutVerbose) {
    TemporaryDirectory dir;
    // The number of processors differs between machines, so the text before it and the text after
    // it are checked separately.
    const CommandResult cores =
        runCommand(QUORVEX_BINARY, {"-c", "100000", data("primates7.phy")}, dir.path());
    EXPECT_EQ(cores.status, 0);
    // rfind with position 0 asks for a match at the very start: the warning has to be the first
    // thing on standard error.
    EXPECT_EQ(cores.err.rfind("WARNING: the system only have ", 0), 0u) << cores.err;
    EXPECT_NE(cores.err.find(". Using 100000 cores will result in suboptimal performance.\n"),
              std::string::npos);

    // 300 taxa need 1.08 MB in memory; -m 1 gives 0.8 MB.
    writeMatrixFile(dir.file("m300.phy"), treeLikeMatrix(300, 5));
    // -r forces the in-memory variant although it does not fit the stated memory; the run warns,
    // goes on and still ends with status 0.
    const CommandResult tight = runCommand(QUORVEX_BINARY, {"-r", "-m", "1", "m300.phy"}, dir.path());
    EXPECT_EQ(tight.status, 0);
    EXPECT_EQ(
        tight.err.rfind(
            "WARNING: There's not enough memory to use Quorvex. Consider using another algorithm.\n", 0),
        0u);
    // The same matrix and limit with every column of the sorted matrix requested gives a different
    // warning, again without stopping the run.
    const CommandResult percent =
        runCommand(QUORVEX_BINARY, {"-k", "100", "-m", "1", "m300.phy"}, dir.path());
    EXPECT_EQ(percent.status, 0);
    EXPECT_EQ(
        percent.err.rfind("WARNING: Not enough memory for 100% of the sorted matrix. Reduce the size of the "
                          "sorted matrix or use QuorvexDisk.\n",
                          0),
        0u);
}

TEST(VariantChoiceTest, ReplicateBlocksShowTwoDecimalsAfterTheFirstProgressDisplay) {
    TemporaryDirectory dir;
    const CommandResult r =
        runCommand(QUORVEX_BINARY, {"-v", "-m", "100", "-b", "1", data("trna5.sth")}, dir.path());
    EXPECT_EQ(r.status, 0);
    // "100 MB" does not occur inside "100.00 MB", so this search cannot land on a replicate's
    // line. The second search starts here, which proves the order of the two forms; the assertion
    // between them keeps npos from being used as a start.
    const size_t first = r.err.find("100 MB of memory is available\n");
    ASSERT_NE(first, std::string::npos);
    EXPECT_NE(r.err.find("100.00 MB of memory is available\n", first), std::string::npos);
}
