/*
 * Computes one thread's share of the pairwise distances, with its largest distance and its count
 * of pairs without comparable sites. Control goes from run through computeRows to the columns
 * right of the diagonal in memory mode, or to whole rows in disk mode. In disk mode the worker
 * waits for a free buffer, fills it and marks it filled, while the writing thread waits for a
 * filled one and releases it after use. Both sides share freeSlots; the stopping and finished
 * flags end their waits.
 */
#include "distance/DistanceWorker.hpp"

#include <algorithm>

#include "core/Failure.hpp"

DistanceWorker::DistanceWorker(int32_t startRow, int32_t n, const dataloader& alignment,
                               float* const* targetRows, int32_t stride, bool diskMode, EvolutionModel model,
                               const Reporter& reporter)
    : startRow(startRow), n(n), alignment(alignment), targetRows(targetRows), stride(stride),
      diskMode(diskMode), model(model), estimator(createEstimator(alignment, reporter)) {
    const uint64_t blocks = alignment.getBlockCount();
    uint64_t bytesPerSequence = alignment.getSequenceLength();
    if (alignment.fastDistance)
        bytesPerSequence = (alignment.sequenceType == DNA ? 2 : 1) * blocks * sizeof(Block128);
    // Counts the columns whose sequences fit in COLUMN_BLOCK_BYTES: at 2048 bytes per sequence,
    // 131072 / 2048 gives 64. The inner maximum avoids a division by zero; the outer keeps the
    // block loop advancing when one sequence exceeds the budget.
    columnBlock = static_cast<int64_t>(
        std::max<uint64_t>(1, COLUMN_BLOCK_BYTES / std::max<uint64_t>(1, bytesPerSequence)));
    if (pthread_mutex_init(&mutex, nullptr) != 0) failLine("Could not create mutex");
    if (pthread_cond_init(&slotsChanged, nullptr) != 0) {
        // The destructor does not run when a constructor throws, so the mutex made above is
        // destroyed here.
        pthread_mutex_destroy(&mutex);
        failLine("Could not create mutex");
    }
}

DistanceWorker::~DistanceWorker() {
    pthread_cond_destroy(&slotsChanged);
    pthread_mutex_destroy(&mutex);
}

void* DistanceWorker::run(void* arg) {
    auto& worker = *static_cast<DistanceWorker*>(arg);
    try {
        worker.computeRows();
    } catch (...) {
        // An exception must not leave a pthread start routine, so it is stored until the join.
        worker.failure = std::current_exception();
    }
    worker.finishWaiting();
    return nullptr;
}

void DistanceWorker::stop() {
    pthread_mutex_lock(&mutex);
    // Set under the mutex, so a worker that has tested the flag but is not yet asleep cannot miss
    // the broadcast.
    stopping.store(true, std::memory_order_release);
    pthread_cond_broadcast(&slotsChanged);
    pthread_mutex_unlock(&mutex);
}

// Wakes the writing thread should it wait for a row this worker no longer fills.
void DistanceWorker::finishWaiting() {
    pthread_mutex_lock(&mutex);
    finished.store(true, std::memory_order_release);
    pthread_cond_broadcast(&slotsChanged);
    pthread_mutex_unlock(&mutex);
}

void DistanceWorker::computeRows() {
    if (diskMode)
        computeRingRows();
    else
        computeUpperTriangle();
}

