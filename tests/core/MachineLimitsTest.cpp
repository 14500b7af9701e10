/*
 * Checks the memory limit and processor quota read from control groups, using a planted directory
 * tree in place of the system's. Each case writes a membership file and some limit files, then
 * both readers are run on the same tree. The cases cover the single hierarchy of cgroup v2 and the
 * separate controller directories of v1.
 */
#include "core/MachineLimits.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/TemporaryDirectory.hpp"

namespace {
// A fake cgroup hierarchy: the membership file and limit files at paths below the root.
struct FakeCgroup {
    std::string membership;
    std::vector<std::pair<std::string, std::string>> files; // path below the root, content
    // For both expected values 0 means that no limit was found.
    uint64_t memory;
    int32_t processors;
};

CgroupFiles plant(const TemporaryDirectory& dir, const FakeCgroup& tree) {
    const CgroupFiles files{dir.write("cgroup", tree.membership), dir.file("root")};
    for (const auto& [path, content] : tree.files) {
        // Limit files lie at different depths, so the parent directories have to exist before the
        // file is written.
        std::filesystem::create_directories(std::filesystem::path(files.root + "/" + path).parent_path());
        dir.write("root/" + path, content + "\n");
    }
    return files;
}
} // namespace

TEST(MachineLimitsTest, CgroupLimitsAreTheSmallestOnThePathToTheRoot) {
    const std::string v1 = "4:memory:/batch/job7\n3:cpuset:/\n2:cpu,cpuacct:/batch/job7\n";
    // A quota is divided by its period and rounded up: 250000 / 100000 gives 3 processors and
    // 50000 / 100000 gives 1. A group without a limit is still held by its parent: in the v1 case
    // the job's quota is -1, so the 150000 of /batch applies and gives 2. Without a readable
    // membership line no limit is taken, even if a limit file exists at the root.
    const FakeCgroup cases[] = {
        {"0::/\n", {}, 0, 0},
        {"0::/\n", {{"memory.max", "max"}, {"cpu.max", "max 100000"}}, 0, 0},
        {"0::/batch/job7\n",
         {{"memory.max", "max"},
          {"batch/memory.max", "4000000000"},
          {"batch/job7/memory.max", "max"},
          {"batch/cpu.max", "max 100000"},
          {"batch/job7/cpu.max", "250000 100000"}},
         4000000000,
         3},
        {"0::/batch/job7\n",
         {{"batch/memory.max", "4000000000"},
          {"batch/job7/memory.max", "3000"},
          {"cpu.max", "100000 100000"}},
         3000,
         1},
        // Inside a container the process's own cgroup is the root of what it sees.
        {"0::/docker/abc\n", {{"memory.max", "5000"}, {"cpu.max", "50000 100000"}}, 5000, 1},
        {v1,
         {{"memory/memory.limit_in_bytes", "9223372036854771712"},
          {"memory/batch/job7/memory.limit_in_bytes", "1000000"},
          {"cpu,cpuacct/batch/cpu.cfs_quota_us", "150000"},
          {"cpu,cpuacct/batch/cpu.cfs_period_us", "100000"},
          {"cpu,cpuacct/batch/job7/cpu.cfs_quota_us", "-1"},
          {"cpu,cpuacct/batch/job7/cpu.cfs_period_us", "100000"}},
         1000000,
         2},
        // A v1 controller mounted under its own name only.
        {"5:cpu,cpuacct:/j\n",
         {{"cpu/j/cpu.cfs_quota_us", "800000"}, {"cpu/j/cpu.cfs_period_us", "100000"}},
         0,
         8},
        {"garbage\n", {{"memory.max", "12"}}, 0, 0},
    };
    for (const auto& tree : cases) {
        // Some cases share a membership text, so the last file path is added to tell them apart;
        // the test for an empty list keeps back() from being called on one.
        SCOPED_TRACE(tree.membership + (tree.files.empty() ? "" : tree.files.back().first));
        // A new directory for each case keeps limit files of an earlier case off the path being
        // searched.
        TemporaryDirectory dir;
        const CgroupFiles files = plant(dir, tree);
        EXPECT_EQ(cgroupMemoryLimit(files), tree.memory);
        EXPECT_EQ(cgroupProcessorQuota(files), tree.processors);
    }
}
