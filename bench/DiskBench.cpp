// The disk-based joiner on matrices larger than its memory budget: read and build times against
// the in-memory sorted variant, peak memory, and the bytes moved through the cache files. The
// matrix text is streamed to a temporary file from a random tree (never held in memory, so the
// 32,000-taxon text of about 9 GB costs the generator only a few MB) and deleted afterwards.
//
// Sizes: 16,000 by default; QUORVEX_BENCH_DISK_BIG=1 adds 32,000; QUORVEX_BENCH_DISK_SIZES=a,b,...
// replaces the list. QUORVEX_BENCH_DISK_BUDGET_MB (default 1024) is the budget the column count
// is computed from, as the run flow does; QUORVEX_BENCH_DISK_SORTED_MAX (default 16000) is the
// largest size also built in memory.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "bench/Bench.hpp"
#include "bench/BenchProcess.hpp"
#include "core/DistanceText.hpp"
#include "core/ProgressMeter.hpp"
#include "input/PhylipMatrixReader.hpp"
#include "nj/DiskMatrixLoader.hpp"
#include "nj/DiskSortedJoiner.hpp"
#include "nj/SortedMatrixJoiner.hpp"
#include "tests/support/TemporaryDirectory.hpp"
#include "tests/support/TreeCompare.hpp"

