// The result file on the executable: a run replaces it whole or leaves its old content, whatever
// ends the run (an error, a file-size limit, a signal), and never leaves a temporary file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/AlignmentGenerators.hpp"
#include "tests/support/MatrixGenerators.hpp"
#include "tests/support/RunCommand.hpp"
#include "tests/support/Sanitized.hpp"
#include "tests/support/TemporaryDirectory.hpp"

namespace {

const std::string OLD = "an old result\n";
// Three taxa with a count line first. Cases that copy m.phy over out.tre expect this text back
// afterwards, so it serves both as input and as expected content.
const std::string MATRIX3 = "3\nA 0 1 2\nB 1 0 3\nC 2 3 0\n";

enum class Target { Old, New, Input };

struct Case {
    const char* name;
    std::string command; // run by /bin/sh in the test folder; $Q is the program
    int status;
    std::string errEnd; // the end of standard error
    Target target;      // out.tre afterwards: its old content, the new result, or the input text
};

// The length check must come first: for a text shorter than the suffix the unsigned subtraction
// would wrap round and compare would throw.
bool endsWith(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Sees only files that have a name in the directory; rfind with position 0 is a prefix test. An
// open file without a name has no directory entry and is not found here.
std::vector<std::string> temporaryFiles(const std::string& directory) {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(directory))
        if (entry.path().filename().string().rfind(".quorvex-output-", 0) == 0) found.push_back(entry.path());
    return found;
}

// The size of the result file the run holds open in the directory (its temporary file, named or
// not yet), or -1 while it holds none.
intmax_t resultBytesHeld(pid_t pid, const std::string& directory) {
    // With an error code, a process whose descriptor folder cannot be opened gives an empty loop
    // and an unreadable link gives an empty path, where the plain overloads would throw.
    std::error_code ignored;
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    for (const auto& entry : std::filesystem::directory_iterator(fds, ignored)) {
        const std::string target = std::filesystem::read_symlink(entry.path(), ignored).string();
        // Linux shows a file opened with O_TMPFILE as the directory followed by "/#" and a number,
        // so the second prefix catches the file before it is given a name.
        if (target.rfind(directory + "/.quorvex-output-", 0) != 0 && target.rfind(directory + "/#", 0) != 0)
            continue;
        struct stat info {};
        // stat goes through the descriptor's own link to the open file, so it also works when the
        // link's text is not a path that exists.
        if (stat(entry.path().c_str(), &info) == 0) return info.st_size;
    }
    return -1;
}

// Support for O_TMPFILE depends on the file system, so it is tried out in the very directory the
// test uses. The trial file has no name and is gone once closed.
bool unnamedFilesWork(const std::string& directory) {
    const int fd = open(directory.c_str(), O_TMPFILE | O_WRONLY, 0600);
    if (fd >= 0) close(fd);
    return fd >= 0;
}

// googletest builds a new fixture for each test, so each one starts with its own directory and its
// own copies of the three matrices.
class OutputFileTest : public testing::Test {
  protected:
    void SetUp() override {
        dir.write("m.phy", MATRIX3);
        writeMatrixFile(dir.file("m100.phy"), treeLikeMatrix(100, 5));
        dir.write("bad-row.phy", "3\nA 0 1 2\nB 1 0\nC 2 3 0\n");
    }

    // The command runs inside the temporary directory, so the cases can use bare file names, and
    // the program's path arrives through the environment variable Q.
    CommandResult shell(const std::string& command) {
        return runCommand("/bin/sh", {"-c", command}, dir.path(), {std::string("Q=") + QUORVEX_BINARY}, 120);
    }

    TemporaryDirectory dir;
};

} // namespace

