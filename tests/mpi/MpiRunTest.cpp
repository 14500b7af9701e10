// quorvex-mpi under mpirun against quorvex in one process: the same bytes for every process
// count, and a failure on any rank ends the job once, with status 1.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/RunCommand.hpp"
#include "tests/support/Sanitized.hpp"
#include "tests/support/TemporaryDirectory.hpp"

namespace {
std::string data(const std::string& name) {
    return std::string(QUORVEX_TEST_DATA) + "/" + name;
}

std::vector<std::string> launcher(int processes) {
    std::vector<std::string> args{"--oversubscribe", "-np", std::to_string(processes)};
    if (geteuid() == 0) args.push_back("--allow-run-as-root");
    return args;
}

// The MPI library keeps memory to the end of the process, which the leak checker would report.
std::vector<std::string> environment() {
    if (SANITIZED) return {"ASAN_OPTIONS=detect_leaks=0"};
    return {};
}

// mpirun -np K quorvex-mpi args; a job still running after a minute counts as hung.
CommandResult runMpi(int processes, const std::vector<std::string>& args) {
    std::vector<std::string> all = launcher(processes);
    all.push_back(QUORVEX_MPI_BINARY);
    all.insert(all.end(), args.begin(), args.end());
    return runCommand(QUORVEX_MPIEXEC, all, "", environment(), 60);
}

size_t occurrences(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}
} // namespace

TEST(MpiRunTest, WritesTheBytesOfOneProcessForEveryProcessCount) {
    TemporaryDirectory dir;
    const std::vector<std::vector<std::string>> cases = {
        {data("trna5.sth")},
        {data("cysprot.sth")},
        {data("protein204.fa")},
        {"-o", "m", data("protein204.fa")},
        {"-o", "m", "-d", dir.path(), data("protein204.fa")},
        {"-d", dir.path(), data("protein204.fa")},
        {"-b", "7", "--seed", "5", data("protein204.fa")},
        {"-f", "-b", "4", "--seed", "2", "-c", "2", data("cysprot.sth")},
        {"-b", "3", "--seed", "9", "-d", dir.path(), data("trna5.sth")},
    };
    for (const auto& args : cases) {
        std::string trace;
        for (const std::string& arg : args)
            trace += arg + " ";
        SCOPED_TRACE(trace);
        const CommandResult alone = runCommand(QUORVEX_BINARY, args);
        ASSERT_EQ(alone.status, 0) << alone.err;
        for (int processes : {1, 2, 4}) {
            const CommandResult r = runMpi(processes, args);
            EXPECT_EQ(r.status, 0) << processes << " processes: " << r.err;
            EXPECT_EQ(r.out, alone.out) << processes << " processes";
        }
    }
    // The output file, written by rank 0 alone.
    const CommandResult alone = runCommand(
        QUORVEX_BINARY, {"-b", "5", "--seed", "1", "-x", dir.file("one.tre"), data("protein204.fa")});
    const CommandResult job =
        runMpi(3, {"-b", "5", "--seed", "1", "-x", dir.file("three.tre"), data("protein204.fa")});
    EXPECT_EQ(job.out, alone.out);
    EXPECT_EQ(readWholeFile(dir.file("three.tre")), readWholeFile(dir.file("one.tre")));
    EXPECT_NE(readWholeFile(dir.file("one.tre")), "");
}

TEST(MpiRunTest, AFailureEndsEveryRankWithItsMessageOnce) {
    TemporaryDirectory dir;
    const std::string ragged = dir.write("ragged.fa", ">a\nACGT\n>b\nACG\n>c\nACGT\n");
    struct Row {
        std::vector<std::string> args;
        std::string message;
    };
    const std::vector<Row> rows = {
        {{dir.file("none.sth")}, "ERROR: Could not read file: " + dir.file("none.sth") + "\n"},
        {{"-b", "3", ragged}, ""},
        {{"-a", "xyz", data("trna5.sth")}, "ERROR: Unknown sequence evolution model\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.args.front());
        const CommandResult alone = runCommand(QUORVEX_BINARY, row.args);
        ASSERT_EQ(alone.status, 1);
        const std::string message = row.message.empty() ? alone.err : row.message;
        ASSERT_EQ(alone.err, message);
        for (int processes : {2, 4}) {
            const CommandResult r = runMpi(processes, row.args);
            EXPECT_FALSE(r.timedOut);
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.out, "");
            // mpirun adds its own note on the failed job after the program's message.
            EXPECT_EQ(r.err.substr(0, message.size()), message) << r.err;
            EXPECT_EQ(occurrences(r.err, message), 1u) << r.err;
        }
    }
}

TEST(MpiRunTest, AFailureOnAServingRankReachesRankZero) {
    // The sanitizers reserve more address space than the limit leaves.
    if (SANITIZED) GTEST_SKIP() << "address-space limit under the sanitizer";
    TemporaryDirectory dir;
    // Rank 1 may take 250 MB of address space: too little for the forced in-memory tree of a
    // 5,000-taxon replicate (12 bytes a pair, 300 MB), which rank 0 builds without a limit.
    std::string fasta;
    for (int i = 0; i < 5000; ++i) {
        fasta += ">s" + std::to_string(i) + "\n";
        for (int k = 0; k < 40; ++k)
            fasta += "ACGT"[(i * 7 + k * (i % 5 + 1)) % 4];
        fasta += "\n";
    }
    const std::string input = dir.write("wide.fa", fasta);
    std::vector<std::string> args = launcher(1);
    args.insert(args.end(),
                {QUORVEX_MPI_BINARY, "-r", "-b", "2", "--seed", "1", "-x", dir.file("out.tre"), input, ":",
                 "-np", "1", "sh", "-c", std::string("ulimit -v 250000; exec ") + QUORVEX_MPI_BINARY});
    const CommandResult r = runCommand(QUORVEX_MPIEXEC, args, "", environment(), 120);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, 1);
    // Rank 1's message, once, on a line of its own after rank 0's progress display.
    EXPECT_EQ(occurrences(r.err, "ERROR: "), 1u) << r.err;
    const size_t at = r.err.find("\nERROR: ");
    ASSERT_NE(at, std::string::npos) << r.err;
    EXPECT_NE(r.err.substr(at, r.err.find('\n', at + 1) - at).find("memory"), std::string::npos) << r.err;
    EXPECT_EQ(readWholeFile(dir.file("out.tre")), "");
}