namespace {

double gigabytes(double bytes) {
    return bytes / (1024.0 * 1024.0 * 1024.0);
}

// A random rooted binary tree made by joining random pairs of the current roots, branch lengths
// uniform in (0.05, 1). Children get smaller ids than their parents, so descending ids visit
// every parent before its children.
struct RandomTree {
    std::vector<int32_t> parent;
    std::vector<double> length; // to the parent
};

RandomTree randomTree(int32_t n, uint64_t seed) {
    std::mt19937_64 random(seed);
    auto uniform = [&]() { return static_cast<double>(random() >> 11) * (1.0 / 9007199254740992.0); };
    RandomTree tree;
    const size_t nodes = 2 * static_cast<size_t>(n) - 1;
    tree.parent.assign(nodes, -1);
    tree.length.assign(nodes, 0.0);
    std::vector<int32_t> roots(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i)
        roots[static_cast<size_t>(i)] = i;
    int32_t next = n;
    while (roots.size() > 1) {
        for (int k = 0; k < 2; ++k) {
            const size_t pick = static_cast<size_t>(random() % roots.size());
            const int32_t child = roots[pick];
            roots[pick] = roots.back();
            roots.pop_back();
            tree.parent[static_cast<size_t>(child)] = next;
            tree.length[static_cast<size_t>(child)] = 0.05 + 0.95 * uniform();
        }
        roots.push_back(next++);
    }
    return tree;
}

// The same six-decimal text as the matrix writers, without printf's cost.

// Streams the additive matrix of the tree to path, one row at a time. Returns the bytes written.
double writeTreeMatrix(const std::string& path, const RandomTree& tree, int32_t n) {
    std::FILE* file = std::fopen(path.c_str(), "w");
    if (file == nullptr) return -1;
    const int32_t nodes = static_cast<int32_t>(tree.parent.size());
    std::vector<double> distance(static_cast<size_t>(nodes));
    std::vector<int32_t> pathMark(static_cast<size_t>(nodes), -1);
    std::string line = "\t";
    line += std::to_string(n);
    line += '\n';
    bool ok = std::fwrite(line.data(), 1, line.size(), file) == line.size();
    double bytes = static_cast<double>(line.size());
    for (int32_t i = 0; i < n && ok; ++i) {
        // The path from leaf i to the root first, then every other node from its parent.
        double up = 0.0;
        for (int32_t v = i; v != -1; v = tree.parent[static_cast<size_t>(v)]) {
            distance[static_cast<size_t>(v)] = up;
            pathMark[static_cast<size_t>(v)] = i;
            up += tree.length[static_cast<size_t>(v)];
        }
        for (int32_t v = nodes - 1; v >= 0; --v) {
            if (pathMark[static_cast<size_t>(v)] == i) continue;
            const auto p = static_cast<size_t>(tree.parent[static_cast<size_t>(v)]);
            distance[static_cast<size_t>(v)] = distance[p] + tree.length[static_cast<size_t>(v)];
        }
        line.clear();
        line += 't';
        line += std::to_string(i);
        line += '\t';
        char text[FIXED6_MAX_CHARS];
        for (int32_t j = 0; j < n; ++j) {
            line.append(text, formatFixed6(text, static_cast<float>(distance[static_cast<size_t>(j)])));
            line += ' ';
        }
        line += '\n';
        ok = std::fwrite(line.data(), 1, line.size(), file) == line.size();
        bytes += static_cast<double>(line.size());
    }
    if (std::fclose(file) != 0 || !ok) return -1;
    return bytes;
}

// The Newick line, for comparing with another variant's tree.
void writeComparable(const JoinTree& tree, const std::string& path) {
    const std::string line = newickOf(tree);
    std::FILE* file = std::fopen(path.c_str(), "w");
    if (file == nullptr) return;
    std::fwrite(line.data(), 1, line.size(), file);
    std::fclose(file);
}

// Column count for the disk variant from a budget, as the run flow computes it.
int32_t diskColumns(int32_t n, int64_t budgetBytes) {
    const float divisor = static_cast<float>(12.0 * n);
    int64_t columns = static_cast<int64_t>(static_cast<double>(budgetBytes) / divisor);
    columns = std::min<int64_t>(columns, n);
    return static_cast<int32_t>(std::max<int64_t>(columns, std::min(n, 5)));
}

int runDiskBench(const BenchContext& context) {
    std::vector<int32_t> sizes = context.smoke ? std::vector<int32_t>{300} : std::vector<int32_t>{16000};
    if (!context.smoke) {
        if (numberFromEnvironment("QUORVEX_BENCH_DISK_BIG", 0) != 0) sizes.push_back(32000);
        sizes = sizesFromEnvironment("QUORVEX_BENCH_DISK_SIZES", sizes);
    }
    const int64_t budget =
        context.smoke ? 300 * 12 * 12 : numberFromEnvironment("QUORVEX_BENCH_DISK_BUDGET_MB", 1024) << 20;
    const int64_t sortedMaximum = numberFromEnvironment("QUORVEX_BENCH_DISK_SORTED_MAX", 16000);
    std::printf("sizes %s; QUORVEX_BENCH_DISK_BIG=1 adds 32000, QUORVEX_BENCH_DISK_SIZES=a,b replaces them; "
                "budget %.2f MB (QUORVEX_BENCH_DISK_BUDGET_MB); in-memory sorted up to %lld\n",
                context.smoke ? "smoke" : "default", megabytes(static_cast<double>(budget)),
                static_cast<long long>(sortedMaximum));
    std::printf("%7s %7s %9s | %8s %8s %9s | %8s %8s %9s %8s %8s %7s | %6s %s\n", "n", "columns", "text GB",
                "sorted", "read s", "peak MB", "disk", "read s", "peak MB", "read GB", "writ GB", "flushes",
                "ratio", "same tree");
    int status = 0;
    for (int32_t n : sizes) {
        TemporaryDirectory directory;
        const std::string path = directory.file("matrix.phy");
        const double textBytes = writeTreeMatrix(path, randomTree(n, 1000 + static_cast<uint64_t>(n)), n);
        if (textBytes < 0) {
            std::printf("%7d cannot write the matrix text to %s (check df -h)\n", n, path.c_str());
            status = 1;
            continue;
        }
        const int32_t columns = diskColumns(n, budget);

        Measured sorted;
        if (n <= sortedMaximum) {
            sorted = inChild([&]() {
                const double start = benchNow();
                auto matrix = std::make_unique<PhylipMatrixReader>(path, n, false);
                matrix->read();
                const double read = benchNow();
                ProgressMeter progress;
                SortedMatrixJoiner joiner(std::move(matrix), progress);
                auto tree = joiner.computeTree();
                const double built = benchNow();
                writeComparable(*tree, directory.file("sorted.nwk"));
                return std::vector<double>{read - start, built - read};
            });
        }

        Measured disk = inChild([&]() {
            const double start = benchNow();
            DiskMatrixLoader loader(columns, directory.path(), path);
            if (!loader.readFile()) return std::vector<double>{};
            const double read = benchNow();
            const double loadWritten = static_cast<double>(loader.store->getBytesWritten());
            ProgressMeter progress;
            DiskSortedJoiner joiner(loader, progress);
            auto tree = joiner.computeTree();
            const double built = benchNow();
            writeComparable(*tree, directory.file("disk.nwk"));
            const DiskMatrixStore& store = joiner.getStore();
            return std::vector<double>{read - start,
                                       built - read,
                                       static_cast<double>(store.getBytesRead()),
                                       static_cast<double>(store.getBytesWritten()) - loadWritten,
                                       loadWritten,
                                       static_cast<double>(joiner.getFlushCount()),
                                       static_cast<double>(joiner.getResizeCount())};
        });
        if (!disk.ok || disk.values.size() != 7) {
            std::printf("%7d disk variant failed\n", n);
            status = 1;
            continue;
        }
        const bool haveSorted = sorted.ok && sorted.values.size() == 2;
        std::string same = "-";
        if (haveSorted) {
            const auto verdict = sameUnrootedTree(readWholeFile(directory.file("sorted.nwk")),
                                                  readWholeFile(directory.file("disk.nwk")), 1e-3);
            same = verdict ? "yes" : "NO";
            if (!verdict) {
                std::printf("trees differ: %.300s\n", verdict.message());
                status = 1;
            }
        }
        char sortedText[3][32] = {"-", "-", "-"};
        char ratio[32] = "-";
        if (haveSorted) {
            std::snprintf(sortedText[0], sizeof sortedText[0], "%.2f", sorted.values[1]);
            std::snprintf(sortedText[1], sizeof sortedText[1], "%.2f", sorted.values[0]);
            std::snprintf(sortedText[2], sizeof sortedText[2], "%.0f", megabytes(sorted.peakBytes));
            std::snprintf(ratio, sizeof ratio, "%.2f", disk.values[1] / sorted.values[1]);
        }
        std::printf("%7d %7d %9.2f | %8s %8s %9s | %8.2f %8.2f %9.0f %8.2f %8.2f %3.0f/%-3.0f | %6s %s\n", n,
                    columns, gigabytes(textBytes), sortedText[0], sortedText[1], sortedText[2],
                    disk.values[1], disk.values[0], megabytes(disk.peakBytes), gigabytes(disk.values[2]),
                    gigabytes(disk.values[3] + disk.values[4]), disk.values[5], disk.values[6], ratio,
                    same.c_str());
        std::fflush(stdout);
    }
    std::printf(
        "sorted / disk: build seconds (tree only, after reading); flushes/resizes of the disk joiner; "
        "read/written GB on the cache files (written includes the %s load); ratio = disk build / sorted "
        "build\n",
        "matrix");
    return status;
}

static BenchRegistration registration{"disk", &runDiskBench};

} // namespace
