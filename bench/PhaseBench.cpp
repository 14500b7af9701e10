// Where the time of a tree goes, phase by phase, for each thread count: the sorted joiner (or the
// memory-efficient one with -k) on generated matrices, each run in its own child process. Every
// thread count must give the same tree; a run whose tree differs is reported and fails.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bench/Bench.hpp"
#include "bench/BenchProcess.hpp"
#include "core/ProgressMeter.hpp"
#include "input/PhylipMatrixReader.hpp"
#include "nj/PartialSortedJoiner.hpp"
#include "nj/SortedMatrixJoiner.hpp"
#include "tests/support/MatrixGenerators.hpp"
#include "tests/support/TemporaryDirectory.hpp"

namespace {

// 64-bit FNV-1a of the Newick line: equal trees, equal hashes.
double treeHash(const JoinTree& tree) {
    // The Newick text is hashed rather than the tree's nodes, so two trees match only when their
    // printed topology, names and branch lengths match.
    std::ostringstream out;
    tree.writeNewick(out);
    uint64_t hash = 1469598103934665603ull;
    for (const unsigned char c : out.str())
        hash = (hash ^ c) * 1099511628211ull;
    // Through a double, the pipe's only type: 52 bits are plenty to tell trees apart.
    return static_cast<double>(hash >> 12);
}

// Whether name is one of the comma-separated items of list.
bool listed(const std::string& list, const std::string& name) {
    std::stringstream items(list);
    std::string item;
    // Items are compared whole, with no trimming: "uniform, noisy" does not list "noisy" because
    // of the space. An empty list yields no item at all.
    while (std::getline(items, item, ','))
        if (item == name) return true;
    return false;
}

// The value comes from treeHash, an integer below 2^52, so the cast back from double is exact and
// 13 hex digits hold it.
std::string hashText(double hash) {
    char text[24];
    std::snprintf(text, sizeof text, "%013llx", static_cast<unsigned long long>(hash));
    return text;
}

// One matrix family: the name that selects it in the list of kinds, and the generator for a given
// size and seed.
struct Kind {
    const char* name;
    std::function<GeneratedMatrix(int32_t n, uint64_t seed)> make;
};

// Each chosen kind and size gets one matrix file, which all thread counts then read, so their
// times and trees are comparable. Returns 1 when a matrix could not be generated, a run failed or
// a tree differed.
int runPhaseBench(const BenchContext& context) {
    const std::vector<int32_t> sizes = context.smoke
                                           ? std::vector<int32_t>{1200}
                                           : sizesFromEnvironment("QUORVEX_BENCH_PHASE_SIZES", {4000});
    std::vector<int32_t> threadCounts = {1, 2, 15};
    if (const char* text = std::getenv("QUORVEX_BENCH_PHASE_THREADS"); text != nullptr && *text != '\0') {
        threadCounts.clear();
        std::stringstream list(text);
        std::string item;
        // atoi gives 0 for text that is not a number, so such items are dropped with the counts
        // below 1: "8,x,0,2" leaves 8 and 2.
        while (std::getline(list, item, ','))
            if (std::atoi(item.c_str()) >= 1) threadCounts.push_back(std::atoi(item.c_str()));
    }
    // Set after the environment is read, so a smoke run ignores the variable.
    if (context.smoke) threadCounts = {1, 3};
    // -k percentage for the memory-efficient joiner; 0 runs the sorted joiner.
    const int64_t percent = context.smoke ? 5 : numberFromEnvironment("QUORVEX_BENCH_PHASE_PERCENT", 0);
    const std::string kinds = context.smoke ? "tree-like" : [] {
        const char* text = std::getenv("QUORVEX_BENCH_PHASE_KINDS");
        return std::string(text != nullptr && *text != '\0' ? text : "tree-like,uniform");
    }();
    std::printf(
        "QUORVEX_BENCH_PHASE_SIZES, _THREADS (1,2,15), _KINDS (tree-like,noisy,uniform,duplicated,distant), "
        "_PERCENT (-k for the memory-efficient joiner, 0 = sorted)\n");
    const Kind allKinds[] = {
        {"tree-like", [](int32_t n, uint64_t seed) { return treeLikeMatrix(n, seed, 0.05); }},
        {"noisy", [](int32_t n, uint64_t seed) { return treeLikeMatrix(n, seed, 0.3); }},
        {"uniform", [](int32_t n, uint64_t seed) { return uniformRandomMatrix(n, seed); }},
        {"duplicated",
         [](int32_t n, uint64_t seed) {
             // Every tenth taxon twice: identical rows are hidden behind one and joined at length 0.
             GeneratedMatrix matrix = treeLikeMatrix(n, seed, 0.05);
             // Rows 1, 11, 21 and so on become copies of rows 0, 10, 20.
             for (int32_t i = 1; i < n; i += 10) {
                 for (int32_t k = 0; k < n; ++k)
                     matrix.set(i, k, matrix.at(i - 1, k));
                 // At k = i the loop put the pair's own distance on the diagonal; both that entry
                 // and the distance between the twins have to be 0.
                 matrix.set(i, i - 1, 0.0f);
                 matrix.set(i, i, 0.0f);
             }
             return matrix;
         }},
        {"distant", [](int32_t n, uint64_t seed) { return distantTaxaMatrix(n, seed); }},
    };

    TemporaryDirectory folder;
    int status = 0;
    for (const Kind& kind : allKinds) {
        if (!listed(kinds, kind.name)) continue;
        for (const int32_t n : sizes) {
            const std::string path = folder.file("matrix.phy");
            // The child returns no values, only success. The seed depends on n alone, so repeated
            // benchmarks use the same matrix. A failure here ends the benchmark, since every
            // thread count needs this file.
            if (!inChild([&] {
                     writeMatrixFile(path, kind.make(n, 3000 + n));
                     return std::vector<double>{};
                 }).ok) {
                std::printf("%s n=%d: generating the matrix failed\n", kind.name, n);
                return 1;
            }
            // Truncated, but at least one column: 5 percent of 1200 taxa gives 60. The sorted
            // joiner does not use it.
            const int32_t columns = std::max<int32_t>(1, static_cast<int32_t>(percent / 100.0 * n));
            std::printf("%s n=%d, %s:\n", kind.name, n,
                        percent > 0 ? ("memory-efficient -k " + std::to_string(percent)).c_str() : "sorted");
            std::printf("  %7s %7s %7s %7s %8s %7s %8s %8s %8s %9s %20s\n", "threads", "read", "start",
                        "sorts", "search", "update", "new rows", "total", "peak MB", "entries/j",
                        "tree (hash)");
            // Hashes are never negative, so -1 means that no run has succeeded yet.
            double firstHash = -1.0;
            for (const int32_t threads : threadCounts) {
                Measured run = inChild([&] {
                    const double begin = benchNow();
                    // The memory-efficient joiner gets a reader in its half mode, the sorted
                    // joiner one for the full square.
                    auto reader = std::make_unique<PhylipMatrixReader>(path, n, percent > 0);
                    reader->threads = threads; // as the program reads with -c
                    // The matrix must be read before the reader is moved into a joiner; this also
                    // keeps the reading time apart from the joiner's phases.
                    reader->read();
                    const double read = benchNow() - begin;
                    ProgressMeter progress;
                    SortedSearchProfile profile;
                    std::unique_ptr<JoinTree> tree;
                    if (percent > 0)
                        tree = PartialSortedJoiner(std::move(reader), columns, progress,
                                                   JoinOptions{false, threads})
                                   .computeTreeProfiled(profile);
                    else
                        tree = SortedMatrixJoiner(std::move(reader), progress, JoinOptions{false, threads})
                                   .computeTreeProfiled(profile);
                    // The order is a contract with the parent, which picks the values by index and
                    // expects exactly eight. The divisor is at least 1, so a run without joins
                    // does not divide by zero.
                    return std::vector<double>{
                        read,
                        profile.startSeconds,
                        profile.initialSortSeconds,
                        profile.searchSeconds,
                        profile.updateSeconds,
                        profile.rowSortSeconds,
                        static_cast<double>(profile.entriesVisited + profile.directReads) /
                            static_cast<double>(std::max<int64_t>(profile.joins, 1)),
                        treeHash(*tree)};
                });
                // Checked before any value is indexed. A failed run only marks the status, and the
                // remaining thread counts still run.
                if (!run.ok || run.values.size() != 8) {
                    std::printf("  %7d FAILED\n", threads);
                    status = 1;
                    continue;
                }
                const auto& v = run.values;
                // Reading, v[0], has its own column and is left out of the total.
                const double total = v[1] + v[2] + v[3] + v[4] + v[5];
                // The first successful run sets the reference, even if an earlier thread count
                // failed. Comparing doubles with == is exact here because the hashes are whole
                // numbers below 2^52.
                if (firstHash < 0) firstHash = v[7];
                const bool same = v[7] == firstHash;
                if (!same) status = 1;
                std::printf("  %7d %7.2f %7.2f %7.2f %8.2f %7.2f %8.2f %8.2f %8.0f %9.0f %20s\n", threads,
                            v[0], v[1], v[2], v[3], v[4], v[5], total, megabytes(run.peakBytes), v[6],
                            ((same ? "same " : "DIFFERS ") + hashText(v[7])).c_str());
                // Shows each row as soon as its run ends, even when the output goes to a file or
                // pipe.
                std::fflush(stdout);
            }
            // The next matrix reuses this name; removing it now keeps at most one matrix on disk.
            std::filesystem::remove(path);
        }
    }
    return status;
}

// Constructed during static initialisation, handing over the function under the name "phases";
// nothing in this file calls it directly.
BenchRegistration phaseRegistration{"phases", &runPhaseBench};

} // namespace