TEST_F(OutputFileTest, ResultReplacesTheFileWholeOrNotAtAll) {
    const std::string tree3 = shell("$Q m.phy").out;
    const std::string tree100 = shell("$Q m100.phy").out;
    // POSIX counts ulimit -f in blocks of 512 bytes, so the limit of 2 used below is 1024 bytes. A
    // tree no longer than that would fit, and the limit cases would test nothing.
    ASSERT_GT(tree100.size(), 1024u);
    // The message starts on a fresh line after the progress display.
    const std::string tooLarge = "100.00% \r\nERROR: Could not write the result to \"out.tre\"\n";
    const std::vector<Case> cases = {
        {"success", "$Q -x out.tre m.phy", 0, "100.00% \r", Target::New},
        {"success through a symlink", "ln -s out.tre link && $Q -x link m.phy", 0, "100.00% \r", Target::New},
        {"bad row", "$Q -x out.tre bad-row.phy", 1,
         "ERROR: Line 3 of the distance matrix holds 2 distances instead of 3.\n", Target::Old},
        {"bad percentage", "$Q -x out.tre -k 150 m.phy", 1,
         "The memory use percentage must be >=0 and <=100 \n", Target::Old},
        {"output is the input", "cp m.phy out.tre && $Q -x out.tre out.tre", 1,
         "ERROR: The output file \"out.tre\" is the input file.\n", Target::Input},
        {"output is the input through a symlink",
         "cp m.phy out.tre && ln -s out.tre in.phy && $Q -x out.tre in.phy", 1,
         "ERROR: The output file \"out.tre\" is the input file.\n", Target::Input},
        {"output is the input through a hard link",
         "cp m.phy out.tre && ln out.tre in.phy && $Q -x in.phy out.tre", 1,
         "ERROR: The output file \"in.phy\" is the input file.\n", Target::Input},
        {"file-size limit on the result", "ulimit -f 2 && $Q -x out.tre m100.phy", 1, tooLarge, Target::Old},
        {"file-size limit on standard output", "ulimit -f 2 && $Q m100.phy > big.tre", 1,
         "100.00% \r\nERROR: Could not write the result to standard output\n", Target::Old},
        {"file-size limit on the cache files", "ulimit -f 2 && $Q -d . -x out.tre m100.phy", 1,
         ": File too large\n", Target::Old},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + ": " + c.command);
        // Names made by earlier cases have to go first, since ln refuses to create a name that
        // exists. Removing a missing file is not an error.
        for (const char* leftover : {"link", "in.phy", "big.tre"})
            std::filesystem::remove(dir.file(leftover));
        dir.write("out.tre", OLD);
        // A definite mode to compare with afterwards; without it the permission check would depend
        // on the umask of whoever runs the test.
        chmod(dir.file("out.tre").c_str(), 0640);
        const CommandResult r = shell(c.command);
        EXPECT_EQ(r.status, c.status);
        EXPECT_TRUE(endsWith(r.err, c.errEnd)) << r.err.substr(r.err.size() > 200 ? r.err.size() - 200 : 0);
        const std::string after = readWholeFile(dir.file("out.tre"));
        EXPECT_EQ(after, c.target == Target::Old ? OLD : c.target == Target::New ? tree3 : MATRIX3);
        struct stat info {};
        // lstat does not follow links, so a symlink left in place of out.tre would fail the
        // regular-file check.
        ASSERT_EQ(lstat(dir.file("out.tre").c_str(), &info), 0);
        EXPECT_TRUE(S_ISREG(info.st_mode));
        EXPECT_EQ(info.st_mode & 0777, 0640u); // a replaced file keeps its permissions
        EXPECT_EQ(temporaryFiles(dir.path()), std::vector<std::string>{});
    }
    // Devices and new names are written directly or created.
    EXPECT_EQ(shell("$Q -x /dev/null m.phy").status, 0);
    EXPECT_EQ(shell("$Q -x new.tre m.phy && cat new.tre").out, tree3);
    // The link is made before its target or the target's folder exists. The tree must land in
    // sub/made.tre, and the link itself must remain a link.
    EXPECT_EQ(
        shell("ln -s sub/made.tre dangling && mkdir sub && $Q -x dangling m.phy && cat sub/made.tre").out,
        tree3);
    EXPECT_TRUE(std::filesystem::is_symlink(dir.file("dangling")));
    const CommandResult missing = shell("$Q -x no/such/dir/out m.phy");
    EXPECT_EQ(missing.status, 1);
    // The whole of standard error is compared, so no progress display may come before this
    // message.
    EXPECT_EQ(missing.err, "Could not open the output file \"no/such/dir/out\"\n");
}

