// Pairs per second of the bit-parallel estimators against the plain calculator, and whole
// distance matrices on one thread against all threads, on generated DNA and protein alignments.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench/Bench.hpp"
#include "bench/BenchProcess.hpp"
#include "core/MachineLimits.hpp"
#include "distance/DistanceEstimate.hpp"
#include "distance/DistanceMatrixBuilder.hpp"
#include "tests/support/AlignmentGenerators.hpp"
#include "tests/support/TemporaryDirectory.hpp"

namespace {
// Estimator speed is measured per sequence pair, then over whole matrices at one thread and at the
// usable processor count, and finally, if a quorvex binary was named at build time, through the
// whole program against QuickTree. All three parts generate their alignments from recipeFor, so
// the runs compared within a row work on the same recipe and seed. Each part returns 0 or 1 and
// runDistanceBench merges the results. Only a missed speed target or a failed program run gives 1;
// the matrix timings and the largest matrix difference are just printed.
const char* const AMINO = "ACDEFGHIKLMNPQRSTVWY";

AlignmentRecipe recipeFor(SequenceType type, int32_t count, int32_t length, uint64_t seed) {
    AlignmentRecipe recipe;
    recipe.count = count;
    recipe.length = length;
    recipe.seed = seed;
    recipe.letters = type == DNA ? "ACGT" : AMINO;
    recipe.divergence = 0.3;
    recipe.extra.assign(1, '-'); // not a one-character literal: g++ 12 warns falsely on it
    recipe.extraRate = 0.05;
    return recipe;
}

// Pairs per second of one estimator on one thread: every pair i < j, over and over, for at
// least minSeconds.
double pairsPerSecond(const dataloader& store, double minSeconds, uint64_t& checksum) {
    // The estimator is picked from the store alone, so callers choose the bit-parallel or the
    // plain one by the flag they pass to makeAlignmentStore.
    auto estimator = createEstimator(store);
    const auto n = static_cast<int32_t>(store.getSequenceCount());
    uint64_t pairs = 0;
    const double start = benchNow();
    double elapsed = 0.0;
    // The clock is read only after a full pass, so minSeconds = 0 still gives one complete pass
    // and a longer run may overshoot by up to one pass. With 32 sequences a pass is 32 * 31 / 2 =
    // 496 pairs.
    do {
        for (int32_t i = 0; i < n; ++i)
            for (int32_t j = i + 1; j < n; ++j) {
                PairCounts counts;
                estimator->countPair(i, j, counts);
                // The counts feed a sum that is printed at the end, which makes them observable;
                // otherwise the optimizer could drop the work being timed.
                checksum += counts.transitions + counts.transversions + counts.sites;
                ++pairs;
            }
        elapsed = benchNow() - start;
    } while (elapsed < minSeconds);
    // Divides by the time really spent, not by minSeconds, so the overshoot does not distort the
    // rate.
    return static_cast<double>(pairs) / elapsed;
}

int comparePerPair(const BenchContext& context) {
    // Smoke runs time a single pass over 4 sequences, that is 6 pairs, which is enough to exercise
    // the code but not to judge speed.
    const double minSeconds = context.smoke ? 0.0 : 0.5;
    const int32_t count = context.smoke ? 4 : 32;
    int status = 0;
    uint64_t checksum = 0;
    std::printf("per pair, one thread (%d sequences, all pairs repeated)\n", count);
    std::printf("%-8s %7s %16s %16s %8s %8s\n", "type", "L", "bit pairs/s", "plain pairs/s", "ratio",
                "target");
    for (SequenceType type : {DNA, PROTEIN}) {
        for (int32_t length : {1000, 20000}) {
            const int32_t L = context.smoke ? length / 100 : length;
            const GeneratedAlignment alignment =
                generateAlignment(recipeFor(type, count, L, 77 + static_cast<uint64_t>(L)));
            // The store is a temporary that lives until the end of the full expression, so the
            // reference handed to pairsPerSecond stays valid for the whole measurement.
            const double fast =
                pairsPerSecond(*makeAlignmentStore(alignment, type, true), minSeconds, checksum);
            const double plain =
                pairsPerSecond(*makeAlignmentStore(alignment, type, false), minSeconds, checksum);
            const double ratio = fast / plain;
            // Judged on the nominal length, and only for the long sequences of a full run. The
            // 1000-letter rows and smoke rows leave the target column empty and cannot change the
            // status.
            const bool judged = length == 20000 && !context.smoke;
            const double target = type == DNA ? 20.0 : 5.0;
            std::printf("%-8s %7d %16.0f %16.0f %7.1fx %8s\n", type == DNA ? "DNA" : "protein", L, fast,
                        plain, ratio,
                        judged ? (ratio >= target ? (type == DNA ? ">=20x ok" : ">=5x ok") : "MISSED") : "");
            if (judged && ratio < target) status = 1;
        }
    }
    std::printf("(checksum %llu)\n", static_cast<unsigned long long>(checksum));
    return status;
}

// The result is destroyed only after the return value has been computed, so freeing the matrix is
// not part of the measured time.
double matrixSeconds(const dataloader& store, int32_t threads) {
    DistanceOptions options;
    options.threads = threads;
    const double start = benchNow();
    auto result = buildDistanceMatrix(store, options, false);
    return benchNow() - start;
}

// Prints speedups without a target, so it returns 0 whatever the timings are.
int compareMatrices(const BenchContext& context) {
    const int32_t processors = usableProcessors();
    std::printf("whole matrices, Kimura, memory mode: 1 thread vs %d\n", processors);
    std::printf("%-8s %-6s %6s %7s %10s %10s %8s %14s\n", "type", "kind", "n", "L", "1 thread", "all",
                "speedup", "all pairs/s");
    struct Shape {
        int32_t n;
        int32_t length;
    };
    // Both estimators: the bit-parallel ones (default) and the plain calculator of -f.
    for (bool fast : {true, false}) {
        for (SequenceType type : {DNA, PROTEIN}) {
            for (Shape shape : {Shape{2000, 1000}, Shape{500, 20000}}) {
                const int32_t n = context.smoke ? shape.n / 100 : shape.n;
                const int32_t L = context.smoke ? shape.length / 100 : shape.length;
                auto store = makeAlignmentStore(generateAlignment(recipeFor(type, n, L, 5)), type, fast);
                const double one = matrixSeconds(*store, 1);
                const double all = matrixSeconds(*store, processors);
                // Starting with 0.5 keeps the product in double, so it cannot overflow int32_t.
                // For n = 2000 this gives 1,999,000 pairs.
                const double pairs = 0.5 * n * (n - 1.0);
                std::printf("%-8s %-6s %6d %7d %9.3fs %9.3fs %7.1fx %14.0f\n",
                            type == DNA ? "DNA" : "protein", fast ? "bits" : "plain", n, L, one, all,
                            one / all, pairs / all);
            }
        }
    }
    return 0;
}

// The values of a PHYLIP square matrix text, row by row (names skipped).
std::vector<double> matrixValues(const std::string& path) {
    // The first line holds the count and is dropped. The first token of every later line is taken
    // as a name, so each row must sit on one line. A file that cannot be opened yields an empty
    // vector.
    std::ifstream in(path);
    std::vector<double> values;
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string name;
        fields >> name;
        double value;
        while (fields >> value)
            values.push_back(value);
    }
    return values;
}

