// Small pieces shared by the sorted-search joiners.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "core/MachineLimits.hpp"

/// Seconds on a monotonic clock (for the joiners' profiles).
inline double joinSecondsNow() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

/// Threads for the independent per-row work at a joiner's start: coresUsed (the usable processors
/// when it is 0 or less), never more than the processors, and 1 below minimumRows rows.
inline int32_t startThreadCount(int32_t coresUsed, int32_t rows, int32_t minimumRows) {
    const auto processors = static_cast<int32_t>(std::thread::hardware_concurrency());
    int32_t threads = coresUsed > 0 ? coresUsed : usableProcessors();
    if (processors > 0 && threads > processors) threads = processors;
    if (threads < 1 || rows < minimumRows) threads = 1;
    return threads;
}

/// Calls work(x, worker) for every x from count - 1 down to 0, spread over `threads` threads
/// (worker 0 is the calling thread). The work of one x must not depend on any other x. What the
/// work throws stops the handing out of rows and is rethrown here once every thread is joined.
template <class Work> void forEachRow(int32_t count, int32_t threads, Work&& work) {
    if (threads <= 1) {
        for (int32_t x = count - 1; x >= 0; --x)
            work(x, 0);
        return;
    }
    std::atomic<int32_t> next{count - 1};
    std::mutex failureLock;
    std::exception_ptr failure;
    auto worker = [&](int32_t index) {
        try {
            for (int32_t x = next.fetch_sub(1); x >= 0; x = next.fetch_sub(1))
                work(x, index);
        } catch (...) {
            next.store(-1);
            const std::lock_guard<std::mutex> hold(failureLock);
            if (!failure) failure = std::current_exception();
        }
    };
    std::vector<std::thread> pool;
    // The rows are handed out as workers ask, so a thread the system refuses only costs time.
    try {
        pool.reserve(static_cast<size_t>(threads - 1));
        for (int32_t t = 1; t < threads; ++t)
            pool.emplace_back(worker, t);
    } catch (const std::system_error&) {
    } catch (const std::bad_alloc&) {
    }
    worker(0);
    for (auto& thread : pool)
        thread.join();
    if (failure) std::rethrow_exception(failure);
}

/// The no-negative-length rule: a negative length moves onto the other edge of the pair.
inline void clampNegativeLengths(double& lengthA, double& lengthB) {
    if (lengthA < 0) {
        lengthB += lengthA;
        lengthA = 0;
    }
    if (lengthB < 0) {
        lengthA += lengthB;
        if (lengthA < 0) lengthA = 0;
        lengthB = 0;
    }
}
