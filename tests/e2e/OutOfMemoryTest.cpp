// The executable under an address-space limit: memory refused where the matrix is allocated
// gives that place's message, memory refused anywhere else the general one; both end with
// status 1 and write no result.
#include <gtest/gtest.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "tests/support/RunCommand.hpp"
#include "tests/support/Sanitized.hpp"
#include "tests/support/TemporaryDirectory.hpp"

namespace {

const std::string LOW_MEMORY_WARNING =
    "WARNING: There's not enough memory to use Quorvex. Consider using another algorithm.\n";

// n short random DNA sequences: their distances fit a small limit, their sorted rows do not.
std::string shortSequences(int n) {
    std::mt19937 random(11);
    std::string text;
    for (int i = 0; i < n; ++i) {
        text += ">s" + std::to_string(i) + "\n";
        for (int k = 0; k < 12; ++k)
            text += "ACGT"[random() % 4];
        text += '\n';
    }
    return text;
}

TEST(OutOfMemoryTest, RefusedMemoryGivesThePlacesMessage) {
    if (SANITIZED) GTEST_SKIP() << "the address sanitizer reserves more address space than the limit";
    TemporaryDirectory dir;
    // A count line and a sparse file as long as 30000 taxa need: refused at the allocation of the
    // rows, before anything is read.
    const std::string matrix = dir.write("big.phy", "30000\n");
    ASSERT_EQ(truncate(matrix.c_str(), 2'000'000'000), 0);
    const std::string alignment = dir.write("many.fa", shortSequences(6000));
    struct Case {
        const char* name;
        int limitKilobytes;
        std::vector<std::string> args;
        std::string message;
    };
    const Case cases[] = {
        {"matrix file rows",
         1'000'000,
         {"-r", matrix},
         "ERROR: Not enough memory to hold a distance matrix of 30000 taxa.\n"},
        {"computed matrix rows",
         100'000,
         {"-r", "-c", "1", alignment},
         "ERROR: Not enough memory to hold a distance matrix of 6000 taxa.\n"},
        {"sorted rows beside the matrix", 350'000, {"-r", "-c", "1", alignment}, "ERROR: Out of memory.\n"},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        std::vector<std::string> args = {
            "-c", "ulimit -v " + std::to_string(row.limitKilobytes) + "; exec \"$0\" \"$@\"", QUORVEX_BINARY};
        args.insert(args.end(), row.args.begin(), row.args.end());
        const CommandResult result = runCommand("/bin/sh", args, dir.path(), {}, 120);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, LOW_MEMORY_WARNING + row.message);
    }
}

} // namespace
