#include "distance/DistanceWorker.hpp"

#include "app/Messages.hpp"

DistanceWorker::DistanceWorker(int32_t startRow, int32_t n, const dataloader& alignment,
                               float* const* targetRows, int32_t stride, bool diskMode, EvolutionModel model)
    : startRow(startRow), n(n), alignment(alignment), targetRows(targetRows), stride(stride),
      diskMode(diskMode), model(model), estimator(createEstimator(alignment)) {
    if (pthread_mutex_init(&mutex, nullptr) != 0) fatalLine("Could not create mutex");
    if (pthread_cond_init(&slotsChanged, nullptr) != 0) fatalLine("Could not create mutex");
}

DistanceWorker::~DistanceWorker() {
    pthread_cond_destroy(&slotsChanged);
    pthread_mutex_destroy(&mutex);
}

void* DistanceWorker::run(void* arg) {
    static_cast<DistanceWorker*>(arg)->computeRows();
    return nullptr;
}

void DistanceWorker::computeRows() {
    const SequenceType type = alignment.sequenceType;
    const int64_t ringSize = int64_t{RING_SLOTS} * stride;
    float maximum = 0.0f;
    PairCounts counts;
    for (int64_t i = startRow; i < n; i += stride) {
        const auto row = static_cast<int32_t>(i);
        float* target;
        int32_t firstColumn;
        if (diskMode) {
            waitForFreeBuffer();
            target = targetRows[i % ringSize];
            firstColumn = 0; // the whole row, diagonal included
        } else {
            target = targetRows[i];
            firstColumn = row + 1; // the strict upper triangle; the rest is mirrored later
        }
        for (int32_t j = firstColumn; j < n; ++j) {
            const float d = modelDistance(model, *estimator->countPair(row, j, counts), type);
            if (d > maximum) maximum = d;
            target[j] = d;
        }
        if (diskMode) markBufferFilled();
    }
    localMaximum = maximum;
}

// The count is read without the mutex first; the mutex orders the buffer contents with the count
// changes, and the condition lets the waiting side sleep instead of spinning.
void DistanceWorker::waitForFreeBuffer() {
    if (freeSlots.load(std::memory_order_acquire) != 0) return;
    pthread_mutex_lock(&mutex);
    while (freeSlots.load(std::memory_order_acquire) == 0)
        pthread_cond_wait(&slotsChanged, &mutex);
    pthread_mutex_unlock(&mutex);
}

void DistanceWorker::markBufferFilled() {
    pthread_mutex_lock(&mutex);
    freeSlots.fetch_sub(1, std::memory_order_acq_rel);
    pthread_cond_broadcast(&slotsChanged);
    pthread_mutex_unlock(&mutex);
}

void DistanceWorker::waitForFilledBuffer() {
    if (freeSlots.load(std::memory_order_acquire) != RING_SLOTS) return;
    pthread_mutex_lock(&mutex);
    while (freeSlots.load(std::memory_order_acquire) == RING_SLOTS)
        pthread_cond_wait(&slotsChanged, &mutex);
    pthread_mutex_unlock(&mutex);
}

void DistanceWorker::releaseBuffer() {
    pthread_mutex_lock(&mutex);
    freeSlots.fetch_add(1, std::memory_order_acq_rel);
    pthread_cond_broadcast(&slotsChanged);
    pthread_mutex_unlock(&mutex);
}
