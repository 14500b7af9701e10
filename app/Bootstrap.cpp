/*
 * Counts how often the clusters of a tree come back in trees built from resampled alignments.
 * countSupport works out its share of the replicates and asks replicateWorkers how many may run at
 * once. With one worker it builds them in turn through buildTree, with all messages; with more it
 * hands quietTree to countReplicatesSideBySide and shows progress from the calling thread. A
 * replaceable function pointer decides who counts the full set.
 */
#include "app/Bootstrap.hpp"

#include <algorithm>
#include <memory>

#include "api/Replicates.hpp"
#include "app/Messages.hpp"
#include "app/ResourceProbe.hpp"
#include "app/RunSettings.hpp"
#include "app/TreeBuilder.hpp"
#include "distance/DistanceMatrixBuilder.hpp"
#include "input/dataloader.hpp"
#include "nj/NaiveJoiner.hpp"
#include "nj/SortedMatrixJoiner.hpp"

namespace {

// Rounds (total - share) / shares up. For 10 replicates in 4 shares, shares 0 and 1 get 3 and
// shares 2 and 3 get 2; a share number at or beyond total gets none.
int32_t replicatesOfShare(int32_t total, int32_t share, int32_t shares) {
    return share < total ? (total - share + shares - 1) / shares : 0;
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
    // Any variant but Naive ends here. replicateWorkers allows more than one worker only when it
    // finds Sorted or Naive.
    SortedMatrixJoiner joiner(std::move(matrix), hidden, options);
    return joiner.computeTree();
}

std::vector<int32_t> countAllHere(const JoinTree& tree, const dataloader& loader, uint64_t seed,
                                  int32_t total, ProgressMeter& progress) {
    // Share 0 of 1 is the whole set, since r % 1 == 0 holds for each r.
    return countSupport(tree, loader, seed, total, 0, 1, progress);
}

SupportCounter currentCounter = &countAllHere;

void showReplicateDone(ProgressMeter& progress, double step) {
    // A parallel replicate reports nothing while it is built, so its whole step is opened, filled
    // and closed at once when it is done.
    progress.openInterval(step);
    progress.reportProgress(1.0);
    progress.closeInterval();
    verboseLine("Comparing trees...");
}

} // namespace

void setSupportCounter(SupportCounter counter) {
    // A null pointer is replaced here, so currentCounter can be called without a check.
    currentCounter = counter ? counter : &countAllHere;
}

SupportCounter supportCounter() {
    return currentCounter;
}

int32_t replicateWorkers(int32_t threads, int32_t replicates, int32_t n, double alignmentBytes) {
    if (threads <= 1 || replicates <= 1) return 1;
    const double budget = probeMemoryBudget();
    return replicatesSideBySide(chooseVariant(n, budget), threads, replicates, n, alignmentBytes, budget);
}

std::vector<int32_t> countSupport(const JoinTree& tree, const dataloader& loader, uint64_t seed,
                                  int32_t total, int32_t share, int32_t shares, ProgressMeter& progress,
                                  double progressStep) {
    // The default step divides by total, not by this share's count, and leaves one step over: 99
    // replicates advance by 0.01 each and cover 0.99.
    const double step = progressStep > 0 ? progressStep : 1.0 / (total + 1.0);
    const int32_t mine = replicatesOfShare(total, share, shares);
    const int32_t threads = std::max(settings.coresUsed, 1);
    const int32_t n = static_cast<int32_t>(loader.getSequenceCount());
    const int32_t workers = replicateWorkers(threads, mine, n, sampleBytes(loader));

    if (workers <= 1) {
        // One replicate at a time, each on all threads, with every message of a tree build.
        std::vector<int32_t> counts(static_cast<size_t>(tree.leafCount), 0);
        // One store serves all replicates in turn; each drawSample call refills it from the
        // original alignment.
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
    // Division rounds down so that the workers together stay within the thread count: 8 threads
    // and 3 workers give 2 each.
    const int32_t distanceThreads = std::max(1, threads / workers);
    // The display and the verbose lines stay on this thread, one step per finished replicate.
    return countReplicatesSideBySide(
        tree, loader, seed, mine, share, shares, workers,
        [&](const dataloader& sample) { return quietTree(variant, model, sample, distanceThreads); },
        [&] { showReplicateDone(progress, step); });
}
