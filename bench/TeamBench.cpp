// What a step on the worker team costs by itself: the joiners hand the team three or four steps a
// join, so at tens of thousands of joins a microsecond a step shows in the whole run.
#include <algorithm>
#include <cstdio>
#include <vector>

#include "bench/Bench.hpp"
#include "core/MachineLimits.hpp"
#include "nj/WorkerTeam.hpp"

namespace {

/// Microseconds per call of step(), the least of several rounds.
template <class Step> double microsecondsPerStep(int32_t steps, Step&& step) {
    double best = 1e30;
    for (int round = 0; round < 5; ++round) {
        const double started = benchNow();
        for (int32_t s = 0; s < steps; ++s)
            step();
        best = std::min(best, (benchNow() - started) * 1e6 / steps);
    }
    return best;
}

int runTeamBench(const BenchContext& context) {
    const int32_t steps = context.smoke ? 200 : 20000;
    std::vector<int32_t> sizes{2};
    if (usableProcessors() > 2) sizes.push_back(usableProcessors());
    std::printf("Empty steps on the team (least of 5 rounds of %d steps), microseconds per step\n", steps);
    std::printf("  members   pinned 1/member   pinned 4/member   shared 4/member\n");
    // The team calls chunks through a pointer: an empty one is still called.
    const auto touch = [](int32_t, int32_t) {};
    for (const int32_t members : sizes) {
        WorkerTeam team(members);
        const int32_t size = team.size();
        const double one = microsecondsPerStep(steps, [&] { team.runPinned(size, touch); });
        const double four = microsecondsPerStep(steps, [&] { team.runPinned(4 * size, touch); });
        const double shared = microsecondsPerStep(steps, [&] { team.run(4 * size, touch); });
        std::printf("  %7d   %15.2f   %15.2f   %15.2f\n", size, one, four, shared);
    }
    return 0;
}

BenchRegistration teamRegistration{"team", &runTeamBench};

} // namespace
