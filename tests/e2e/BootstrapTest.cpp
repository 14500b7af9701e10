// Bootstrap runs of the executable: a seed fixes the output whatever the thread count, and the
// seed a run drew can be given back to repeat it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/RunCommand.hpp"
#include "tests/support/TemporaryDirectory.hpp"

namespace {
std::string data(const std::string& name) {
    return std::string(QUORVEX_TEST_DATA) + "/" + name;
}

// Passes no working directory, so input files are named through data and a cache folder has to be
// given by its full path.
CommandResult run(std::vector<std::string> args) {
    return runCommand(QUORVEX_BINARY, args);
}
} // namespace

// Takes the output with one thread as the reference for 2 and 5 threads, for each combination of
// input file and options.
TEST(BootstrapTest, SeededOutputIsTheSameForEveryThreadCount) {
    // -c 1 builds one replicate after another; more threads build them side by side.
    struct Row {
        const char* file;
        std::vector<std::string> options;
    };
    const Row rows[] = {
        {"protein204.fa", {}},       {"protein204.fa", {"-f"}},      {"cysprot.sth", {"-s"}},
        {"trna5.sth", {"-k", "50"}}, {"protein204.fa", {"-d", "."}},
    };
    TemporaryDirectory dir;
    for (const Row& row : rows) {
        std::string trace = row.file;
        for (const std::string& option : row.options)
            trace += " " + option;
        SCOPED_TRACE(trace);
        std::string first;
        for (const char* cores : {"1", "2", "5"}) {
            std::vector<std::string> args = row.options;
            // The "." in the table stands for the temporary folder. It is replaced before further
            // arguments are added, while it is still the last element.
            if (!args.empty() && args.back() == ".") args.back() = dir.path();
            args.insert(args.end(), {"-b", "9", "--seed", "7", "-c", cores, data(row.file)});
            const CommandResult r = run(args);
            ASSERT_EQ(r.status, 0) << r.err;
            if (first.empty()) first = r.out;
            EXPECT_EQ(r.out, first) << "-c " << cores;
        }
        // Shows that the reference is a tree and not an empty text, which would also be equal for
        // all thread counts.
        EXPECT_EQ(first.substr(0, 2), "\n(");
    }
    const auto support = [](const char* seed) {
        return run({"-b", "9", "--seed", seed, "-c", "3", data("protein204.fa")}).out;
    };
    // If the seed were ignored, the comparisons above could still pass; two seeds must therefore
    // give different output.
    EXPECT_NE(support("7"), support("8"));
}

TEST(BootstrapTest, VerboseSeedRepeatsAnUnseededRun) {
    const CommandResult drawn = run({"-v", "-b", "5", data("protein204.fa")});
    ASSERT_EQ(drawn.status, 0);
    const std::string label = "Bootstrap seed: ";
    const size_t at = drawn.err.find(label);
    ASSERT_NE(at, std::string::npos) << drawn.err;
    // The seed reaches from the end of the label to the line end. For "Bootstrap seed: 42" at
    // position 0, the line end is at 18 and the label has 16 characters, which leaves 2.
    const std::string seed =
        drawn.err.substr(at + label.size(), drawn.err.find('\n', at) - at - label.size());
    // Leaves out -v and sets two threads, so the output may depend on neither.
    const CommandResult repeated = run({"-b", "5", "--seed", seed, "-c", "2", data("protein204.fa")});
    EXPECT_EQ(repeated.out, drawn.out);
}

TEST(BootstrapTest, RefusesSeedsThatAreNotWholeNonNegativeNumbers) {
    struct Row {
        std::vector<std::string> seed;
        std::string message;
    };
    const Row rows[] = {
        {{"--seed"}, "ERROR: Option --seed needs a value.\n"},
        {{"--seed", "-1"}, "ERROR: Option --seed needs a value.\n"},
        {{"--seed", "abc"}, "ERROR: Invalid value \"abc\" for option --seed.\n"},
        {{"--seed", "7x"}, "ERROR: Invalid value \"7x\" for option --seed.\n"},
        {{"--seed", ""}, "ERROR: Invalid value \"\" for option --seed.\n"},
        {{"--seed", "18446744073709551616"},
         "ERROR: Invalid value \"18446744073709551616\" for option --seed.\n"},
    };
    for (const Row& row : rows) {
        std::vector<std::string> args{"-b", "2", data("trna5.sth")};
        // The seed option goes last, so a lone --seed really has no value after it.
        args.insert(args.end(), row.seed.begin(), row.seed.end());
        const CommandResult r = run(args);
        SCOPED_TRACE(args.back());
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, row.message);
        EXPECT_EQ(r.out, "");
    }
    // The largest 64-bit unsigned value, 2^64 - 1, is accepted; the table's last entry is one more
    // and is refused.
    EXPECT_EQ(run({"-b", "2", "--seed", "18446744073709551615", data("trna5.sth")}).status, 0);
}
