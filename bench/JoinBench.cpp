// Tree building on generated matrices: the sorted-matrix joiner against the naive one and against
// the peer programs QuickTree and Clearcut, with read and build times, peak memory and a profile
// of the search. Big sizes are opt-in through environment variables (see usage below).
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bench/Bench.hpp"
#include "bench/BenchProcess.hpp"
#include "core/ProgressMeter.hpp"
#include "input/PhylipMatrixReader.hpp"
#include "nj/NaiveJoiner.hpp"
#include "nj/PartialSortedJoiner.hpp"
#include "nj/SortedMatrixJoiner.hpp"
#include "tests/support/MatrixGenerators.hpp"
#include "tests/support/TemporaryDirectory.hpp"
#include "tests/support/TreeCompare.hpp"

namespace {

// Two benchmarks, join and partial, write generated matrices to a temporary folder, read them back
// and time tree building. Generation and each in-process build run through inChild, which hands
// back numbers only, so trees pass between runs as Newick files and are compared afterwards. In
// both, the sorted joiner runs first for every size, because the other variants are measured
// against its time and its tree. join walks a tree-like and a uniform series and ends with a
// summary table; partial varies the column count on one matrix per size.
constexpr double naiveLimitSeconds = 60.0;   // naive stops at the first size that takes longer
constexpr int peerTimeoutSeconds = 900;      // a peer that hangs is killed after this
constexpr double naiveSecondsAt8000 = 200.0; // measured here, for skipping naive on big sizes

// An unset or empty variable gives the fallback. Anything else goes through atoi, so text that
// does not start with a number, such as "yes", counts as 0 and gives false.
bool flagFromEnvironment(const char* name, bool fallback) {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') return fallback;
    return std::atoi(text) != 0;
}

// One Newick line from a file that may spread it over several lines.
std::string newickFromFile(const std::string& path) {
    std::string text = readWholeFile(path);
    std::string line;
    // Only line breaks are dropped. Other characters stay, so comparing two results with == is
    // still an exact text comparison.
    for (char c : text)
        if (c != '\n' && c != '\r') line += c;
    return line;
}

// Generating in a child keeps the n by n matrix out of this process's memory. The child has no
// numbers to report, so it returns an empty vector and only ok matters. The seed fixes the matrix.
bool writeGeneratedFile(const std::string& path, int32_t n, bool treeLike, uint64_t seed) {
    Measured made = inChild([&] {
        writeMatrixFile(path, treeLike ? treeLikeMatrix(n, seed, 0.05) : uniformRandomMatrix(n, seed));
        return std::vector<double>{};
    });
    return made.ok;
}

// Writes the Newick line to path, and a copy to path + ".whole" that the comparisons read.
bool writeTree(const JoinTree& tree, const std::string& path) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    tree.writeNewick(out);
    std::ofstream wholeOut(path + ".whole", std::ios::binary | std::ios::trunc);
    tree.writeNewick(wholeOut);
    return out && wholeOut;
}

// Reads the file and builds the tree with the sorted joiner (or the naive one): {read s, build s}.
Measured timeInProcess(const std::string& matrixPath, int32_t n, bool naive, const std::string& treePath) {
    return inChild([&] {
        const double start = benchNow();
        // The reader owns the distances and is moved into the joiner below, so it must not be used
        // after that.
        auto reader = std::make_unique<PhylipMatrixReader>(matrixPath, n, false);
        reader->read();
        const double read = benchNow();
        ProgressMeter progress;
        std::unique_ptr<JoinTree> tree;
        if (naive)
            tree = NaiveJoiner(std::move(reader), progress).computeTree();
        else
            tree = SortedMatrixJoiner(std::move(reader), progress).computeTree();
        // The joiner was a temporary and is gone by now, so the build time covers its
        // construction, the joins and its destruction, but not writing the tree.
        const double built = benchNow();
        // Leaves the child at once with a failing status, so no times are reported for a run whose
        // tree could not be written.
        if (!writeTree(*tree, treePath)) _exit(1);
        return std::vector<double>{read - start, built - read};
    });
}

