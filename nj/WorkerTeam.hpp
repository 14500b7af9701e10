// A team of threads that stays up for a whole tree and runs the per-join parallel steps, so that
// a step costs a hand-over of a few hundred nanoseconds instead of starting threads every join.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

/// Whether a step that runs again and again pays on the team: from time to time the step runs the
/// other way than the one preferred, and the way that took less time per item lately is kept.
/// Only speed depends on it: the steps give the same results either way.
class StepChooser {
  public:
    /// The way for the next run of the step (true: on the team).
    bool choose() {
        ++calls;
        // While the team leads clearly, a probe alone is rare, and rarer the more it leads (a probe
        // costs what the lead is): the team's own runs, timed every time, show at once when it
        // slows down.
        const bool clearLead = preferTeam && aloneAverage > 0.0 && 2.0 * teamAverage < aloneAverage;
        const bool farLead = clearLead && 4.0 * teamAverage < aloneAverage;
        const int64_t period = farLead ? farProbePeriod : clearLead ? rareProbePeriod : probePeriod;
        current = calls % period == 0 ? !preferTeam : preferTeam;
        return current;
    }
    /// How the run chosen last went: seconds for `items` items.
    void record(double seconds, int64_t items) {
        double perItem = seconds / static_cast<double>(std::max<int64_t>(items, 1));
        double& average = current ? teamAverage : aloneAverage;
        // One run slowed down by something else (a member that lost its processor) moves the
        // average a little only; a lasting slowdown still moves it within a few runs.
        if (average > 0.0) perItem = std::min(perItem, 2.0 * average);
        average = average == 0.0 ? perItem : 0.75 * average + 0.25 * perItem;
        if (teamAverage > 0.0 && aloneAverage > 0.0) preferTeam = teamAverage < aloneAverage;
    }

  private:
    // A probe the other way costs a whole step the slow way: at 16,000 taxa every 16th search
    // alone cost a tenth of the search on the team, every 64th still 1-2 %.
    static constexpr int64_t probePeriod = 64;
    static constexpr int64_t rareProbePeriod = 512;
    static constexpr int64_t farProbePeriod = 4096;
    int64_t calls = 0;
    bool preferTeam = true;
    bool current = true;
    double teamAverage = 0.0;
    double aloneAverage = 0.0;
};

class WorkerTeam {
  public:
    /// A team of `threads` members: the calling thread and threads - 1 workers (none for 1).
    /// A worker the system refuses only leaves the team smaller.
    explicit WorkerTeam(int32_t threads);
    /// Stops and joins the workers.
    ~WorkerTeam();

    WorkerTeam(const WorkerTeam&) = delete;
    WorkerTeam& operator=(const WorkerTeam&) = delete;

    /// One poll of a member that waits for another inside a step: a pause, and now and then the
    /// processor handed on, so that a team larger than its processors does not spin on the one
    /// that would end the wait.
    static void waitAWhile(int32_t polls);

    /// Members, the calling thread included.
    int32_t size() const { return static_cast<int32_t>(workers.size()) + 1; }

    /// Calls work(chunk, member) for every chunk in [0, chunks), spread over the members
    /// (member 0 is the calling thread, the others 1 to size() - 1), and returns when all are
    /// done. The chunks must be independent of each other. The first exception a chunk throws
    /// is rethrown here after every claimed chunk has finished; chunks not yet claimed are skipped.
    template <class Work> void run(int32_t chunks, Work&& work) { launch(chunks, work, false); }

    /// As run, but chunk c belongs to member c * size() / chunks, which runs it unless it is late:
    /// a member runs its own chunks first and then takes those left of the others. A step that
    /// splits the rows the same way every time so keeps each member's rows in its cache.
    template <class Work> void runPinned(int32_t chunks, Work&& work) { launch(chunks, work, true); }

    /// As run or runPinned (pinned true), and side() runs on the calling thread once the step is
    /// handed over, before it takes any chunk: serial work that the members need not wait for, or
    /// that they wait for inside their chunks. A failure of side() counts as a chunk's.
    template <class Work, class Side>
    void runWithSide(int32_t chunks, bool pinned, Work&& work, Side&& side) {
        launch(chunks, work, pinned, &side);
    }

