// Bootstrap support: 100 replicates on generated DNA alignments, each replicate split into its
// distances, its tree and its comparison with the first tree; then the whole program against
// QuickTree's bootstrap on the same file.
//
// QuickTree's canonical joiner is cubic, so it runs fewer replicates (QUORVEX_BENCH_PEER_REPLICATES,
// default 10 at 1,000 taxa and 1 at 5,000) and the ratio is taken per tree. The shapes can be replaced
// with QUORVEX_BENCH_BOOT_SHAPES=countxlength,... and the replicate count with QUORVEX_BENCH_REPLICATES.
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "app/ResourceProbe.hpp"
#include "bench/Bench.hpp"
#include "bench/BenchProcess.hpp"
#include "core/ProgressMeter.hpp"
#include "distance/DistanceMatrixBuilder.hpp"
#include "nj/SortedMatrixJoiner.hpp"
#include "tests/support/AlignmentGenerators.hpp"
#include "tests/support/TemporaryDirectory.hpp"

namespace {
// One alignment size to measure; peerReplicates is how many replicates QuickTree runs on it unless
// the environment sets another number.
struct Shape {
    int32_t count;
    int32_t length;
    int64_t peerReplicates;
};

std::vector<Shape> bootstrapShapes(bool smoke) {
    if (smoke) return {{30, 50, 1}};
    // Only an unset variable selects the default shapes. One that is set but empty gives an empty
    // list, and the table then has no rows. Smoke runs ignore the variable altogether.
    if (std::getenv("QUORVEX_BENCH_BOOT_SHAPES") == nullptr) return {{1000, 1000, 10}, {5000, 500, 1}};
    std::vector<Shape> shapes;
    for (const AlignmentShape& shape : shapesFromEnvironment("QUORVEX_BENCH_BOOT_SHAPES", {}))
        shapes.push_back({shape.count, shape.length, 1});
    return shapes;
}

// Builds the tree of the original alignment, which the replicates are compared with. The rows are
// moved out of result into the reader, and the reader into the joiner, so neither can be used
// again here. The replicate loop below repeats these steps inline because it needs a clock reading
// between them.
std::unique_ptr<JoinTree> treeOf(dataloader& store, const DistanceOptions& options, ProgressMeter& progress) {
    std::unique_ptr<DistanceMatrixResult> result = buildDistanceMatrix(store, options, false);
    auto matrix = std::make_unique<PhylipMatrixReader>(false, result->names, std::move(result->rows));
    SortedMatrixJoiner joiner(std::move(matrix), progress, JoinOptions{false, options.threads});
    return joiner.computeTree();
}

// Mean seconds per replicate for distances, tree and comparison, in this process's child.
Measured splitReplicates(const GeneratedAlignment& alignment, int32_t replicates) {
    // The fork gives the child its own copy of the alignment, so capturing by reference is enough.
    // Loading the store and building the first tree happen outside the timed spans.
    return inChild([&]() {
        DistanceOptions options;
        options.threads = usableProcessors();
        std::unique_ptr<dataloader> store = makeAlignmentStore(alignment, DNA, true);
        ProgressMeter progress;
        std::unique_ptr<JoinTree> first = treeOf(*store, options, progress);
        std::unique_ptr<dataloader> sample = store->makeSampleStore();
        double distances = 0, trees = 0, comparisons = 0;
        for (int32_t r = 0; r < replicates; ++r) {
            // The sample store is reused and refilled for each replicate. Drawing comes before the
            // first clock reading, so resampling is in none of the three figures.
            sample->drawSample(*store, 7, static_cast<uint64_t>(r));
            const double start = benchNow();
            std::unique_ptr<DistanceMatrixResult> result = buildDistanceMatrix(*sample, options, false);
            const double computed = benchNow();
            // Wrapping the matrix and setting up the joiner count as tree time. With readings at
            // 10.0, 10.3 and 10.8 s and the comparison done at 10.81 s, the replicate adds 0.3 s
            // to distances, 0.5 s to trees and 0.01 s to comparisons.
            auto matrix = std::make_unique<PhylipMatrixReader>(false, result->names, std::move(result->rows));
            SortedMatrixJoiner joiner(std::move(matrix), progress, JoinOptions{false, options.threads});
            std::unique_ptr<JoinTree> replicate = joiner.computeTree();
            const double built = benchNow();
            first->compareWith(*replicate);
            comparisons += benchNow() - built;
            distances += computed - start;
            trees += built - computed;
        }
        // The pipe carries bare numbers, so this order is the contract with the caller, which
        // expects exactly three values and prints them in milliseconds.
        return std::vector<double>{distances / replicates, trees / replicates, comparisons / replicates};
    });
}
} // namespace

