/*
 * Checks how many processors and how much memory the program believes it may use. The first test
 * narrows the affinity mask of the test process itself, the second runs the real binary under a
 * shell limit and reads the figure from its verbose output.
 */
#include "app/ResourceProbe.hpp"

#include <gtest/gtest.h>
#include <sched.h>

#include <string>

#include "tests/support/RunCommand.hpp"
#include "tests/support/Sanitized.hpp"
#include "tests/support/SettingsGuard.hpp"
#include "tests/support/TemporaryDirectory.hpp"

TEST(ResourceProbeTest, UsableProcessorsFollowTheAffinityMask) {
    cpu_set_t saved;
    ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
    int first = 0;
    // Looks for a processor the process may already use, since processor 0 can be outside the
    // mask: with a mask of 2 and 3 this stops at 2.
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
    // The mask is put back before the checks, so a failed one cannot leave later tests pinned to
    // one processor.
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
    // The limit is set in a child shell and exec keeps it for the binary, so the test process is
    // not limited.
    const CommandResult r = runCommand(
        "/bin/sh", {"-c", std::string("ulimit -v 2000000 && exec ") + QUORVEX_BINARY + " -v m.phy"},
        dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    const size_t line = r.err.find(" MB of memory is available");
    ASSERT_NE(line, std::string::npos);
    // Cuts from the start of the line that holds the message. If it is the first line, rfind gives
    // npos, and adding 1 wraps to 0.
    const double megabytes = std::stod(r.err.substr(r.err.rfind('\n', line) + 1));
    EXPECT_GT(megabytes, 1000);
    EXPECT_LT(megabytes, 2000000 / 1024.0);
}
