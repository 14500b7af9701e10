#include "app/Bootstrap.hpp"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "app/Messages.hpp"
#include "app/ResourceProbe.hpp"
#include "app/RunSettings.hpp"
#include "app/TreeBuilder.hpp"
#include "distance/DistanceMatrixBuilder.hpp"
#include "input/dataloader.hpp"
#include "nj/NaiveJoiner.hpp"
#include "nj/SortedMatrixJoiner.hpp"

namespace {

int32_t replicatesOfShare(int32_t total, int32_t share, int32_t shares) {
    return share < total ? (total - share + shares - 1) / shares : 0;
}

double sampleBytes(const dataloader& loader) {
    const double n = loader.getSequenceCount();
    if (!loader.fastDistance) return n * loader.getSequenceLength();
    const double planes = loader.sequenceType == PROTEIN ? 1.0 : 2.0;
    return n * planes * 16.0 * loader.getBlockCount();
}

// The tree of one sample, built as buildTree builds it with the given variant, writing nothing:
// it runs beside other replicates, and their messages are the first tree's.
std::unique_ptr<JoinTree> quietTree(Variant variant, EvolutionModel model, const dataloader& sample,
                                    int32_t threads) {
    DistanceMatrixBuilder builder(model, sample, nullptr);
    builder.compute(threads);
    auto matrix = std::make_unique<PhylipMatrixReader>(false, sample.getSequenceNames(), builder.takeRows());
    ProgressMeter hidden(false);
    // The replicate's share of the threads, not all of them for each replicate.
    JoinOptions options = joinOptions(settings);
    options.threads = threads;
    if (variant == Variant::Naive) {
        NaiveJoiner joiner(std::move(matrix), hidden, options);
        return joiner.computeTree();
    }
    SortedMatrixJoiner joiner(std::move(matrix), hidden, options);
    return joiner.computeTree();
}

std::vector<int32_t> countAllHere(const JoinTree& tree, const dataloader& loader, uint64_t seed,
                                  int32_t total, ProgressMeter& progress) {
    return countSupport(tree, loader, seed, total, 0, 1, progress);
}

SupportCounter currentCounter = &countAllHere;

void showReplicateDone(ProgressMeter& progress, double step) {
    progress.openInterval(step);
    progress.reportProgress(1.0);
    progress.closeInterval();
    verboseLine("Comparing trees...");
}

} // namespace

void setSupportCounter(SupportCounter counter) {
    currentCounter = counter ? counter : &countAllHere;
}

SupportCounter supportCounter() {
    return currentCounter;
}

int32_t replicateWorkers(int32_t threads, int32_t replicates, int32_t n, double alignmentBytes) {
    if (threads <= 1 || replicates <= 1) return 1;
    const double budget = probeMemoryBudget();
    const double square = static_cast<double>(n) * n;
    double perReplicate = 0;
    switch (chooseVariant(n, budget)) {
    case Variant::Sorted:
        perReplicate = 12.0 * square + alignmentBytes;
        break;
    case Variant::Naive:
        perReplicate = 4.0 * square + alignmentBytes;
        break;
    default:
        // The memory-efficient and disk variants were chosen because one tree fills the budget.
        return 1;
    }
    const double fitting = std::max(1.0, budget / perReplicate);
    return static_cast<int32_t>(
        std::min<double>({static_cast<double>(threads), static_cast<double>(replicates), fitting}));
}

std::vector<int32_t> countSupport(const JoinTree& tree, const dataloader& loader, uint64_t seed,
                                  int32_t total, int32_t share, int32_t shares, ProgressMeter& progress,
                                  double progressStep) {
    const double step = progressStep > 0 ? progressStep : 1.0 / (total + 1.0);
    std::vector<int32_t> counts(static_cast<size_t>(tree.leafCount), 0);
    const int32_t mine = replicatesOfShare(total, share, shares);
    const int32_t threads = std::max(settings.coresUsed, 1);
    const int32_t n = static_cast<int32_t>(loader.getSequenceCount());
    const int32_t workers = replicateWorkers(threads, mine, n, sampleBytes(loader));

    if (workers <= 1) {
        // One replicate at a time, each on all threads, with every message of a tree build.
        std::unique_ptr<dataloader> sample = loader.makeSampleStore();
        for (int32_t k = 0; k < mine; ++k) {
            sample->drawSample(loader, seed,
                               static_cast<uint64_t>(share) + static_cast<uint64_t>(k) * shares);
            progress.openInterval(step);
            std::unique_ptr<JoinTree> replicate = buildTree(sample.get(), progress);
            verboseLine("Comparing trees...");
            tree.countMatches(*replicate, counts);
        }
        return counts;
    }

    const Variant variant = chooseVariant(n, probeMemoryBudget());
    const EvolutionModel model = chooseEvolutionModel(settings.evolutionModel, progress.getReporter());
    const int32_t distanceThreads = std::max(1, threads / workers);
    std::mutex lock;
    std::condition_variable changed;
    int32_t next = 0;
    int32_t finished = 0;
    int32_t running = 0;
    std::exception_ptr failure;
    std::vector<std::vector<int32_t>> workerCounts(static_cast<size_t>(workers));

    auto work = [&](size_t w) {
        try {
            std::vector<int32_t>& own = workerCounts[w];
            own.assign(counts.size(), 0);
            std::unique_ptr<dataloader> sample = loader.makeSampleStore();
            for (;;) {
                int32_t k;
                {
                    std::lock_guard<std::mutex> guard(lock);
                    if (failure || next >= mine) break;
                    k = next++;
                }
                sample->drawSample(loader, seed,
                                   static_cast<uint64_t>(share) + static_cast<uint64_t>(k) * shares);
                std::unique_ptr<JoinTree> replicate = quietTree(variant, model, *sample, distanceThreads);
                tree.countMatches(*replicate, own);
                std::lock_guard<std::mutex> guard(lock);
                ++finished;
                changed.notify_all();
            }
        } catch (...) {
            std::lock_guard<std::mutex> guard(lock);
            if (!failure) failure = std::current_exception();
        }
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
            running -= workers - w;
            break;
        }
    }
    if (pool.empty()) {
        // Not even one thread: build them here, one by one.
        running = 1;
        work(0);
    }

    // The display and the verbose lines stay on this thread, one step per finished replicate.
    int32_t shown = 0;
    {
        std::unique_lock<std::mutex> guard(lock);
        for (;;) {
            changed.wait(guard, [&] { return finished > shown || running == 0; });
            const int32_t done = finished;
            const bool over = running == 0;
            guard.unlock();
            for (; shown < done; ++shown)
                showReplicateDone(progress, step);
            guard.lock();
            if (over && shown == finished) break;
        }
    }
    for (std::thread& thread : pool)
        thread.join();
    if (failure) std::rethrow_exception(failure);
    for (const std::vector<int32_t>& own : workerCounts)
        for (size_t k = 0; k < own.size(); ++k)
            counts[k] += own[k];
    return counts;
}