    /// run over [0, count) in about chunksPerMember pieces per member: work(begin, end, member).
    template <class Work> void forRange(int32_t count, Work&& work, int32_t chunksPerMember = 4) {
        const int32_t chunks = std::max(1, std::min(count, size() * chunksPerMember));
        run(chunks, [&](int32_t chunk, int32_t member) {
            const auto begin = static_cast<int32_t>(static_cast<int64_t>(count) * chunk / chunks);
            const auto end = static_cast<int32_t>(static_cast<int64_t>(count) * (chunk + 1) / chunks);
            work(begin, end, member);
        });
    }

  private:
    using Call = void (*)(void* context, int32_t chunk, int32_t member);
    struct NoSide {
        void operator()() const {}
    };
    template <class Work, class Side = NoSide>
    void launch(int32_t chunks, Work& work, bool pinned, Side* side = nullptr) {
        if (workers.empty() || chunks <= 1) {
            if (side != nullptr) (*side)();
            for (int32_t chunk = 0; chunk < chunks; ++chunk)
                work(chunk, 0);
            return;
        }
        Call sideCall = nullptr;
        if (side != nullptr)
            sideCall = [](void* context, int32_t, int32_t) { (*static_cast<Side*>(context))(); };
        dispatch(
            chunks,
            [](void* context, int32_t chunk, int32_t member) {
                (*static_cast<Work*>(context))(chunk, member);
            },
            const_cast<void*>(static_cast<const void*>(&work)), pinned, sideCall, side);
    }
    void dispatch(int32_t chunks, Call call, void* context, bool pinned, Call sideCall = nullptr,
                  void* sideContext = nullptr);
    void workerLoop(int32_t member);
    /// Claims the next chunk of the current step and runs it; false when none is left.
    bool runOneChunk(int32_t member);
    /// Runs the chunks of the pinned step `seen` (its ticket): the member's own, then any left.
    /// Returns how many it ran.
    int32_t runPinnedChunks(int32_t member, uint64_t seen);
    void runChunk(int32_t chunk, int32_t member);
    /// Runs call(context, chunk, member) unless a chunk failed already; keeps the first failure.
    void runGuarded(Call what, void* where, int32_t chunk, int32_t member);
    /// Counts a member's chunks as finished, once it has run all it claimed of a step: each
    /// member counts on a line of its own, once per step, so that members ending together do
    /// not queue for one shared count.
    void reportFinished(int32_t member, int32_t chunks);
    uint64_t finishedSoFar() const;

    // The step in hand: generation (23 bits), whether it is pinned, chunk count (20 bits), next
    // chunk (20 bits) in one word, so that a claim is one compare-and-swap that cannot mix two
    // steps. A pinned step's chunks are claimed from each member's own word instead, laid out the
    // same way with that member's first chunk, end and next chunk. The member sets its word up
    // for the step itself (or the first to claim from it): written by the caller, every word
    // would be a wait for its member as the step starts. The step's call goes on the ticket's
    // line, which the members read anyway.
    struct alignas(64) Step {
        std::atomic<uint64_t> ticket{0};
        Call call = nullptr;
        void* context = nullptr;
    };
    Step step;
    struct alignas(64) Claims {
        std::atomic<uint64_t> word{0};
    };
    std::unique_ptr<Claims[]> claims;
    struct alignas(64) Finished {
        std::atomic<uint64_t> chunks{0}; // run by the member so far, written by it alone
    };
    std::unique_ptr<Finished[]> finishedBy;
    uint64_t finishedTotal = 0; // of every step before the one in hand
    uint64_t plainSteps = 0;    // since the last pinned step
    std::atomic<int32_t> sleepers{0};
    std::atomic<bool> stopping{false};
    std::mutex failureLock;
    std::exception_ptr failure;
    std::atomic<bool> failed{false};
    std::vector<std::thread> workers;
};
