// One thread of the distance stage: it fills rows startRow, startRow + stride, ... (of the row
// list when one is given) with its own estimator. In disk mode it fills a ring of 5 row buffers of its own,
// handed to the writing thread in row order; a mutex and a condition guard the count of free buffers.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <vector>

#include "distance/DistanceEstimate.hpp"
#include "distance/EvolutionModels.hpp"

class DistanceWorker {
  public:
    /// Buffers of the ring that belong to each worker in disk mode.
    static constexpr int32_t RING_SLOTS = 5;

    /// targetRows: memory mode the n matrix rows; disk mode the RING_SLOTS * stride ring
    /// buffers, row i going to buffer i mod (RING_SLOTS * stride). Throws a Failure with
    /// "Could not create mutex" when the mutex cannot be made.
    DistanceWorker(int32_t startRow, int32_t n, const dataloader& alignment, float* const* targetRows,
                   int32_t stride, bool diskMode, EvolutionModel model, const Reporter& reporter);
    /// Only the rows of rowList (increasing), the k-th of them at place k of the ring in disk
    /// mode.
    void restrictRows(const std::vector<int32_t>* rowList) { this->rowList = rowList; }
    ~DistanceWorker();
    DistanceWorker(const DistanceWorker&) = delete;
    DistanceWorker& operator=(const DistanceWorker&) = delete;

    /// Thread entry: arg is the DistanceWorker. Returns nullptr; what the work threw is kept for
    /// rethrowFailure.
    static void* run(void* arg);

    /// Any thread: asks the worker to stop after its current row and wakes it if it waits.
    void stop();
    /// Before the start: the worker also stops after its current row once request is set.
    void watch(const std::atomic<bool>* request) { stopRequest = request; }
    /// After the join: rethrows what the worker's thread threw, if anything.
    void rethrowFailure() const {
        if (failure) std::rethrow_exception(failure);
    }

    /// Writing thread, disk mode: blocks until this worker's next row in order is in its buffer.
    /// False when the worker stopped or failed instead: no row will come.
    bool waitForFilledBuffer();
    /// Writing thread, disk mode: gives the buffer just written out back to the worker.
    void releaseBuffer();

    /// The largest distance this worker computed; final once its thread is joined.
    float getLocalMaximum() const { return localMaximum; }
    /// The pairs (i < j) of this worker's rows that share no comparable site; final once joined.
    uint64_t getPairsWithoutSites() const { return pairsWithoutSites; }

  private:
    void computeRows();
    void computeUpperTriangle();
    void computeRingRows();
    bool waitForFreeBuffer();
    void markBufferFilled();
    void finishWaiting();
    bool stopWanted() const {
        return stopping.load(std::memory_order_acquire) ||
               (stopRequest && stopRequest->load(std::memory_order_acquire));
    }

    int32_t rowAt(int64_t place) const {
        return rowList ? (*rowList)[static_cast<size_t>(place)] : static_cast<int32_t>(place);
    }
    int64_t rowCount() const { return rowList ? static_cast<int64_t>(rowList->size()) : n; }

    const int32_t startRow;
    const std::vector<int32_t>* rowList = nullptr;
    const int32_t n;
    const dataloader& alignment;
    float* const* const targetRows;
    const int32_t stride;
    const bool diskMode;
    const EvolutionModel model;
    std::atomic<int32_t> freeSlots{RING_SLOTS};
    std::atomic<bool> stopping{false}; // set by stop()
    const std::atomic<bool>* stopRequest = nullptr;
    std::atomic<bool> finished{false}; // the worker's thread has left its work
    std::exception_ptr failure;        // written by the worker's thread, read after the join
    std::unique_ptr<DistanceEstimate> estimator;
    pthread_mutex_t mutex;
    pthread_cond_t slotsChanged;
    float localMaximum = 0.0f;
    uint64_t pairsWithoutSites = 0;
    static constexpr uint64_t COLUMN_BLOCK_BYTES = 128 * 1024;
    int64_t columnBlock = 1; // memory mode: columns per cache block
};
