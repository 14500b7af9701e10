// Eight runs of the executable at once, in memory and through one shared cache directory, on two
// different large matrices: every run writes exactly the tree a lone run of the same command
// writes, so concurrent runs neither share cache files nor disturb each other.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/MatrixGenerators.hpp"
#include "tests/support/RunCommand.hpp"
#include "tests/support/Sanitized.hpp"
#include "tests/support/TemporaryDirectory.hpp"

namespace {

// The sanitizer build runs many times slower: a smaller matrix keeps it to seconds there too.
constexpr int32_t TAXA = SANITIZED ? 1000 : 4000;
constexpr int RUNS = 8;
constexpr double TIMEOUT_SECONDS = 600;

} // namespace

TEST(LoadTest, ConcurrentRunsGiveTheTreeOfALoneRun) {
    TemporaryDirectory dir;
    const std::string cache = dir.file("cache");
    std::filesystem::create_directory(cache);
    const std::vector<std::string> matrices = {"a.phy", "b.phy"};
    writeMatrixFile(dir.file(matrices[0]), treeLikeMatrix(TAXA, 11, 0.05));
    writeMatrixFile(dir.file(matrices[1]), treeLikeMatrix(TAXA, 12, 0.05));
    const std::vector<std::vector<std::string>> variants = {{}, {"-d", cache}};

    auto commandOf = [&](int run) {
        std::vector<std::string> args = variants[static_cast<size_t>(run / 2 % 2)];
        args.push_back(matrices[static_cast<size_t>(run % 2)]);
        return args;
    };

    // One lone run per command (the first four runs cover every variant and matrix).
    std::vector<std::string> lone(4);
    for (int run = 0; run < 4; ++run) {
        const CommandResult r = runCommand(QUORVEX_BINARY, commandOf(run), dir.path(), {}, TIMEOUT_SECONDS);
        ASSERT_EQ(r.status, 0) << r.err.substr(0, 300);
        ASSERT_GT(r.out.size(), static_cast<size_t>(TAXA));
        ASSERT_EQ(r.out.substr(r.out.size() - 2), ";\n");
        lone[static_cast<size_t>(run)] = r.out;
    }

    std::vector<CommandResult> results(RUNS);
    std::vector<std::thread> threads;
    for (int run = 0; run < RUNS; ++run)
        threads.emplace_back([&, run] {
            results[static_cast<size_t>(run)] =
                runCommand(QUORVEX_BINARY, commandOf(run), dir.path(), {}, TIMEOUT_SECONDS);
        });
    for (auto& thread : threads)
        thread.join();

    for (int run = 0; run < RUNS; ++run) {
        SCOPED_TRACE("run " + std::to_string(run) + ": " + commandOf(run).front());
        const CommandResult& r = results[static_cast<size_t>(run)];
        EXPECT_FALSE(r.timedOut);
        EXPECT_EQ(r.status, 0) << r.err.substr(0, 300);
        EXPECT_EQ(r.out, lone[static_cast<size_t>(run % 4)]);
    }
    EXPECT_TRUE(std::filesystem::is_empty(cache));
}