// A separate run on the same file, so the cost of counting stays out of the build times reported
// elsewhere. The child sends the profile back as a flat list, and the code below reads it by
// position: a new field needs a matching change to the size check and the indexes.
void printProfile(const std::string& matrixPath, int32_t n) {
    Measured profiled = inChild([&] {
        auto reader = std::make_unique<PhylipMatrixReader>(matrixPath, n, false);
        reader->read();
        ProgressMeter progress;
        SortedSearchProfile profile;
        SortedMatrixJoiner(std::move(reader), progress).computeTreeProfiled(profile);
        return std::vector<double>{static_cast<double>(profile.joins),
                                   static_cast<double>(profile.rowScans),
                                   static_cast<double>(profile.rowsStoppedEarly),
                                   static_cast<double>(profile.rowsStoppedInCache),
                                   static_cast<double>(profile.entriesVisited),
                                   static_cast<double>(profile.deadEntriesVisited),
                                   static_cast<double>(profile.compactingScans),
                                   profile.startSeconds,
                                   profile.initialSortSeconds,
                                   profile.searchSeconds,
                                   profile.updateSeconds,
                                   profile.rowSortSeconds};
    });
    if (!profiled.ok || profiled.values.size() != 12) {
        std::printf("  profile: FAILED\n");
        return;
    }
    const auto& v = profiled.values;
    // A full scan of the live pairs would visit r (r - 1) / 2 cells with r live nodes.
    double fullScan = 0.0;
    // Sums over the shrinking number of live nodes and stops at 2. For n = 5 the terms are 10 + 6
    // + 3 = 19 cells. The sum is a divisor below, so n must be at least 3.
    for (double r = n; r > 2; r -= 1)
        fullScan += r * (r - 1) / 2;
    const double joins = v[0], scans = v[1], early = v[2], atFirst = v[3], visited = v[4], dead = v[5];
    std::printf("  profile (n=%d, counting build): %.0f joins\n", n, joins);
    // The share of dead entries is taken of the entries visited, and reads 0 when none were
    // visited, to avoid dividing by zero.
    std::printf("    entries visited per join %.0f (%.3f%% of a full scan), dead among them %.1f%%\n",
                visited / joins, 100.0 * visited / fullScan, visited > 0 ? 100.0 * dead / visited : 0.0);
    // Both percentages are shares of all row scans, so the second is to be read next to the first
    // and not as a part of it.
    std::printf(
        "    rows scanned per join %.0f, stopped early by the bound %.1f%% (%.1f%% without reading the "
        "sorted row), compacting scans %.0f\n",
        scans / joins, 100.0 * early / scans, 100.0 * atFirst / scans, v[6]);
    std::printf("    time: row sums + identical rows %.3f s, first sorts %.3f s, searches+joins %.3f s, "
                "updates %.3f s, new rows sorted %.3f s\n",
                v[7], v[8], v[9], v[10], v[11]);
}

// Describes a competing program: its name doubles as the executable looked up and as the value
// QUORVEX_BENCH_PEERS accepts, command builds its argument list for a matrix file, and
// secondsAt8000 is scaled by (n / 8000)^3 to estimate the time of a skipped run.
struct Peer {
    const char* name;
    std::vector<std::string> (*command)(const std::string& matrixPath);
    double secondsAt8000; // measured on this machine, for the skip rule
};

std::vector<std::string> quickTreeCommand(const std::string& path) {
    return {"quicktree", "-in", "m", "-out", "t", path};
}
// -N asks Clearcut for traditional neighbour joining instead of its relaxed default, so that its
// topology can be compared with quorvex's. The tree goes to standard output, which is captured in
// a file.
std::vector<std::string> clearcutCommand(const std::string& path) {
    return {"clearcut", "-N", "--in=" + path, "--stdout"};
}

