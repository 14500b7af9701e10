#include "nj/WorkerTeam.hpp"

#include <sched.h>

#include <system_error>

namespace {

constexpr int countShift = 20;
constexpr int generationShift = 40;
constexpr uint64_t fieldMask = (uint64_t{1} << 20) - 1;
// Polls before a waiting worker sleeps: the steps of one join follow each other within
// microseconds, and a sleeping worker costs a wake-up on every step.
constexpr int spinPolls = 1 << 15;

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

WorkerTeam::WorkerTeam(int32_t threads) {
    try {
        for (int32_t member = 1; member < threads; ++member)
            workers.emplace_back([this, member] { workerLoop(member); });
    } catch (const std::system_error&) {
    }
}

WorkerTeam::~WorkerTeam() {
    stopping.store(true);
    ticket.fetch_add(uint64_t{1} << generationShift);
    ticket.notify_all();
    for (auto& worker : workers)
        worker.join();
}

bool WorkerTeam::runOneChunk(int32_t member) {
    uint64_t current = ticket.load(std::memory_order_acquire);
    while (nextChunk(current) < chunkCount(current)) {
        if (!ticket.compare_exchange_weak(current, current + 1, std::memory_order_acq_rel)) continue;
        // The claim holds the step: its call and context stay until every chunk is finished.
        if (!failed.load(std::memory_order_relaxed)) {
            try {
                call(context, static_cast<int32_t>(nextChunk(current)), member);
            } catch (...) {
                std::lock_guard<std::mutex> hold(failureLock);
                if (!failure) failure = std::current_exception();
                failed.store(true, std::memory_order_relaxed);
            }
        }
        finished.fetch_add(1, std::memory_order_release);
        return true;
    }
    return false;
}

void WorkerTeam::dispatch(int32_t chunks, Call stepCall, void* stepContext) {
    call = stepCall;
    context = stepContext;
    finished.store(0, std::memory_order_relaxed);
    const uint64_t generation = (ticket.load(std::memory_order_relaxed) >> generationShift) + 1;
    ticket.store((generation << generationShift) | (static_cast<uint64_t>(chunks) << countShift),
                 std::memory_order_seq_cst);
    if (sleepers.load(std::memory_order_seq_cst) > 0) ticket.notify_all();
    while (runOneChunk(0)) {
    }
    for (int polls = 0; finished.load(std::memory_order_acquire) < chunks; ++polls) {
        // A member that holds a chunk but lost its processor needs it back.
        if (polls > spinPolls) sched_yield();
        relax();
    }
    if (failed.load(std::memory_order_relaxed)) {
        failed.store(false, std::memory_order_relaxed);
        std::exception_ptr thrown;
        std::swap(thrown, failure);
        std::rethrow_exception(thrown);
    }
}

void WorkerTeam::workerLoop(int32_t member) {
    while (true) {
        while (runOneChunk(member)) {
        }
        const uint64_t seen = ticket.load(std::memory_order_acquire);
        if (stopping.load(std::memory_order_acquire)) return;
        if (nextChunk(seen) < chunkCount(seen)) continue;
        int polls = 0;
        while (ticket.load(std::memory_order_acquire) == seen && polls < spinPolls) {
            relax();
            // Keeps a team larger than its processors from starving the members with work.
            if ((++polls & 255) == 0) sched_yield();
        }
        if (ticket.load(std::memory_order_acquire) == seen) {
            sleepers.fetch_add(1, std::memory_order_seq_cst);
            ticket.wait(seen, std::memory_order_seq_cst);
            sleepers.fetch_sub(1, std::memory_order_seq_cst);
        }
    }
}