// The whole program on a Stockholm file against QuickTree, matrix output and tree output.
// QuickTree's -kimura is the protein correction: its DNA matrix differs from quorvex's DNA Kimura
// distances, so only the protein matrices are expected to agree.
int compareWithQuickTree(const BenchContext& context) {
#ifdef QUORVEX_BINARY
    // An unset QUORVEX_BENCH_PEERS counts as 1, so the comparison runs in full mode unless it is
    // switched off.
    if (context.smoke || numberFromEnvironment("QUORVEX_BENCH_PEERS", 1) == 0) return 0;
    if (std::system("command -v quicktree >/dev/null 2>&1") != 0) {
        std::printf("quicktree not found: whole-program comparison skipped\n");
        return 0;
    }
    const std::string program = QUORVEX_BINARY;
    const int32_t processors = usableProcessors();
    TemporaryDirectory folder;
    std::printf("whole program on Stockholm files (quorvex all threads / one thread vs quicktree -kimura)\n");
    std::printf("%-6s %6s %7s %10s %10s %10s %9s %9s %10s %10s\n", "output", "n", "L", "quorvex", "-c 1",
                "quicktree", "ratio", "ratio 1t", "peak MB", "qt MB");
    struct Shape {
        SequenceType type;
        int32_t n;
        int32_t length;
    };
    // The DNA shape is the size of a real alignment QuickTree needs minutes for; opt out with
    // QUORVEX_BENCH_DISTANCE_DNA=0.
    std::vector<Shape> shapes = {{PROTEIN, 2000, 1000}, {PROTEIN, 500, 20000}};
    if (numberFromEnvironment("QUORVEX_BENCH_DISTANCE_DNA", 1) != 0) shapes.push_back({DNA, 5000, 8000});
    int status = 0;
    for (Shape shape : shapes) {
        // The same file names serve every shape and output kind, so each run must be read back
        // before the next one overwrites it.
        const std::string input = folder.file("input.sth");
        AlignmentRecipe recipe = recipeFor(shape.type, shape.n, shape.length, 3);
        recipe.treeLike = true; // a star would be the joiners' worst case, not a typical input
        recipe.divergence = 0.03;
        recipe.extraRate = 0.01;
        writeStockholmFile(input, generateAlignment(recipe));
        for (const char* output : {"m", "t"}) {
            const std::string ours = folder.file("ours.txt");
            const std::string oursOne = folder.file("ours1.txt");
            const std::string theirs = folder.file("theirs.txt");
            const Measured all =
                runProgram({program, input, "-o", output, "-c", std::to_string(processors)}, ours);
            const Measured one = runProgram({program, input, "-o", output, "-c", "1"}, oursOne);
            const Measured peer =
                runProgram({"quicktree", "-in", "a", "-out", output, "-kimura", input}, theirs);
            // Each row needs all three times for its ratios, so one failed run drops the row and
            // marks the benchmark as failed.
            if (!all.ok || !one.ok || !peer.ok) {
                std::printf("%-6s %6d %7d a run failed\n", output, shape.n, shape.length);
                status = 1;
                continue;
            }
            std::printf("%-4s %-1s %6d %7d %9.2fs %9.2fs %9.2fs %8.1fx %8.1fx %10.1f %10.1f\n",
                        shape.type == DNA ? "dna" : "prot", output, shape.n, shape.length, all.wallSeconds,
                        one.wallSeconds, peer.wallSeconds, peer.wallSeconds / all.wallSeconds,
                        peer.wallSeconds / one.wallSeconds, all.peakBytes / 1e6, peer.peakBytes / 1e6);
            if (output[0] == 'm') {
                const std::vector<double> a = matrixValues(ours);
                const std::vector<double> b = matrixValues(theirs);
                double largest = 0.0;
                // Stops at the shorter of the two lists to stay in bounds; both sizes are printed
                // next to the difference, so a length mismatch shows there.
                for (size_t k = 0; k < std::min(a.size(), b.size()); ++k)
                    largest = std::max(largest, std::fabs(a[k] - b[k]));
                std::printf("       matrices: %zu vs %zu values, largest difference %.2g\n", a.size(),
                            b.size(), largest);
            }
        }
    }
    return status;
#else
    (void)context;
    return 0;
#endif
}

int runDistanceBench(const BenchContext& context) {
    // A plain | evaluates all three calls, where || would stop at the first non-zero status. C++
    // leaves the order of the operands open, so no part may depend on another having run.
    const int status = comparePerPair(context) | compareMatrices(context) | compareWithQuickTree(context);
    std::printf("peak memory: %.1f MB\n", static_cast<double>(peakResidentBytes()) / 1e6);
    return status;
}

BenchRegistration registration{"distance", &runDistanceBench};
} // namespace
