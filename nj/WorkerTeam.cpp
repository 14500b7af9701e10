#include "nj/WorkerTeam.hpp"

#include <sched.h>

#include <system_error>

namespace {

constexpr int countShift = 20;
constexpr uint64_t pinnedBit = uint64_t{1} << 40;
constexpr int generationShift = 41;
constexpr uint64_t generationMask = (uint64_t{1} << 23) - 1;
constexpr uint64_t fieldMask = (uint64_t{1} << 20) - 1;
// Polls before a waiting worker sleeps: the steps of one join follow each other within
// microseconds, and a sleeping worker costs a wake-up on every step.
constexpr int spinPolls = 1 << 15;
constexpr int sweepDelayPolls = 32;

inline void relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

inline uint64_t nextChunk(uint64_t ticket) {
    return ticket & fieldMask;
}
inline uint64_t chunkCount(uint64_t ticket) {
    return (ticket >> countShift) & fieldMask;
}

} // namespace

WorkerTeam::WorkerTeam(int32_t threads)
    : claims(std::make_unique<Claims[]>(std::max(threads, 1))),
      finishedBy(std::make_unique<Finished[]>(std::max(threads, 1))) {
    try {
        for (int32_t member = 1; member < threads; ++member)
            workers.emplace_back([this, member] { workerLoop(member); });
    } catch (const std::system_error&) {
    }
}

WorkerTeam::~WorkerTeam() {
    stopping.store(true);
    step.ticket.fetch_add(uint64_t{1} << generationShift);
    step.ticket.notify_all();
    for (auto& worker : workers)
        worker.join();
}

void WorkerTeam::waitAWhile(int32_t polls) {
    relax();
    if ((polls & 1023) == 1023) sched_yield();
}

void WorkerTeam::runChunk(int32_t chunk, int32_t member) {
    // The claim holds the step: its call and context stay until every chunk is finished.
    runGuarded(step.call, step.context, chunk, member);
}

void WorkerTeam::runGuarded(Call what, void* where, int32_t chunk, int32_t member) {
    if (!failed.load(std::memory_order_relaxed)) {
        try {
            what(where, chunk, member);
        } catch (...) {
            std::lock_guard<std::mutex> hold(failureLock);
            if (!failure) failure = std::current_exception();
            failed.store(true, std::memory_order_relaxed);
        }
    }
}

void WorkerTeam::reportFinished(int32_t member, int32_t chunks) {
    std::atomic<uint64_t>& count = finishedBy[member].chunks;
    if (chunks > 0) count.store(count.load(std::memory_order_relaxed) + chunks, std::memory_order_release);
}

uint64_t WorkerTeam::finishedSoFar() const {
    uint64_t sum = 0;
    for (int32_t member = 0; member < size(); ++member)
        sum += finishedBy[member].chunks.load(std::memory_order_acquire);
    return sum;
}

bool WorkerTeam::runOneChunk(int32_t member) {
    uint64_t current = step.ticket.load(std::memory_order_acquire);
    while (nextChunk(current) < chunkCount(current)) {
        if (!step.ticket.compare_exchange_weak(current, current + 1, std::memory_order_acq_rel)) continue;
        runChunk(static_cast<int32_t>(nextChunk(current)), member);
        return true;
    }
    return false;
}

int32_t WorkerTeam::runPinnedChunks(int32_t member, uint64_t seen) {
    const int32_t members = size();
    const uint64_t generation = seen >> generationShift;
    const auto chunks = static_cast<int64_t>(chunkCount(seen));
    // Member m's chunks start at ceil(chunks * m / members).
    const auto firstOf = [chunks, members](int32_t owner) {
        return static_cast<uint64_t>((chunks * owner + members - 1) / members);
    };
    int32_t ran = 0;
    for (int32_t offset = 0; offset < members; ++offset) {
        if (offset == 1 && member != 0) {
            // The member's own chunks count before it looks at the others' words: a look at
            // all of them takes a microsecond or more, which the step's end need not wait for.
            // Most steps end within a moment, and then there is nothing to look for.
            reportFinished(member, ran);
            ran = 0;
            for (int32_t polls = 0; polls < sweepDelayPolls; ++polls) {
                if (step.ticket.load(std::memory_order_relaxed) != seen) return 0;
                relax();
            }
        }
        // Ended once the next step is in hand: nothing is left to take.
        if (offset > 0 && member != 0 && step.ticket.load(std::memory_order_relaxed) != seen) break;
        const int32_t owner = member + offset < members ? member + offset : member + offset - members;
        std::atomic<uint64_t>& word = claims[owner].word;
        uint64_t current = word.load(std::memory_order_acquire);
        while (true) {
            if ((current >> generationShift) != generation) {
                // Still set up for an earlier step. A member may set it up for this one only
                // while this one is in hand: one that saw the ticket late must not set a word of
                // a later step back. The caller is never late. Once this step has ended every
                // word has left the value read here, so a late compare-and-swap fails.
                if (member != 0 && step.ticket.load(std::memory_order_acquire) != seen) return ran;
                const uint64_t fresh =
                    (generation << generationShift) | (firstOf(owner + 1) << countShift) | firstOf(owner);
                if (!word.compare_exchange_weak(current, fresh, std::memory_order_acq_rel)) continue;
                current = fresh;
            }
            if (nextChunk(current) >= chunkCount(current)) break;
            if (!word.compare_exchange_weak(current, current + 1, std::memory_order_acq_rel)) continue;
            runChunk(static_cast<int32_t>(nextChunk(current)), member);
            ++ran;
            current = word.load(std::memory_order_acquire);
        }
    }
    return ran;
}

