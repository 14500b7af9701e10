// The whole program writes the same tree for every thread count and when pinned to one processor,
// for each variant that uses threads, on a matrix full of ties.
#include <gtest/gtest.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "tests/support/MatrixGenerators.hpp"
#include "tests/support/RunCommand.hpp"
#include "tests/support/TemporaryDirectory.hpp"

namespace {

TEST(ThreadCountRunTest, EveryThreadCountAndAPinnedRunWriteTheSameTree) {
    TemporaryDirectory dir;
    // Whole distances from 1 to 4, large enough for the joins and the search to go parallel.
    GeneratedMatrix matrix = uniformRandomMatrix(2200, 31);
    std::mt19937 random(7);
    for (int32_t i = 0; i < matrix.n; ++i)
        for (int32_t j = 0; j < i; ++j)
            matrix.set(i, j, static_cast<float>(1 + random() % 4));
    writeMatrixFile(dir.file("ties.phy"), matrix);
    const std::string taskset = "/usr/bin/taskset";
    const bool pinning = access(taskset.c_str(), X_OK) == 0;
    if (!pinning) std::printf("taskset is missing: the pinned runs are skipped\n");

    const std::vector<std::pair<const char*, std::vector<std::string>>> variants = {
        {"sorted", {"-r"}}, {"memory-efficient", {"-k", "5"}}, {"disk", {"-d", dir.path(), "-m", "10"}}};
    for (const auto& [name, flags] : variants) {
        SCOPED_TRACE(name);
        auto run = [&](const std::string& threads, bool pinned) {
            std::vector<std::string> args;
            if (pinned) args = {"-c", "0", QUORVEX_BINARY};
            args.push_back("ties.phy");
            args.insert(args.end(), flags.begin(), flags.end());
            if (!threads.empty()) args.insert(args.end(), {"-c", threads});
            const CommandResult result =
                pinned ? runCommand(taskset, args, dir.path()) : runCommand(QUORVEX_BINARY, args, dir.path());
            EXPECT_EQ(result.status, 0) << result.err.substr(0, 200);
            return result.out;
        };
        const std::string serial = run("1", false);
        ASSERT_FALSE(serial.empty());
        EXPECT_EQ(run("2", false), serial) << "-c 2";
        EXPECT_EQ(run("15", false), serial) << "-c 15";
        if (pinning) {
            EXPECT_EQ(run("", true), serial) << "taskset -c 0";
            EXPECT_EQ(run("15", true), serial) << "taskset -c 0, -c 15";
        }
    }
}

} // namespace
