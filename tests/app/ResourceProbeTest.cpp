#include "app/ResourceProbe.hpp"

#include <gtest/gtest.h>
#include <sched.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/RunCommand.hpp"
#include "tests/support/Sanitized.hpp"
#include "tests/support/SettingsGuard.hpp"
#include "tests/support/TemporaryDirectory.hpp"

namespace {
// A fake cgroup hierarchy: the membership file and limit files at paths below the root.
struct FakeCgroup {
    std::string membership;
    std::vector<std::pair<std::string, std::string>> files; // path below the root, content
    uint64_t memory;
    int32_t processors;
};

CgroupFiles plant(const TemporaryDirectory& dir, const FakeCgroup& tree) {
    const CgroupFiles files{dir.write("cgroup", tree.membership), dir.file("root")};
    for (const auto& [path, content] : tree.files) {
        std::filesystem::create_directories(std::filesystem::path(files.root + "/" + path).parent_path());
        dir.write("root/" + path, content + "\n");
    }
    return files;
}
} // namespace

TEST(ResourceProbeTest, CgroupLimitsAreTheSmallestOnThePathToTheRoot) {
    const std::string v1 = "4:memory:/batch/job7\n3:cpuset:/\n2:cpu,cpuacct:/batch/job7\n";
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
        SCOPED_TRACE(tree.membership + (tree.files.empty() ? "" : tree.files.back().first));
        TemporaryDirectory dir;
        const CgroupFiles files = plant(dir, tree);
        EXPECT_EQ(cgroupMemoryLimit(files), tree.memory);
        EXPECT_EQ(cgroupProcessorQuota(files), tree.processors);
    }
}

TEST(ResourceProbeTest, UsableProcessorsFollowTheAffinityMask) {
    cpu_set_t saved;
    ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
    int first = 0;
    while (!CPU_ISSET(first, &saved))
        ++first;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    const int32_t pinned = usableProcessors();
    SettingsGuard guard;
    settings.verbose = false;
    settings.coresRequested = 0;
    probeCores();
    const int32_t absent = settings.coresUsed;
    settings.coresRequested = 8;
    testing::internal::CaptureStderr();
    probeCores();
    const std::string warning = testing::internal::GetCapturedStderr();
    sched_setaffinity(0, sizeof saved, &saved);

    EXPECT_EQ(pinned, 1);
    EXPECT_EQ(absent, 1);
    EXPECT_EQ(settings.coresUsed, 1);
    EXPECT_EQ(warning,
              "WARNING: the system only have 1. Using 8 cores will result in suboptimal performance.\n");
    EXPECT_GE(usableProcessors(), 1);
}

TEST(ResourceProbeTest, MemoryBudgetStaysUnderTheAddressSpaceLimit) {
    if (SANITIZED) GTEST_SKIP() << "the address sanitizer reserves more address space than the limit";
    TemporaryDirectory dir;
    dir.write("m.phy", "3\nA 0 1 2\nB 1 0 3\nC 2 3 0\n");
    const CommandResult r = runCommand(
        "/bin/sh", {"-c", std::string("ulimit -v 2000000 && exec ") + QUORVEX_BINARY + " -v m.phy"},
        dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    const size_t line = r.err.find(" MB of memory is available");
    ASSERT_NE(line, std::string::npos);
    const double megabytes = std::stod(r.err.substr(r.err.rfind('\n', line) + 1));
    EXPECT_GT(megabytes, 1000);
    EXPECT_LT(megabytes, 2000000 / 1024.0);
}
