/*
 * Estimates how many bootstrap replicates fit side by side and runs them on a pool of threads.
 * Workers take replicate numbers from a shared counter, build and compare trees without holding
 * the lock, and add to count vectors of their own. The calling thread meanwhile reports finished
 * replicates, then joins the pool and sums the vectors. The mutex guards the counters and the
 * first failure.
 */
#include "api/Replicates.hpp"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

double sampleBytes(const dataloader& alignment) {
    const double n = alignment.getSequenceCount();
    if (!alignment.fastDistance) return n * alignment.getSequenceLength();
    // In the fast encoding a block takes 16 bytes per plane: 100 nucleotide sequences of 8 blocks
    // need 100 * 2 * 16 * 8 = 25,600 bytes.
    const double planes = alignment.sequenceType == PROTEIN ? 1.0 : 2.0;
    return n * planes * 16.0 * alignment.getBlockCount();
}

int32_t replicatesSideBySide(Variant variant, int32_t threads, int32_t replicates, int32_t n,
                             double alignmentBytes, double budget) {
    if (threads <= 1 || replicates <= 1) return 1;
    const double square = static_cast<double>(n) * n;
    double perReplicate = 0;
    switch (variant) {
    case Variant::Sorted:
        perReplicate = 12.0 * square + alignmentBytes;
        break;
    case Variant::Naive:
        perReplicate = 4.0 * square + alignmentBytes;
        break;
    default:
        return 1;
    }
    // At least one replicate runs even when the budget is too small for it. Sorted with n = 1000
    // and a 1,000,000 byte alignment needs 13,000,000 bytes each, so 40,000,000 bytes allow 3.
    const double fitting = std::max(1.0, budget / perReplicate);
    return static_cast<int32_t>(
        std::min<double>({static_cast<double>(threads), static_cast<double>(replicates), fitting}));
}

std::vector<int32_t>
countReplicatesSideBySide(const JoinTree& tree, const dataloader& alignment, uint64_t seed, int32_t count,
                          int32_t share, int32_t shares, int32_t workers,
                          const std::function<std::unique_ptr<JoinTree>(const dataloader& sample)>& build,
                          const std::function<void()>& done) {
    std::vector<int32_t> counts(static_cast<size_t>(tree.leafCount), 0);
    std::mutex lock;
    std::condition_variable changed;
    int32_t next = 0;
    int32_t finished = 0;
    int32_t running = 0;
    std::exception_ptr failure;
    std::vector<std::vector<int32_t>> workerCounts(static_cast<size_t>(std::max(workers, 1)));

    auto work = [&](size_t w) {
        try {
            std::vector<int32_t>& own = workerCounts[w];
            own.assign(counts.size(), 0);
            std::unique_ptr<dataloader> sample = alignment.makeSampleStore();
            for (;;) {
                int32_t k;
                {
                    std::lock_guard<std::mutex> guard(lock);
                    if (failure || next >= count) break;
                    k = next++;
                }
                // The number depends on k alone, not on the worker: share 1 of 4 with k = 2 draws
                // replicate 9.
                sample->drawSample(alignment, seed,
                                   static_cast<uint64_t>(share) + static_cast<uint64_t>(k) * shares);
                std::unique_ptr<JoinTree> replicate = build(*sample);
                tree.countMatches(*replicate, own);
                std::lock_guard<std::mutex> guard(lock);
                ++finished;
                changed.notify_all();
            }
        } catch (...) {
            std::lock_guard<std::mutex> guard(lock);
            if (!failure) failure = std::current_exception();
        }
        // Reached after a normal end and after a failure alike, so running gets to 0 and the
        // waiting caller wakes.
        std::lock_guard<std::mutex> guard(lock);
        --running;
        changed.notify_all();
    };

    std::vector<std::thread> pool;
    {
        std::lock_guard<std::mutex> guard(lock);
        running = workers;
    }
    for (int32_t w = 0; w < workers; ++w) {
        try {
            pool.emplace_back(work, static_cast<size_t>(w));
        } catch (const std::system_error&) {
            // A thread the system refuses only costs time: the others take its replicates.
            std::lock_guard<std::mutex> guard(lock);
            // Takes off the threads that never started: with 8 workers and a refusal at w = 5,
            // five run and 3 are subtracted.
            running -= workers - w;
            break;
        }
    }
    if (pool.empty()) {
        // Not even one thread: build them here, one by one.
        running = 1;
        // Slot 0 exists even for workers = 0. The done() calls then all follow after the last
        // replicate.
        work(0);
    }

    // What the caller shows stays on this thread, one step per finished replicate.
    int32_t shown = 0;
    {
        std::unique_lock<std::mutex> guard(lock);
        for (;;) {
            changed.wait(guard, [&] { return finished > shown || running == 0; });
            const int32_t reached = finished;
            const bool over = running == 0;
            // The lock is released while done() runs, so a slow display does not hold up the
            // workers.
            guard.unlock();
            try {
                for (; shown < reached; ++shown)
                    done();
            } catch (...) {
                // The threads stop at their next replicate and are joined before it is rethrown.
                std::lock_guard<std::mutex> hold(lock);
                if (!failure) failure = std::current_exception();
                // Skips the steps left in this batch; otherwise shown could stay below finished
                // and the loop would not end.
                shown = reached;
            }
            guard.lock();
            if (over && shown == finished) break;
        }
    }
    for (std::thread& thread : pool)
        thread.join();
    if (failure) std::rethrow_exception(failure);
    // The vectors are read only after the joins. One whose thread never started is empty and adds
    // nothing.
    for (const std::vector<int32_t>& own : workerCounts)
        for (size_t k = 0; k < own.size(); ++k)
            counts[k] += own[k];
    return counts;
}