// The signal is sent at a point the run is known to have reached: it holds its temporary file open
// (and waits for its input from a pipe), or that file already holds part of a large matrix.
TEST_F(OutputFileTest, SignalLeavesTheOldResult) {
    // Nothing ever opens this pipe for writing, so a run that opens it for reading blocks there
    // until the signal arrives.
    ASSERT_EQ(mkfifo(dir.file("pipe.phy").c_str(), 0600), 0);
    AlignmentRecipe recipe;
    recipe.count = SANITIZED ? 1500 : 3000;
    recipe.length = 40;
    writeStockholmFile(dir.file("big.sth"), generateAlignment(recipe));
    struct Row {
        std::vector<std::string> args;
        int signal;
        intmax_t writtenBytes; // the temporary file's size that triggers the signal
    };
    const std::vector<std::string> waiting = {"-i", "pd", "-x", "out.tre", "pipe.phy"};
    const std::vector<std::string> writing = {"-o", "m", "-x", "out.tre", "big.sth"};
    // With 0 bytes an open but still empty temporary file is enough, because resultBytesHeld gives
    // -1 until there is one. The writing rows wait for 1 << 20 = 1048576 bytes, so the printed
    // matrix must be larger than that.
    const Row rows[] = {
        {waiting, SIGINT, 0},        {waiting, SIGTERM, 0}, {waiting, SIGHUP, 0},
        {waiting, SIGQUIT, 0},       {waiting, SIGPIPE, 0}, {writing, SIGTERM, 1 << 20},
        {writing, SIGKILL, 1 << 20},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(strsignal(row.signal)) + " on " + row.args.back());
        // Only a file without a name survives SIGKILL without leaving one behind.
        if (row.signal == SIGKILL && !unnamedFilesWork(dir.path())) continue;
        dir.write("out.tre", OLD);
        // The pointers borrow from row.args, which outlives the child's use of them. execv wants
        // non-const pointers and a null at the end.
        std::vector<char*> argv{const_cast<char*>(QUORVEX_BINARY)};
        for (const auto& arg : row.args)
            argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            const int null = open("/dev/null", O_RDWR);
            dup2(null, 0);
            dup2(null, 1);
            dup2(null, 2);
            if (chdir(dir.path().c_str()) != 0) _exit(126);
            execv(QUORVEX_BINARY, argv.data());
            // _exit ends the forked copy of the test process without flushing its inherited
            // buffers or running its exit handlers.
            _exit(127);
        }
        const auto reached = [&] { return resultBytesHeld(pid, dir.path()) >= row.writtenBytes; };
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        int raw = 0;
        bool ended = false;
        while (!reached() && !ended && std::chrono::steady_clock::now() < deadline) {
            // Once waitpid has returned the pid, the child is reaped and the number may be reused,
            // so ended also guards the kill and the second waitpid below.
            ended = waitpid(pid, &raw, WNOHANG) == pid;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // The loop may also stop at the deadline, so the state is asked again, and before the
        // kill, after which the descriptors are gone.
        const bool atThePoint = !ended && reached();
        if (!ended) {
            kill(pid, row.signal);
            // The child is reaped before the assertion, so a failure there leaves no process
            // behind.
            waitpid(pid, &raw, 0);
        }
        ASSERT_TRUE(atThePoint) << "the run did not reach the point of the signal";
        // The run must die of the signal itself; catching it and exiting with a status of its own
        // would not pass.
        EXPECT_TRUE(WIFSIGNALED(raw) && WTERMSIG(raw) == row.signal) << raw;
        EXPECT_EQ(readWholeFile(dir.file("out.tre")), OLD);
        EXPECT_EQ(temporaryFiles(dir.path()), std::vector<std::string>{});
    }
}

TEST_F(OutputFileTest, ConcurrentRunsLeaveOneWholeResult) {
    const std::string tree3 = shell("$Q m.phy").out;
    const std::string tree100 = shell("$Q m100.phy").out;
    for (int round = 0; round < 5; ++round) {
        // Both runs go to the background and the shell waits for them. Either may finish last, so
        // both trees are accepted, but no mixture; the rounds give different timings a chance.
        const CommandResult r = shell("$Q -x out.tre m100.phy & $Q -x out.tre m.phy & wait");
        const std::string after = readWholeFile(dir.file("out.tre"));
        EXPECT_TRUE(after == tree3 || after == tree100) << after.substr(0, 100);
        EXPECT_EQ(temporaryFiles(dir.path()), std::vector<std::string>{});
    }
}
