// quorvex-mpi on this machine: 100 bootstrap replicates of 1,000 x 1,000 and 5,000 x 1,000 DNA
// alignments and the distance matrix (-o m) of a 10,000 x 2,000 one, on 1, 2, 4 and 8 ranks with
// -c splitting the usable processors between them, against quorvex in one process on all of them.
// Every run's output is compared with the one-process output.
//
// QUORVEX_BENCH_MPI_BOOT_SHAPES=countxlength,... and QUORVEX_BENCH_MPI_MATRIX_SHAPES replace the
// shapes, QUORVEX_BENCH_REPLICATES the replicate count and QUORVEX_BENCH_MPI_RANKS=1,2,... the ranks.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "app/ResourceProbe.hpp"
#include "bench/Bench.hpp"
#include "bench/BenchProcess.hpp"
#include "tests/support/AlignmentGenerators.hpp"
#include "tests/support/TemporaryDirectory.hpp"

namespace {
using Shape = AlignmentShape;

// mpirun for `ranks` processes, none of them pinned to a core: each runs its own threads.
std::vector<std::string> mpiRun(int32_t ranks, int32_t cores, const std::vector<std::string>& args) {
    std::vector<std::string> all{QUORVEX_MPIEXEC, "--oversubscribe",    "--bind-to", "none",
                                 "-np",           std::to_string(ranks)};
    if (geteuid() == 0) all.push_back("--allow-run-as-root");
#ifdef __SANITIZE_ADDRESS__
    // The MPI library's own allocations outlive the ranks; the leak checker would fail every job.
    all.insert(all.end(), {"-x", "ASAN_OPTIONS=detect_leaks=0"});
#endif
    all.insert(all.end(), {QUORVEX_MPI_BINARY, "-c", std::to_string(cores)});
    all.insert(all.end(), args.begin(), args.end());
    return all;
}

// One table row per rank count; the reference is quorvex in one process on every usable core.
int compareRanks(const char* what, const Shape& shape, const std::vector<std::string>& args,
                 const std::vector<int32_t>& rankCounts, TemporaryDirectory& directory) {
    const int32_t processors = usableProcessors();
    std::vector<std::string> single{QUORVEX_BINARY, "-c", std::to_string(processors)};
    single.insert(single.end(), args.begin(), args.end());
    // The result goes to a file (-x): mpirun would pass standard output through itself.
    single.insert(single.end(), {"-x", directory.file("alone.result")});
    const Measured alone = runProgram(single, directory.file("alone.out"));
    if (!alone.ok) {
        std::printf("%-10s %6d %6d | quorvex failed\n", what, shape.count, shape.length);
        return 1;
    }
    const std::string expected = readWholeFile(directory.file("alone.result"));
    int status = 0;
    for (int32_t ranks : rankCounts) {
        const int32_t cores = std::max(1, processors / ranks);
        std::vector<std::string> withFile = args;
        withFile.insert(withFile.end(), {"-x", directory.file("mpi.result")});
        const Measured job = runProgram(mpiRun(ranks, cores, withFile), directory.file("mpi.out"));
        const bool same = job.ok && readWholeFile(directory.file("mpi.result")) == expected;
        if (!same) status = 1;
        std::printf("%-10s %6d %6d | %5d %5d | %8.2f %8.2f %7.1f %6.1f | %8.2f %7.2fx | %s\n", what,
                    shape.count, shape.length, ranks, cores, job.wallSeconds, job.cpuSeconds,
                    job.cpuSeconds / job.wallSeconds, megabytes(job.peakBytes), alone.wallSeconds,
                    alone.wallSeconds / job.wallSeconds, !job.ok ? "failed" : (same ? "same" : "DIFFERENT"));
        std::fflush(stdout);
    }
    return status;
}
} // namespace

int runMpiBench(const BenchContext& context) {
    const int32_t replicates =
        context.smoke ? 2 : static_cast<int32_t>(numberFromEnvironment("QUORVEX_BENCH_REPLICATES", 100));
    std::vector<int32_t> rankCounts =
        context.smoke ? std::vector<int32_t>{1, 2} : std::vector<int32_t>{1, 2, 4, 8};
    if (const char* text = std::getenv("QUORVEX_BENCH_MPI_RANKS"); !context.smoke && text && *text) {
        rankCounts.clear();
        std::stringstream list(text);
        for (std::string item; std::getline(list, item, ',');)
            if (std::atoi(item.c_str()) >= 1) rankCounts.push_back(std::atoi(item.c_str()));
    }
    const std::vector<Shape> bootShapes =
        context.smoke ? std::vector<Shape>{{20, 40}}
                      : shapesFromEnvironment("QUORVEX_BENCH_MPI_BOOT_SHAPES", {{1000, 1000}, {5000, 1000}});
    const std::vector<Shape> matrixShapes =
        context.smoke ? std::vector<Shape>{{20, 40}}
                      : shapesFromEnvironment("QUORVEX_BENCH_MPI_MATRIX_SHAPES", {{10000, 2000}});
    std::printf(
        "%d usable processors; %d replicates; -c = processors / ranks; peak MB of mpirun's largest process\n",
        usableProcessors(), replicates);
    std::printf("%-10s %6s %6s | %5s %5s | %8s %8s %7s %6s | %8s %8s | output\n", "what", "seqs", "sites",
                "ranks", "-c", "wall s", "cpu s", "busy", "peak MB", "1 proc s", "vs 1 proc");
    TemporaryDirectory directory;
    int status = 0;
    auto alignmentFile = [&](const Shape& shape) {
        AlignmentRecipe recipe;
        recipe.count = shape.count;
        recipe.length = shape.length;
        recipe.seed = 11;
        recipe.treeLike = true;
        const std::string file = directory.file("mpi.sth");
        writeStockholmFile(file, generateAlignment(recipe));
        return file;
    };
    for (const Shape& shape : bootShapes)
        status |= compareRanks("bootstrap", shape,
                               {"-b", std::to_string(replicates), "--seed", "7", alignmentFile(shape)},
                               rankCounts, directory);
    for (const Shape& shape : matrixShapes)
        status |= compareRanks("matrix", shape, {"-o", "m", alignmentFile(shape)}, rankCounts, directory);
    std::printf(
        "busy: CPU time of all ranks / wall time; vs 1 proc: quorvex alone on all processors / this run\n");
    return status;
}

namespace {
BenchRegistration registration{"mpi", &runMpiBench};
}
