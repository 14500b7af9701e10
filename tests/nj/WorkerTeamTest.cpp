// The team runs every chunk of a step exactly once, whichever member takes it, also when shared
// and pinned steps follow each other closely and a member is late for its own chunks.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <thread>
#include <vector>

#include "nj/WorkerTeam.hpp"

namespace {

TEST(WorkerTeamTest, EveryChunkRunsOnceInSharedAndPinnedSteps) {
    for (const int32_t threads : {1, 2, 5}) {
        WorkerTeam team(threads);
        for (int32_t step = 0; step < 3000; ++step) {
            // Fewer chunks than members, as many, and more; every third step shared.
            const int32_t chunks = 1 + step % (3 * threads + 2);
            std::vector<std::atomic<int32_t>> runs(static_cast<size_t>(chunks));
            std::atomic<bool> badMember{false};
            auto work = [&](int32_t chunk, int32_t member) {
                if (member < 0 || member >= team.size()) badMember = true;
                runs[chunk].fetch_add(1);
            };
            if (step % 3 == 0)
                team.run(chunks, work);
            else
                team.runPinned(chunks, work);
            for (int32_t chunk = 0; chunk < chunks; ++chunk)
                ASSERT_EQ(runs[chunk].load(), 1)
                    << threads << " threads, step " << step << ", chunk " << chunk;
            ASSERT_FALSE(badMember.load());
        }
    }
}

TEST(WorkerTeamTest, APinnedStepRethrowsAfterItsChunksAndTheTeamGoesOn) {
    WorkerTeam team(4);
    std::atomic<int32_t> finished{0};
    EXPECT_THROW(team.runPinned(8,
                                [&](int32_t chunk, int32_t) {
                                    if (chunk == 5) throw std::runtime_error("chunk 5");
                                    finished.fetch_add(1);
                                }),
                 std::runtime_error);
    EXPECT_LE(finished.load(), 7);
    std::atomic<int32_t> runs{0};
    team.runPinned(8, [&](int32_t, int32_t) { runs.fetch_add(1); });
    EXPECT_EQ(runs.load(), 8);
}

// The search hands out its pieces before the caller has scanned the rows that give their start:
// the pieces wait for it, so the caller must do its side work before it takes any piece.
TEST(WorkerTeamTest, TheSideTaskRunsOnceOnTheCallerAndChunksMayWaitForIt) {
    for (const int32_t threads : {1, 2, 5}) {
        WorkerTeam team(threads);
        for (int32_t step = 0; step < 500; ++step) {
            const int32_t chunks = 1 + step % (3 * threads + 2);
            std::atomic<bool> ready{false};
            std::atomic<int32_t> sides{0}, runs{0};
            std::thread::id sideThread;
            team.runWithSide(
                chunks, step % 2 == 0,
                [&](int32_t, int32_t) {
                    for (int32_t polls = 0; !ready.load(); ++polls)
                        WorkerTeam::waitAWhile(polls);
                    runs.fetch_add(1);
                },
                [&] {
                    sideThread = std::this_thread::get_id();
                    sides.fetch_add(1);
                    ready = true;
                });
            ASSERT_EQ(sides.load(), 1);
            ASSERT_EQ(runs.load(), chunks);
            ASSERT_EQ(sideThread, std::this_thread::get_id());
        }
        std::atomic<int32_t> finished{0};
        EXPECT_THROW(team.runWithSide(
                         6, true, [&](int32_t, int32_t) { finished.fetch_add(1); },
                         [] { throw std::runtime_error("side"); }),
                     std::runtime_error);
        EXPECT_LE(finished.load(), 6);
        std::atomic<int32_t> runs{0};
        team.runPinned(6, [&](int32_t, int32_t) { runs.fetch_add(1); });
        EXPECT_EQ(runs.load(), 6);
    }
}

// The chooser decides speed only, but a wrong lasting choice costs a whole search per step.
TEST(StepChooserTest, OneSlowTeamRunDoesNotSendTheStepAloneAndAlonePaysWhenItIsFaster) {
    StepChooser chooser;
    auto runs = [&chooser](int count, double teamSeconds, double aloneSeconds, int* alone = nullptr) {
        for (int k = 0; k < count; ++k) {
            const bool team = chooser.choose();
            if (alone != nullptr && !team) ++*alone;
            chooser.record(team ? teamSeconds : aloneSeconds, 1);
        }
    };
    runs(200, 1.0, 5.0); // the team leads clearly
    chooser.choose();
    chooser.record(50.0, 1); // one run delayed by something else
    int alone = 0;
    runs(1024, 1.0, 5.0, &alone);
    EXPECT_LE(alone, 3); // probes only, and rare while the team leads
    alone = 0;
    runs(1024, 10.0, 5.0, &alone); // the team lastingly slower: alone from then on
    EXPECT_GE(alone, 950);
}

} // namespace