// Columns are taken in blocks small enough to stay in the core's cache while every row of this
// worker passes over them; each entry is still countPair(i, j) for its own i and j.
void DistanceWorker::computeUpperTriangle() {
    const SequenceType type = alignment.sequenceType;
    float maximum = 0.0f;
    uint64_t withoutSites = 0;
    PairCounts counts;
    for (int64_t blockStart = 0; blockStart < n; blockStart += columnBlock) {
        const int64_t blockEnd = std::min<int64_t>(n, blockStart + columnBlock);
        for (int64_t place = startRow; place < rowCount(); place += stride) {
            if (stopWanted()) return;
            const int32_t row = rowAt(place);
            // Rows must grow with place, so no later row has columns in this block either. With
            // blocks of 4, row 5 leaves at columns 0-3, then takes 6-7, then goes on from 8.
            if (row + 1 >= blockEnd) break;
            float* target = targetRows[row];
            for (auto j = static_cast<int32_t>(std::max<int64_t>(row + 1, blockStart)); j < blockEnd; ++j) {
                const float d = modelDistance(model, *estimator->countPair(row, j, counts), type);
                if (d > maximum) maximum = d;
                withoutSites += counts.sites == 0;
                target[j] = d;
            }
        }
    }
    localMaximum = maximum;
    pairsWithoutSites = withoutSites;
}

// Whole rows, diagonal included, in row order through this worker's buffers of the ring.
void DistanceWorker::computeRingRows() {
    const SequenceType type = alignment.sequenceType;
    const int64_t ringSize = int64_t{RING_SLOTS} * stride;
    float maximum = 0.0f;
    uint64_t withoutSites = 0;
    PairCounts counts;
    for (int64_t place = startRow; place < rowCount(); place += stride) {
        const int32_t row = rowAt(place);
        if (!waitForFreeBuffer()) return;
        // With stride 4 the ring has 20 buffers: worker 1 uses 1, 5, 9, 13 and 17, and place 21
        // returns to 1.
        float* target = targetRows[place % ringSize];
        for (int32_t j = 0; j < n; ++j) {
            const float d = modelDistance(model, *estimator->countPair(row, j, counts), type);
            if (d > maximum) maximum = d;
            withoutSites += j > row && counts.sites == 0; // each pair once
            target[j] = d;
        }
        markBufferFilled();
    }
    localMaximum = maximum;
    pairsWithoutSites = withoutSites;
}

// The count is read without the mutex first; the mutex orders the buffer contents with the count
// changes, and the condition lets the waiting side sleep instead of spinning.
bool DistanceWorker::waitForFreeBuffer() {
    if (stopWanted()) return false;
    // Only this worker lowers the count, so a nonzero value read here cannot fall to zero before
    // the buffer is used.
    if (freeSlots.load(std::memory_order_acquire) != 0) return true;
    pthread_mutex_lock(&mutex);
    while (freeSlots.load(std::memory_order_acquire) == 0 && !stopping.load(std::memory_order_acquire))
        pthread_cond_wait(&slotsChanged, &mutex);
    pthread_mutex_unlock(&mutex);
    return !stopping.load(std::memory_order_acquire);
}

void DistanceWorker::markBufferFilled() {
    pthread_mutex_lock(&mutex);
    freeSlots.fetch_sub(1, std::memory_order_acq_rel);
    pthread_cond_broadcast(&slotsChanged);
    pthread_mutex_unlock(&mutex);
}

bool DistanceWorker::waitForFilledBuffer() {
    if (freeSlots.load(std::memory_order_acquire) != RING_SLOTS) return true;
    pthread_mutex_lock(&mutex);
    while (freeSlots.load(std::memory_order_acquire) == RING_SLOTS &&
           !finished.load(std::memory_order_acquire))
        pthread_cond_wait(&slotsChanged, &mutex);
    pthread_mutex_unlock(&mutex);
    // Rows filled before the worker finished are still handed over; the result is false only when
    // no filled buffer is left.
    return freeSlots.load(std::memory_order_acquire) != RING_SLOTS;
}

void DistanceWorker::releaseBuffer() {
    // The worker may overwrite the buffer once the count rises, so the caller must be done with
    // its values.
    pthread_mutex_lock(&mutex);
    freeSlots.fetch_add(1, std::memory_order_acq_rel);
    pthread_cond_broadcast(&slotsChanged);
    pthread_mutex_unlock(&mutex);
}