// The order is fixed by SizeRow and printSummary: entry p fills peerSeconds[p], and the summary
// prints index 0 under QT and index 1 under CC. A third peer needs a larger peerSeconds array and
// another column.
const Peer peers[] = {{"quicktree", &quickTreeCommand, 210.0}, {"clearcut", &clearcutCommand, 94.0}};

// The results of one size, with times in seconds and peaks in bytes. The value -1 marks a run that
// was skipped or failed, and printSummary shows it as a dash.
struct SizeRow {
    std::string kind;
    int32_t n = 0;
    double read = 0, build = 0, peak = 0, whole = -1, wholePeak = 0;
    double naiveBuild = -1;
    double peerSeconds[2] = {-1, -1};
};

void printSummary(const std::vector<SizeRow>& rows) {
    std::printf("\nsummary (seconds; ratios are peer or naive time / quorvex time, same run):\n");
    std::printf("  %-10s %6s %8s %8s %9s %9s %9s %11s %11s %11s\n", "matrix", "n", "read", "build", "peak MB",
                "12n^2 MB", "whole -r", "naive/sort", "QT/quorvex", "CC/quorvex");
    for (const auto& row : rows) {
        // Peers are timed as whole processes, so the fair base is the whole quorvex run; read plus
        // build stands in when there was none. The naive ratio uses the build time alone, because
        // naiveBuild excludes reading too.
        const double quorvex = row.whole > 0 ? row.whole : row.read + row.build;
        // A negative time means not measured and gives a dash. A peer at 94 s against a base of 4
        // s gives "23.5x".
        auto ratio = [](double peer, double base) {
            char text[32];
            if (peer < 0)
                std::snprintf(text, sizeof text, "-");
            else
                std::snprintf(text, sizeof text, "%.1fx", peer / base);
            return std::string(text);
        };
        char whole[32];
        if (row.whole > 0)
            std::snprintf(whole, sizeof whole, "%.2f", row.whole);
        else
            std::snprintf(whole, sizeof whole, "-");
        // The constant 12.0 makes the product a double: at n = 16000 it is 3,072,000,000, which
        // would not fit in an int32_t.
        std::printf("  %-10s %6d %8.2f %8.2f %9.0f %9.0f %9s %11s %11s %11s\n", row.kind.c_str(), row.n,
                    row.read, row.build, megabytes(row.peak), megabytes(12.0 * row.n * row.n), whole,
                    ratio(row.naiveBuild, row.build).c_str(), ratio(row.peerSeconds[0], quorvex).c_str(),
                    ratio(row.peerSeconds[1], quorvex).c_str());
    }
}