// Prints one table row per shape. A failed run of quorvex or of the split, or trees that depend on
// the thread count, makes the status 1, but the remaining shapes are still measured.
int runBootstrapBench(const BenchContext& context) {
    const int32_t replicates =
        context.smoke ? 3 : static_cast<int32_t>(numberFromEnvironment("QUORVEX_BENCH_REPLICATES", 100));
    // Smoke runs leave QuickTree out even where it is installed.
    const bool peer = !context.smoke && programExists("quicktree");
    if (!peer && !context.smoke) std::printf("quicktree not found: peer columns skipped\n");
    std::printf("%d replicates; all %d processors for the distances\n", replicates, usableProcessors());
    std::printf("%6s %6s | %9s %9s %9s | %9s %9s %7s %6s %8s | %8s %9s %8s\n", "seqs", "sites", "dist ms",
                "tree ms", "cmp ms", "-c 1 s", "whole s", "speedup", "busy", "peak MB", "qt boots", "qt s",
                "per-tree");
    // Lives outside the loop, so the shapes share the file names; runProgram truncates its output
    // file, and no result of an earlier shape remains in it.
    TemporaryDirectory directory;
    int status = 0;
    for (const Shape& shape : bootstrapShapes(context.smoke)) {
        AlignmentRecipe recipe;
        recipe.count = shape.count;
        recipe.length = shape.length;
        recipe.seed = 11;
        recipe.treeLike = true;
        const GeneratedAlignment alignment = generateAlignment(recipe);
        const std::string file = directory.file("boot.sth");
        writeStockholmFile(file, alignment);

        const Measured split = splitReplicates(alignment, replicates);
        const std::vector<std::string> boot = {QUORVEX_BINARY, "-b", std::to_string(replicates), "--seed",
                                               "7"};
        // Copies the common arguments on each call, giving for example -b 100 --seed 7 -c 1
        // boot.sth after the program name.
        auto withCores = [&](const char* cores) {
            std::vector<std::string> args = boot;
            args.insert(args.end(), {"-c", cores, file});
            return args;
        };
        const Measured serial = runProgram(withCores("1"), directory.file("serial.nwk"));
        const Measured whole = runProgram(withCores("0"), directory.file("ours.nwk"));
        // Has to come before the row is printed, which indexes split.values and divides by the
        // wall time.
        if (!split.ok || split.values.size() != 3 || !whole.ok || !serial.ok) {
            std::printf("%6d %6d | failed\n", shape.count, shape.length);
            status = 1;
            continue;
        }
        // Compares the two outputs as text. A difference is reported and fails the benchmark, yet
        // the timings are still printed.
        if (readWholeFile(directory.file("serial.nwk")) != readWholeFile(directory.file("ours.nwk"))) {
            std::printf("%6d %6d | -c 1 and all cores give different trees\n", shape.count, shape.length);
            status = 1;
        }
        // With 40 s on one thread, 8 s on all and 56 s of CPU time, speedup is 5.0x and busy is
        // 7.0. The line stays open so that the QuickTree columns can be added.
        std::printf("%6d %6d | %9.2f %9.2f %9.3f | %9.2f %9.2f %6.1fx %6.1f %8.0f |", shape.count,
                    shape.length, split.values[0] * 1e3, split.values[1] * 1e3, split.values[2] * 1e3,
                    serial.wallSeconds, whole.wallSeconds, serial.wallSeconds / whole.wallSeconds,
                    whole.cpuSeconds / whole.wallSeconds, megabytes(whole.peakBytes));
        if (peer) {
            const int64_t boots =
                numberFromEnvironment("QUORVEX_BENCH_PEER_REPLICATES", shape.peerReplicates);
            // After an hour the alarm set in the child ends QuickTree. That shows as failed in the
            // row but leaves the status alone.
            const Measured theirs = runProgram({"quicktree", "-boot", std::to_string(boots), file},
                                               directory.file("theirs.nwk"), 3600);
            // If QuickTree needs 110 s for 10 replicates, that is 11 trees at 10 s each; 20.2 s
            // for 100 replicates here is 101 trees at 0.2 s each, so the ratio is 50x.
            if (theirs.ok) {
                // Per tree: the first tree plus the replicates, for both programs.
                const double ratio = (theirs.wallSeconds / static_cast<double>(boots + 1)) /
                                     (whole.wallSeconds / static_cast<double>(replicates + 1));
                std::printf(" %8lld %9.1f %7.0fx", static_cast<long long>(boots), theirs.wallSeconds, ratio);
            } else {
                std::printf(" %8lld    failed", static_cast<long long>(boots));
            }
        }
        std::printf("\n");
        std::fflush(stdout);
    }
    std::printf(
        "dist/tree/cmp: mean per replicate in one process (distances on all processors); -c 1 / whole: "
        "quorvex -b N --seed 7 on the Stockholm file with one thread / all processors; busy: cores kept busy "
        "on average (CPU time / wall time); per-tree = QuickTree's seconds per tree / quorvex's\n");
    return status;
}

namespace {
// Constructed before main starts, which is what puts the case into the registry.
BenchRegistration registration{"bootstrap", &runBootstrapBench};
}