void WorkerTeam::dispatch(int32_t chunks, Call stepCall, void* stepContext, bool pinned, Call sideCall,
                          void* sideContext) {
    step.call = stepCall;
    step.context = stepContext;
    const uint64_t generation =
        ((step.ticket.load(std::memory_order_relaxed) >> generationShift) + 1) & generationMask;
    const uint64_t count = static_cast<uint64_t>(chunks) << countShift;
    // A pinned step's next chunk is its end: its chunks are claimed from the members' words.
    const uint64_t issued =
        (generation << generationShift) | count | (pinned ? pinnedBit | static_cast<uint64_t>(chunks) : 0);
    if (pinned) {
        plainSteps = 0;
    } else if (++plainSteps == generationMask / 2) {
        // A word left alone while the generations came round to its own would read as set up:
        // after so many steps without a pinned one, each is set up for this one, with no chunks.
        plainSteps = 0;
        for (int32_t member = 0; member < size(); ++member)
            claims[member].word.store(generation << generationShift, std::memory_order_relaxed);
    }
    step.ticket.store(issued, std::memory_order_seq_cst);
    if (sleepers.load(std::memory_order_seq_cst) > 0) step.ticket.notify_all();
    if (sideCall != nullptr) runGuarded(sideCall, sideContext, 0, 0);
    int32_t ran = pinned ? runPinnedChunks(0, issued) : 0;
    while (runOneChunk(0))
        ++ran;
    reportFinished(0, ran);
    // Every chunk of the steps before is counted already, so the count of this one is the rest.
    const uint64_t target = finishedTotal + static_cast<uint64_t>(chunks);
    for (int polls = 0; finishedSoFar() < target; ++polls) {
        // A member that holds a chunk but lost its processor needs it back.
        if (polls > spinPolls) sched_yield();
        relax();
    }
    finishedTotal = target;
    if (failed.load(std::memory_order_relaxed)) {
        failed.store(false, std::memory_order_relaxed);
        std::exception_ptr thrown;
        std::swap(thrown, failure);
        std::rethrow_exception(thrown);
    }
}

void WorkerTeam::workerLoop(int32_t member) {
    uint64_t pinnedDone = 0; // the ticket of the last pinned step this member worked on
    while (true) {
        int32_t ran = 0;
        while (runOneChunk(member))
            ++ran;
        reportFinished(member, ran);
        const uint64_t seen = step.ticket.load(std::memory_order_acquire);
        if (stopping.load(std::memory_order_acquire)) return;
        if (nextChunk(seen) < chunkCount(seen)) continue;
        if ((seen & pinnedBit) != 0 && seen != pinnedDone) {
            pinnedDone = seen;
            reportFinished(member, runPinnedChunks(member, seen));
            continue;
        }
        int polls = 0;
        while (step.ticket.load(std::memory_order_acquire) == seen && polls < spinPolls) {
            relax();
            // Keeps a team larger than its processors from starving the members with work.
            if ((++polls & 255) == 0) sched_yield();
        }
        if (step.ticket.load(std::memory_order_acquire) == seen) {
            sleepers.fetch_add(1, std::memory_order_seq_cst);
            step.ticket.wait(seen, std::memory_order_seq_cst);
            sleepers.fetch_sub(1, std::memory_order_seq_cst);
        }
    }
}