// A matrix that cannot be generated ends the benchmark at once. A failed sorted or naive build, or
// a whole-program tree that differs, is noted in status and the remaining sizes still run. Peers
// are optional, so their failures and differences are only printed.
int runJoinBench(const BenchContext& context) {
    std::vector<int32_t> treeSizes =
        context.smoke ? std::vector<int32_t>{60} : std::vector<int32_t>{1000, 2000, 4000, 8000};
    std::vector<int32_t> uniformSizes =
        context.smoke ? std::vector<int32_t>{40} : std::vector<int32_t>{2000, 4000};
    // Smoke runs ignore the size variables, so they stay short whatever the environment holds.
    if (!context.smoke) {
        treeSizes = sizesFromEnvironment("QUORVEX_BENCH_SIZES", treeSizes);
        uniformSizes = sizesFromEnvironment("QUORVEX_BENCH_UNIFORM_SIZES", uniformSizes);
    }
    // 0 skips the peers, a peer's name runs that one alone.
    const char* peerChoice = std::getenv("QUORVEX_BENCH_PEERS");
    // Text counts as a peer's name when atoi gives 0 and it does not start with '0'. So "clearcut"
    // is kept as a name, while "0" and "1" leave onlyPeer empty and are read as a flag below.
    const std::string onlyPeer =
        peerChoice != nullptr && *peerChoice != '\0' && std::atoi(peerChoice) == 0 && *peerChoice != '0'
            ? peerChoice
            : "";
    // The name has to be tested first, because flagFromEnvironment would read "clearcut" as 0 and
    // turn the peers off.
    const bool withPeers =
        !context.smoke && (!onlyPeer.empty() || flagFromEnvironment("QUORVEX_BENCH_PEERS", true));
    const bool withNaive = flagFromEnvironment("QUORVEX_BENCH_NAIVE", true);
    // The variable is parsed as a list like the size variables, but only its first entry is used.
    const int32_t peerMaximum = sizesFromEnvironment("QUORVEX_BENCH_PEER_MAX", {8000}).front();
    const int32_t profileSize =
        context.smoke ? 60 : sizesFromEnvironment("QUORVEX_BENCH_PROFILE_SIZE", {8000}).front();
#ifdef QUORVEX_BINARY
    const std::string program = QUORVEX_BINARY;
#else
    const std::string program;
#endif
    // With no binary configured at build time, program is empty and the whole-program runs are
    // skipped, as they are when the file is not executable.
    const bool withProgram = !program.empty() && access(program.c_str(), X_OK) == 0;
    std::printf("sizes from QUORVEX_BENCH_SIZES / QUORVEX_BENCH_UNIFORM_SIZES (e.g. 16000 is opt-in); "
                "QUORVEX_BENCH_PEERS=0 skips peers (=clearcut runs that one alone), "
                "QUORVEX_BENCH_PEER_MAX=%d, QUORVEX_BENCH_NAIVE=0 skips naive\n",
                peerMaximum);
    if (!withPeers && !context.smoke) std::printf("peers skipped (QUORVEX_BENCH_PEERS=0)\n");
    if (context.smoke) std::printf("smoke run: peers skipped\n");
    if (!withProgram) std::printf("whole-program runs skipped: no quorvex executable\n");

    TemporaryDirectory folder;
    std::vector<SizeRow> rows;
    int status = 0;
    double lastNaive = 0.0;
    int32_t lastNaiveSize = 0;
    bool naiveStopped = !withNaive;
    // Holds a reference to the size list, so treeSizes and uniformSizes must outlive the loop.
    struct Series {
        const char* kind;
        bool treeLike;
        const std::vector<int32_t>& sizes;
    };
    for (const Series& series :
         {Series{"tree-like", true, treeSizes}, Series{"uniform", false, uniformSizes}}) {
        // Each series starts afresh, so that naive times on tree-like matrices do not predict
        // those on uniform ones, and a stop in the first series does not silence naive in the
        // second.
        lastNaive = 0.0;
        lastNaiveSize = 0;
        naiveStopped = !withNaive;
        for (int32_t n : series.sizes) {
            SizeRow row;
            row.kind = series.kind;
            row.n = n;
            const std::string matrixPath = folder.file("matrix.phy");
            // The seed depends on n alone within a series, so repeated benchmarks time the same
            // matrix. The path is reused from size to size.
            if (!writeGeneratedFile(matrixPath, n, series.treeLike, 1000 + n)) {
                std::printf("%s n=%d: generating the matrix failed\n", series.kind, n);
                return 1;
            }
            std::printf("%s n=%d (file %.0f MB):\n", series.kind, n,
                        megabytes(static_cast<double>(std::filesystem::file_size(matrixPath))));

            const std::string sortedTreePath = folder.file("sorted.nwk");
            Measured sorted = timeInProcess(matrixPath, n, false, sortedTreePath);
            // Without the sorted result there is nothing to compare with, so the size is abandoned
            // and gets no row in the summary.
            if (!sorted.ok || sorted.values.size() != 2) {
                std::printf("  sorted joiner FAILED\n");
                status = 1;
                continue;
            }
            row.read = sorted.values[0];
            row.build = sorted.values[1];
            row.peak = sorted.peakBytes;
            std::printf("  quorvex sorted, in process: read %.2f s, build %.2f s, peak %.0f MB (%.3f x 12 "
                        "n^2 bytes)\n",
                        row.read, row.build, megabytes(row.peak), row.peak / (12.0 * n * n));
            const std::string quorvexNewick = newickFromFile(sortedTreePath);

            if (withProgram) {
                const std::string wholeTreePath = folder.file("whole.nwk");
                Measured whole = runProgram({program, matrixPath, "-r"}, wholeTreePath);
                if (whole.ok) {
                    row.whole = whole.wallSeconds;
                    row.wholePeak = whole.peakBytes;
                    // Compares the text exactly apart from line breaks, since the program is
                    // expected to print the very tree the in-process joiner built. This is
                    // stricter than the tolerance used for the naive joiner.
                    const bool same = newickFromFile(wholeTreePath) == quorvexNewick;
                    std::printf(
                        "  quorvex -r, whole program: %.2f s, peak %.0f MB (%.3f x 12 n^2), tree %s\n",
                        row.whole, megabytes(row.wholePeak), row.wholePeak / (12.0 * n * n),
                        same ? "identical to the in-process one" : "DIFFERS from the in-process one");
                    if (!same) status = 1;
                } else {
                    std::printf("  quorvex -r, whole program: FAILED\n");
                }
            }

            // Naive grows as n^3; without an earlier size, about 200 s at n = 8,000 on this machine.
            const double naiveExpected = lastNaiveSize > 0
                                             ? lastNaive * std::pow(double(n) / lastNaiveSize, 3)
                                             : naiveSecondsAt8000 * std::pow(n / 8000.0, 3);
            // The cut-off is 10 * 60 = 600 s. Without an earlier timing, n = 8000 is estimated at
            // 200 s and still runs, while n = 16000 is estimated at 200 * 8 = 1600 s and is
            // skipped.
            if (!naiveStopped && naiveExpected > 10 * naiveLimitSeconds) {
                std::printf("  naive skipped: about %.0f s expected\n", naiveExpected);
                naiveStopped = true;
            }
            if (!naiveStopped) {
                const std::string naiveTreePath = folder.file("naive.nwk");
                Measured naive = timeInProcess(matrixPath, n, true, naiveTreePath);
                if (naive.ok && naive.values.size() == 2) {
                    row.naiveBuild = naive.values[1];
                    // The latest measured time and its size become the base of the next cubic
                    // estimate, replacing the built-in figure for 8000.
                    lastNaive = row.naiveBuild;
                    lastNaiveSize = n;
                    auto same = sameUnrootedTree(newickFromFile(naiveTreePath + ".whole"),
                                                 newickFromFile(sortedTreePath + ".whole"), 1e-3);
                    // The message string built in the last argument is a temporary that lives
                    // until printf returns, so passing its c_str() is valid.
                    std::printf(
                        "  naive, in process: build %.2f s (%.1fx the sorted build), peak %.0f MB, %s\n",
                        row.naiveBuild, row.naiveBuild / row.build, megabytes(naive.peakBytes),
                        same ? "same tree as sorted"
                             : ("trees differ: " + std::string(same.message())).c_str());
                    // Ends naive for the rest of the series, whatever sizes follow, so size lists
                    // should be ascending to get as many naive runs as possible.
                    if (row.naiveBuild > naiveLimitSeconds) naiveStopped = true;
                } else {
                    std::printf("  naive FAILED\n");
                    status = 1;
                }
            }

            for (size_t p = 0; p < std::size(peers) && withPeers; ++p) {
                const Peer& peer = peers[p];
                if (!onlyPeer.empty() && onlyPeer != peer.name) continue;
                if (!programExists(peer.name)) {
                    std::printf("  %s: not installed, skipped (apt-get install %s)\n", peer.name, peer.name);
                    continue;
                }
                // The cubic estimate is only printed; the skip itself depends on peerMaximum
                // alone. QuickTree at n = 16000 would be announced as 210 * 8 = 1680 s.
                if (n > peerMaximum) {
                    const double expected = peer.secondsAt8000 * std::pow(n / 8000.0, 3);
                    std::printf("  %s: skipped above n=%d (about %.0f s expected, over 5 minutes)\n",
                                peer.name, peerMaximum, expected);
                    continue;
                }
                const std::string peerTreePath = folder.file(std::string(peer.name) + ".nwk");
                Measured run = runProgram(peer.command(matrixPath), peerTreePath, peerTimeoutSeconds);
                if (!run.ok) {
                    std::printf("  %s: FAILED (or killed after %d s)\n", peer.name, peerTimeoutSeconds);
                    continue;
                }
                // Set only after a successful run, so a peer that failed or was killed keeps -1
                // and appears as a dash in the summary.
                row.peerSeconds[p] = run.wallSeconds;
                const double quorvex = row.whole > 0 ? row.whole : row.read + row.build;
                // The huge length tolerance leaves only the branching order to decide, because the
                // programs may round and print branch lengths differently.
                auto topology = sameUnrootedTree(newickFromFile(peerTreePath), quorvexNewick, 1e9);
                std::printf("  %s: %.2f s (%.1fx quorvex's %s), peak %.0f MB, topology %s\n", peer.name,
                            run.wallSeconds, run.wallSeconds / quorvex,
                            row.whole > 0 ? "whole run" : "read + build", megabytes(run.peakBytes),
                            topology ? "same as quorvex"
                                     : ("differs: " + std::string(topology.message())).c_str());
            }
            // The profile appears only when profileSize is one of the tree-like sizes. It reads
            // the matrix file again, so it has to come before the removal below.
            if (series.treeLike && n == profileSize) printProfile(matrixPath, n);
            rows.push_back(row);
            std::filesystem::remove(matrixPath);
        }
    }
    printSummary(rows);
    return status;
}

