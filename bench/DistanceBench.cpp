// Pairs per second of the bit-parallel estimators against the plain calculator, and whole
// distance matrices on one thread against all threads, on generated DNA and protein alignments.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <sstream>

#include "app/RunSettings.hpp"
#include "bench/Bench.hpp"
#include "distance/DistanceEstimate.hpp"
#include "distance/DistanceMatrixBuilder.hpp"
#include "tests/support/AlignmentGenerators.hpp"

namespace {
const char* const AMINO = "ACDEFGHIKLMNPQRSTVWY";

AlignmentRecipe recipeFor(SequenceType type, int32_t count, int32_t length, uint64_t seed) {
    AlignmentRecipe recipe;
    recipe.count = count;
    recipe.length = length;
    recipe.seed = seed;
    recipe.letters = type == DNA ? "ACGT" : AMINO;
    recipe.divergence = 0.3;
    recipe.extra = "-";
    recipe.extraRate = 0.05;
    return recipe;
}

// Pairs per second of one estimator on one thread: every pair i < j, over and over, for at
// least minSeconds.
double pairsPerSecond(const dataloader& store, double minSeconds, uint64_t& checksum) {
    auto estimator = createEstimator(store);
    const auto n = static_cast<int32_t>(store.getSequenceCount());
    uint64_t pairs = 0;
    const double start = benchNow();
    double elapsed = 0.0;
    do {
        for (int32_t i = 0; i < n; ++i)
            for (int32_t j = i + 1; j < n; ++j) {
                PairCounts counts;
                estimator->countPair(i, j, counts);
                checksum += counts.transitions + counts.transversions + counts.sites;
                ++pairs;
            }
        elapsed = benchNow() - start;
    } while (elapsed < minSeconds);
    return static_cast<double>(pairs) / elapsed;
}

int comparePerPair(const BenchContext& context) {
    const double minSeconds = context.smoke ? 0.0 : 0.5;
    const int32_t count = context.smoke ? 4 : 32;
    int status = 0;
    uint64_t checksum = 0;
    std::printf("per pair, one thread (%d sequences, all pairs repeated)\n", count);
    std::printf("%-8s %7s %16s %16s %8s %8s\n", "type", "L", "bit pairs/s", "plain pairs/s", "ratio", "target");
    for (SequenceType type : {DNA, PROTEIN}) {
        for (int32_t length : {1000, 20000}) {
            const int32_t L = context.smoke ? length / 100 : length;
            const GeneratedAlignment alignment = generateAlignment(recipeFor(type, count, L, 77 + static_cast<uint64_t>(L)));
            const double fast = pairsPerSecond(*makeAlignmentStore(alignment, type, true), minSeconds, checksum);
            const double plain = pairsPerSecond(*makeAlignmentStore(alignment, type, false), minSeconds, checksum);
            const double ratio = fast / plain;
            const bool judged = length == 20000 && !context.smoke;
            const double target = type == DNA ? 20.0 : 5.0;
            std::printf("%-8s %7d %16.0f %16.0f %7.1fx %8s\n", type == DNA ? "DNA" : "protein", L, fast, plain, ratio,
                        judged ? (ratio >= target ? (type == DNA ? ">=20x ok" : ">=5x ok") : "MISSED") : "");
            if (judged && ratio < target) status = 1;
        }
    }
    std::printf("(checksum %llu)\n", static_cast<unsigned long long>(checksum));
    return status;
}

double matrixSeconds(const dataloader& store, int32_t threads) {
    settings.coresUsed = threads;
    std::ostringstream unused;
    const double start = benchNow();
    auto result = buildDistanceMatrix(false, unused, false, store);
    return benchNow() - start;
}

int compareMatrices(const BenchContext& context) {
    const auto processors = static_cast<int32_t>(std::max(1L, sysconf(_SC_NPROCESSORS_ONLN)));
    std::printf("whole matrices, Kimura, memory mode, bit-parallel estimators: 1 thread vs %d\n", processors);
    std::printf("%-8s %6s %7s %10s %10s %8s %14s\n", "type", "n", "L", "1 thread", "all", "speedup", "all pairs/s");
    struct Shape {
        int32_t n;
        int32_t length;
    };
    for (SequenceType type : {DNA, PROTEIN}) {
        for (Shape shape : {Shape{2000, 1000}, Shape{500, 20000}}) {
            const int32_t n = context.smoke ? shape.n / 100 : shape.n;
            const int32_t L = context.smoke ? shape.length / 100 : shape.length;
            auto store = makeAlignmentStore(generateAlignment(recipeFor(type, n, L, 5)), type, true);
            const double one = matrixSeconds(*store, 1);
            const double all = matrixSeconds(*store, processors);
            const double pairs = 0.5 * n * (n - 1.0);
            std::printf("%-8s %6d %7d %9.3fs %9.3fs %7.1fx %14.0f\n", type == DNA ? "DNA" : "protein", n, L, one, all,
                        one / all, pairs / all);
        }
    }
    return 0;
}

int runDistanceBench(const BenchContext& context) {
    const RunSettings saved = settings;
    settings.verbose = false;
    settings.evolutionModel = "";
    settings.fastDistance = true;
    const int status = comparePerPair(context) | compareMatrices(context);
    std::printf("peak memory: %.1f MB\n", static_cast<double>(peakResidentBytes()) / 1e6);
    settings = saved;
    return status;
}

BenchRegistration registration{"distance", &runDistanceBench};
}  // namespace
