// Tree building on real alignments: the distances computed by quorvex itself, then the tree from
// that matrix by the sorted joiner, against the naive full scan and against Clearcut on the same
// matrix file, on all processors and on one, with the search's profile and peak memory.
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench/Bench.hpp"
#include "bench/BenchProcess.hpp"
#include "core/ProgressMeter.hpp"
#include "input/PhylipMatrixReader.hpp"
#include "nj/DiskMatrixLoader.hpp"
#include "nj/DiskSortedJoiner.hpp"
#include "nj/NaiveJoiner.hpp"
#include "nj/PartialSortedJoiner.hpp"
#include "nj/SortedMatrixJoiner.hpp"
#include "tests/support/TemporaryDirectory.hpp"
#include "tests/support/TreeCompare.hpp"

namespace {

// Seconds allowed for each Clearcut run, on all processors and on one alike; the quorvex runs pass
// no limit of their own.
constexpr int peerTimeoutSeconds = 900;
constexpr double naiveCellsPerSecond = 8.5e8; // measured here, for skipping long naive runs

// Looked up by name in the data folder; one that cannot be read is reported and skipped without
// failing the bench.
const char* const inputs[] = {"dna_16s_2399.fa", "prot_DHFR_3629.fa", "rna_RF00162_4757.fa"};

// Dropping every line break makes a tree wrapped over several lines and the same tree on one line
// give equal text, which the comparison with Clearcut needs.
std::string oneLine(const std::string& path) {
    std::string line;
    for (char c : readWholeFile(path))
        if (c != '\n' && c != '\r') line += c;
    return line;
}

// Clearcut reads a name of digits as a number: the copy for it has every name prefixed.
bool writePeerCopy(const std::string& from, const std::string& to) {
    std::ifstream in(from, std::ios::binary);
    std::ofstream out(to, std::ios::binary | std::ios::trunc);
    std::string line;
    // The first line holds the matrix size and must stay a bare number, so only later lines get
    // the prefix: "3" stays "3", while "12 0.1" becomes "t12 0.1". This relies on each row being
    // one line that starts with its name.
    bool first = true;
    while (std::getline(in, line)) {
        if (!first && !line.empty()) out << 't';
        out << line << '\n';
        first = false;
    }
    return static_cast<bool>(out);
}

// Returns the matrix already read, so callers can time the build apart from the loading; the
// joiners then take ownership by move.
std::unique_ptr<PhylipMatrixReader> fullMatrix(const std::string& path, int32_t n) {
    auto matrix = std::make_unique<PhylipMatrixReader>(path, n, false);
    matrix->read();
    return matrix;
}

// {read s, build s, joins, entries visited, join at which the rows were grouped, regroupings,
// searches unlike a scan of every pair in the search's order (when checked, else -1)}.
Measured profiledBuild(const std::string& matrixPath, int32_t n, bool checkSearches) {
    // The vector comes back as Measured::values, and runRealJoinBench picks its figures by
    // position: a change of order or length here has to be made there too.
    return inChild([&] {
        const double start = benchNow();
        auto matrix = fullMatrix(matrixPath, n);
        const double read = benchNow();
        ProgressMeter progress;
        SortedSearchProfile profile;
        profile.checkSearch = checkSearches;
        // The build time runs from the end of reading until this returns, so it covers
        // constructing the joiner and, when checkSearch is set, the checking as well.
        SortedMatrixJoiner(std::move(matrix), progress).computeTreeProfiled(profile);
        return std::vector<double>{read - start,
                                   benchNow() - read,
                                   static_cast<double>(profile.joins),
                                   static_cast<double>(profile.entriesVisited),
                                   static_cast<double>(profile.groupedAtJoin),
                                   static_cast<double>(profile.regroupings),
                                   checkSearches ? static_cast<double>(profile.searchFaults) : -1.0};
    });
}

// The memory-efficient joiner keeping 5 % of every row: {joins, sorted entries visited, distances
// read by direct scans, searches unlike those whose direct scans read every row (checked, else -1)}.
Measured partialProfile(const std::string& matrixPath, int32_t n, bool checkSearches) {
    return inChild([&] {
        auto matrix = std::make_unique<PhylipMatrixReader>(matrixPath, n, true);
        matrix->read();
        ProgressMeter progress;
        SortedSearchProfile profile;
        profile.checkSearch = checkSearches;
        // One twentieth of the row, rounded down: 2399 sequences keep 119 columns. Below 20
        // sequences the division gives 0, and the max keeps one column.
        PartialSortedJoiner(std::move(matrix), std::max(1, n / 20), progress).computeTreeProfiled(profile);
        return std::vector<double>{static_cast<double>(profile.joins),
                                   static_cast<double>(profile.entriesVisited),
                                   static_cast<double>(profile.directReads),
                                   checkSearches ? static_cast<double>(profile.searchFaults) : -1.0};
    });
}

// The disk joiner's searches against those whose direct scans read every row, with whole rows and
// with rows cut to 5 %: {faults whole, faults cut}.
Measured diskCheck(const std::string& matrixPath, int32_t n) {
    return inChild([&] {
        std::vector<double> faults;
        // The whole-row round comes first, and the caller prints the two counts in that order.
        for (const int32_t columns : {n, std::max(1, n / 20)}) {
            // A new directory for each round keeps the files of one column count away from the
            // other. Declared before the loader, it is destroyed after it.
            TemporaryDirectory directory;
            DiskMatrixLoader loader(columns, directory.path(), matrixPath);
            // An empty result fails the caller's test for two values, so a matrix that cannot be
            // loaded is reported as a failed check and not as zero faults.
            if (!loader.readFile()) return std::vector<double>{};
            ProgressMeter progress;
            DiskSortedJoiner joiner(loader, progress);
            // Has to be switched on before computeTree, since the faults are counted while the
            // tree is built.
            joiner.checkSearches();
            joiner.computeTree();
            faults.push_back(static_cast<double>(joiner.getSearchFaults()));
        }
        return faults;
    });
}

// Times the build alone, with reading left out, so that it can be divided by the build time from
// profiledBuild.
Measured naiveBuild(const std::string& matrixPath, int32_t n) {
    return inChild([&] {
        auto matrix = fullMatrix(matrixPath, n);
        const double read = benchNow();
        ProgressMeter progress;
        NaiveJoiner(std::move(matrix), progress).computeTree();
        return std::vector<double>{benchNow() - read};
    });
}

// Works on its own copy, so the caller can run the same command with and without the restriction
// to processor 0.
std::vector<std::string> onOneCore(std::vector<std::string> command) {
    command.insert(command.begin(), {"taskset", "-c", "0"});
    return command;
}

// Each input goes through the same stages: matrix, profiled build, whole program run, naive build,
// Clearcut, the two variants and the optional disk check. A failure sets the status to 1 but the
// remaining inputs still run.
int runRealJoinBench(const BenchContext& context) {
    const char* folderSetting = std::getenv("QUORVEX_BENCH_DATA");
#ifdef QUORVEX_SHARED_DATA
    const std::string dataFolder = folderSetting != nullptr ? folderSetting : QUORVEX_SHARED_DATA;
#else
    const std::string dataFolder = folderSetting != nullptr ? folderSetting : "";
#endif
    std::printf("real alignments from QUORVEX_BENCH_DATA (now %s); QUORVEX_BENCH_NAIVE=0 skips the naive "
                "builds, QUORVEX_BENCH_PEERS=0 Clearcut; QUORVEX_BENCH_CHECK=1 checks every search against a "
                "scan of every pair (minutes per input)\n",
                dataFolder.c_str());
    // Leaves before any program is started or file created, so a smoke run needs neither the data
    // nor Clearcut.
    if (context.smoke) {
        std::printf("smoke run: real inputs skipped\n");
        return 0;
    }
    const std::string program = QUORVEX_BINARY;
    const bool withNaive = numberFromEnvironment("QUORVEX_BENCH_NAIVE", 1) != 0;
    const bool withPeer = numberFromEnvironment("QUORVEX_BENCH_PEERS", 1) != 0 && programExists("clearcut");
    const bool withTaskset = programExists("taskset");
    const bool checkSearches = numberFromEnvironment("QUORVEX_BENCH_CHECK", 0) != 0;
    if (!withPeer) std::printf("Clearcut skipped (not installed, or QUORVEX_BENCH_PEERS=0)\n");

    TemporaryDirectory folder;
    int status = 0;
    std::printf("\n  %-22s %5s %9s %8s %8s %9s %9s %9s %10s %10s %9s %9s\n", "input", "n", "visited/j",
                "of scan", "grouped", "build s", "whole s", "peak MB", "naive/srt", "CC/quorvex", "1 core s",
                "CC/q 1c");
    for (const char* input : inputs) {
        const std::string alignment = dataFolder + "/" + input;
        if (access(alignment.c_str(), R_OK) != 0) {
            std::printf("  %-22s missing, skipped\n", input);
            continue;
        }
        const std::string matrixPath = folder.file("matrix.phy");
        Measured made = runProgram({program, alignment, "-o", "m"}, matrixPath);
        // A failed run counts as size 0 and is caught by the test below. That test also guarantees
        // at least one term in fullScan, which is a divisor later.
        const int32_t n = made.ok ? readMatrixSize(matrixPath) : 0;
        if (n < 3) {
            std::printf("  %-22s computing the matrix FAILED\n", input);
            status = 1;
            continue;
        }
        Measured profiled = profiledBuild(matrixPath, n, checkSearches);
        const std::string treePath = folder.file("quorvex.nwk");
        // This run gives the whole time and the peak memory in the table; the profiled build gives
        // only the search figures and the build time.
        Measured whole = runProgram({program, matrixPath, "-r"}, treePath);
        if (!profiled.ok || profiled.values.size() != 7 || !whole.ok) {
            std::printf("  %-22s quorvex FAILED\n", input);
            status = 1;
            continue;
        }
        const auto& v = profiled.values;
        double fullScan = 0.0; // r (r - 1) / 2 live pairs with r nodes left, over all joins
        // For n = 5 this adds 10 + 6 + 3 = 19 pairs and stops at two nodes. The sum grows as n^3 /
        // 6, about 1.8e10 for 4757 sequences, far beyond 32 bits, hence the double.
        for (double r = n; r > 2; r -= 1)
            fullScan += r * (r - 1) / 2;
        Measured oneCore;
        if (withTaskset) oneCore = runProgram(onOneCore({program, matrixPath, "-r"}), folder.file("one.nwk"));

        // Negative stands for "not measured" here and in the Clearcut times; ratio turns it into
        // "-".
        double naiveSeconds = -1;
        // About n^3 / 3 cells, twice the pairs in fullScan. For n = 4757 that is 3.6e10 cells or
        // some 42 s; the limit of 600 s is reached near n = 11500.
        const double naiveExpected = std::pow(static_cast<double>(n), 3) / 3 / naiveCellsPerSecond;
        if (withNaive && naiveExpected < 600) {
            Measured naive = naiveBuild(matrixPath, n);
            if (naive.ok && naive.values.size() == 1) naiveSeconds = naive.values[0];
        }
        double peerSeconds = -1, peerOneCore = -1;
        std::string topology = "-";
        if (withPeer) {
            const std::string peerMatrix = folder.file("peer.phy");
            const std::string peerTree = folder.file("peer.nwk");
            // The tree goes to standard output, which runProgram stores in the file it is given.
            std::vector<std::string> command = {"clearcut", "-N", "--in=" + peerMatrix, "--stdout"};
            if (writePeerCopy(matrixPath, peerMatrix)) {
                Measured peer = runProgram(command, peerTree, peerTimeoutSeconds);
                if (peer.ok) {
                    peerSeconds = peer.wallSeconds;
                    // The peer's names carry the prefix; so does a copy of quorvex's tree.
                    Measured prefixed = runProgram({program, peerMatrix, "-r"}, folder.file("prefixed.nwk"));
                    // The tree must be read here, before the one-core run below writes to the same
                    // file.
                    auto same =
                        sameUnrootedTree(oneLine(peerTree), oneLine(folder.file("prefixed.nwk")), 1e9);
                    // Without a successful quorvex run on the prefixed matrix there is nothing to
                    // compare, so the result stays "-".
                    topology = !prefixed.ok ? "-" : same ? "same" : "differs";
                }
                if (withTaskset) {
                    // Only the time of this run is used. It is tried even when the run on all
                    // processors failed or timed out.
                    Measured peerOne = runProgram(onOneCore(command), peerTree, peerTimeoutSeconds);
                    if (peerOne.ok) peerOneCore = peerOne.wallSeconds;
                }
            }
        }
        // Above 1 means that quorvex, the base, was faster: 12 s against 4 s gives "3.0x". A
        // missing time or a base of zero or less gives "-", which also avoids dividing by zero.
        auto ratio = [](double peer, double base) {
            char text[32];
            if (peer < 0 || base <= 0)
                std::snprintf(text, sizeof text, "-");
            else
                std::snprintf(text, sizeof text, "%.1fx", peer / base);
            return std::string(text);
        };
        char grouped[32];
        // A negative join number means that the rows were never grouped.
        if (v[4] >= 0)
            std::snprintf(grouped, sizeof grouped, "join %.0f", v[4]);
        else
            std::snprintf(grouped, sizeof grouped, "no");
        // The naive ratio divides by the build time alone, as naiveBuild leaves out reading, while
        // the Clearcut ratios divide by whole program runs, since Clearcut's time includes reading
        // the matrix.
        std::printf("  %-22s %5d %9.0f %7.3f%% %8s %9.2f %9.2f %9.0f %10s %10s %9.2f %9s\n", input, n,
                    v[3] / v[2], 100.0 * v[3] / fullScan, grouped, v[1], whole.wallSeconds,
                    megabytes(whole.peakBytes), ratio(naiveSeconds, v[1]).c_str(),
                    ratio(peerSeconds, whole.wallSeconds).c_str(), oneCore.ok ? oneCore.wallSeconds : -1.0,
                    ratio(peerOneCore, oneCore.wallSeconds).c_str());
        std::printf(
            "  %-22s regroupings %.0f, read %.2f s, Clearcut %.2f s (one core %.2f s), naive build %.2f s, "
            "topology against Clearcut: %s\n",
            "", v[5], v[0], peerSeconds, peerOneCore, naiveSeconds, topology.c_str());
        // Negative means the searches were not checked; when they were, a single differing search
        // fails the bench.
        if (v[6] >= 0) {
            std::printf("  %-22s searches unlike the scan of every pair: %.0f of %.0f\n", "", v[6], v[2]);
            if (v[6] > 0) status = 1;
        }
        // The memory-efficient and disk variants on the same matrix, whole runs.
        Measured partial = partialProfile(matrixPath, n, checkSearches);
        const std::string cacheFolder = folder.file("cache");
        // Made before the loop because -d is given this folder; on later inputs it already exists,
        // which is no error.
        std::filesystem::create_directories(cacheFolder);
        // The 5 given to -k is a percentage, matching the n / 20 columns used in partialProfile,
        // so the profile printed beside it describes the same setting.
        for (const char* variant : {"-k", "-d"}) {
            std::vector<std::string> command = {program, matrixPath, variant,
                                                std::string(variant) == "-k" ? "5" : cacheFolder};
            Measured run = runProgram(command, folder.file("variant.nwk"));
            Measured one;
            if (withTaskset) one = runProgram(onOneCore(command), folder.file("variant1.nwk"));
            std::printf("  %-22s %s: whole %.2f s, %.0f MB, Clearcut / quorvex %s; one core %.2f s, %s", "",
                        std::string(variant) == "-k" ? "-k 5" : "-d  ", run.ok ? run.wallSeconds : -1.0,
                        megabytes(run.peakBytes), ratio(peerSeconds, run.wallSeconds).c_str(),
                        one.ok ? one.wallSeconds : -1.0, ratio(peerOneCore, one.wallSeconds).c_str());
            // The profile belongs to -k only. Sorted entries and direct reads are added before the
            // comparison with fullScan, as both are distances the search had to look at.
            if (std::string(variant) == "-k" && partial.ok && partial.values.size() == 4) {
                const auto& p = partial.values;
                std::printf("; per join %.0f sorted entries and %.0f direct reads (%.3f%% of a full scan)",
                            p[1] / p[0], p[2] / p[0], 100.0 * (p[1] + p[2]) / fullScan);
                if (p[3] >= 0) {
                    std::printf("; searches unlike full direct scans: %.0f", p[3]);
                    if (p[3] > 0) status = 1;
                }
            }
            if (!run.ok) status = 1;
            std::printf("\n");
        }
        if (checkSearches) {
            Measured disk = diskCheck(matrixPath, n);
            // Two values mean both rounds finished; anything else is a failure, so an incomplete
            // check cannot pass as one without faults.
            if (disk.ok && disk.values.size() == 2) {
                std::printf("  %-22s -d searches unlike full direct scans: %.0f (whole rows), %.0f (rows cut "
                            "to 5 %%)\n",
                            "", disk.values[0], disk.values[1]);
                if (disk.values[0] + disk.values[1] > 0) status = 1;
            } else {
                std::printf("  %-22s -d check FAILED\n", "");
                status = 1;
            }
        }
        // An input can take minutes, so its results are pushed out before the next one starts,
        // even when the output goes to a file.
        std::fflush(stdout);
        // Frees the disk space before the next matrix is computed; the other files are overwritten
        // by the next input or go with the folder.
        std::filesystem::remove(matrixPath);
    }
    return status;
}

// Constructed during static initialisation, which ties the name "real" to the function without a
// call from elsewhere in this file.
BenchRegistration realJoinRegistration{"real", &runRealJoinBench};

} // namespace