BenchRegistration joinRegistration{"join", &runJoinBench};

// The memory-efficient variant against the sorted one on the same file: build time and peak
// memory for the column counts of -k 100, 25, 5 and 1.
int runPartialBench(const BenchContext& context) {
    // Each size gets one matrix and one sorted build as the reference, then one partial build per
    // column count. The ratios compare build time and peak memory with that reference, and a
    // memory ratio below 1 means the partial joiner needed less.
    const std::vector<int32_t> sizes = context.smoke
                                           ? std::vector<int32_t>{60}
                                           : sizesFromEnvironment("QUORVEX_BENCH_PARTIAL_SIZES", {4000});
    const bool withProfile = flagFromEnvironment("QUORVEX_BENCH_PARTIAL_PROFILE", false);
    std::printf(
        "sizes from QUORVEX_BENCH_PARTIAL_SIZES (16000 is opt-in); QUORVEX_BENCH_PARTIAL_PROFILE=1 adds "
        "a counting run per column count\n");
    TemporaryDirectory folder;
    int status = 0;
    for (int32_t n : sizes) {
        const std::string matrixPath = folder.file("matrix.phy");
        // The seed base differs from the one in runJoinBench, so the two benchmarks do not share a
        // matrix even at equal n.
        if (!writeGeneratedFile(matrixPath, n, true, 2000 + n)) {
            std::printf("n=%d: generating the matrix failed\n", n);
            return 1;
        }
        const std::string sortedTreePath = folder.file("sorted.nwk");
        Measured sorted = timeInProcess(matrixPath, n, false, sortedTreePath);
        // Every line below is a ratio to the sorted build, so a failure here ends the benchmark
        // instead of moving on to the next size.
        if (!sorted.ok || sorted.values.size() != 2) {
            std::printf("n=%d: sorted joiner FAILED\n", n);
            return 1;
        }
        const double sortedBuild = sorted.values[1];
        std::printf("tree-like n=%d: sorted: read %.2f s, build %.2f s, peak %.0f MB\n", n, sorted.values[0],
                    sortedBuild, megabytes(sorted.peakBytes));
        const std::string sortedWhole = newickFromFile(sortedTreePath + ".whole");
        std::printf("  %4s %7s %9s %10s %9s %10s  %s\n", "-k", "columns", "build s", "vs sorted", "peak MB",
                    "vs sorted", "tree");
        for (int percent : {100, 25, 5, 1}) {
            // The cast truncates and max keeps at least one column. For n = 60, 25 percent gives
            // 15 columns, while 1 percent gives 0.6, which truncates to 0 and is raised to 1.
            const int32_t columns = std::max(1, static_cast<int32_t>(percent / 100.0 * n));
            const std::string treePath = folder.file("partial.nwk");
            // A child per column count keeps the peaks apart: within a single process, the largest
            // run so far would hide the smaller ones after it.
            Measured partial = inChild([&] {
                const double start = benchNow();
                // Here the reader is built with true as its last argument, where the sorted and
                // naive runs pass false, so this block cannot simply be replaced by timeInProcess.
                auto reader = std::make_unique<PhylipMatrixReader>(matrixPath, n, true);
                reader->read();
                const double read = benchNow();
                ProgressMeter progress;
                auto tree = PartialSortedJoiner(std::move(reader), columns, progress).computeTree();
                const double built = benchNow();
                if (!writeTree(*tree, treePath)) _exit(1);
                return std::vector<double>{read - start, built - read};
            });
            // One failed column count is recorded and the next is still tried, because each is
            // compared with the sorted run and not with its neighbours.
            if (!partial.ok || partial.values.size() != 2) {
                std::printf("  %4d %7d FAILED\n", percent, columns);
                status = 1;
                continue;
            }
            // Lengths differ a little: this variant halves the new distances in single precision.
            auto same = sameUnrootedTree(newickFromFile(treePath + ".whole"), sortedWhole, 1e-3);
            std::printf("  %4d %7d %9.2f %9.2fx %9.0f %9.2fx  %s\n", percent, columns, partial.values[1],
                        partial.values[1] / sortedBuild, megabytes(partial.peakBytes),
                        partial.peakBytes / sorted.peakBytes,
                        same ? "same as sorted" : ("differs: " + std::string(same.message())).c_str());
            // Counting gets a run of its own after the timed one, so its overhead does not enter
            // the build time printed above.
            if (withProfile) {
                Measured counted = inChild([&] {
                    auto reader = std::make_unique<PhylipMatrixReader>(matrixPath, n, true);
                    reader->read();
                    ProgressMeter progress;
                    SortedSearchProfile profile;
                    PartialSortedJoiner(std::move(reader), columns, progress).computeTreeProfiled(profile);
                    return std::vector<double>{static_cast<double>(profile.joins),
                                               static_cast<double>(profile.rowScans),
                                               static_cast<double>(profile.directScans)};
                });
                // The three values are joins, row scans and direct scans in that order. With 100
                // joins, 5000 row scans and 250 direct scans it prints 2.5 per join and 5.00%. A
                // failed counting run prints nothing and leaves status as it was.
                if (counted.ok && counted.values.size() == 3)
                    std::printf("       direct scans per join %.1f (%.2f%% of row scans)\n",
                                counted.values[2] / counted.values[0],
                                100.0 * counted.values[2] / counted.values[1]);
            }
        }
        // Removed only after the last column count, because every child above reads the matrix
        // from this file again.
        std::filesystem::remove(matrixPath);
    }
    return status;
}

BenchRegistration partialRegistration{"partial", &runPartialBench};

} // namespace
