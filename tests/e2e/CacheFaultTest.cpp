// Faults under the disk variant's cache files and the result file: a file system that fills up
// during the run, a run killed while its cache files are open, an output device that is full.
// Each ends with a message and status 1 (or the signal), and no cache file is left behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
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

// Lists the names directly inside the folder, in no defined order, which does not matter to
// callers that compare with an empty list.
std::vector<std::string> entriesOf(const std::string& directory) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(directory))
        names.push_back(entry.path().filename());
    return names;
}

/// A tmpfs of the given size mounted on a fresh folder for the lifetime of the object.
class SmallFileSystem {
  public:
    // A failed mount does not throw: the reason is kept in failure, and the test reads mounted to
    // decide whether to skip.
    SmallFileSystem(const std::string& where, const char* size) : path(where) {
        std::filesystem::create_directory(path);
        const std::string options = std::string("size=") + size;
        if (::mount("tmpfs", path.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0)
            mounted = true;
        else
            failure = std::strerror(errno);
    }
    ~SmallFileSystem() {
        // Unmounts only what was mounted here. MNT_DETACH takes the mount out of the tree at once,
        // even if a file on it is still open.
        if (mounted) ::umount2(path.c_str(), MNT_DETACH);
    }
    // A copy would unmount the same path a second time.
    SmallFileSystem(const SmallFileSystem&) = delete;
    SmallFileSystem& operator=(const SmallFileSystem&) = delete;

    const std::string path;
    bool mounted = false;
    std::string failure;
};

bool startsWith(const std::string& text, const std::string& prefix) {
    return text.rfind(prefix, 0) == 0;
}
bool endsWith(const std::string& text, const std::string& suffix) {
    // The size is compared first, as the subtraction would wrap round for a text shorter than the
    // suffix.
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

} // namespace

TEST(CacheFaultTest, CacheFileSystemFillingUpEndsWithAMessage) {
    if (geteuid() != 0)
        GTEST_SKIP() << "not running as root: no tmpfs can be mounted for the full cache directory";
    TemporaryDirectory dir;
    // Declared after dir and so destroyed before it: the file system is unmounted before the
    // folder around it is destroyed.
    SmallFileSystem cache(dir.file("cache"), "1m");
    if (!cache.mounted) GTEST_SKIP() << "mounting a 1 MiB tmpfs failed: " << cache.failure;

    // Each store needs more than 1 MiB: 4 n^2 bytes.
    writeMatrixFile(dir.file("m.phy"), treeLikeMatrix(700, 3));
    AlignmentRecipe recipe;
    // 4 * 600 * 600 is 1,440,000 bytes, and 700 taxa need 1,960,000; both exceed the 1,048,576
    // bytes of the file system.
    recipe.count = 600;
    recipe.length = 60;
    recipe.seed = 4;
    writeStockholmFile(dir.file("a.sth"), generateAlignment(recipe));

    const std::vector<std::vector<std::string>> runs = {
        {"-d", cache.path, "m.phy"}, {"-d", cache.path, "a.sth"}, {"-d", cache.path, "-o", "m", "a.sth"}};
    for (const auto& args : runs) {
        // Shows the last two arguments, which tells apart the two runs that share a.sth.
        SCOPED_TRACE(args.back() + " " + args[args.size() - 2]);
        const CommandResult r = runCommand(QUORVEX_BINARY, args, dir.path(), {}, 300);
        ASSERT_FALSE(r.timedOut);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        // The message ends the output; the progress display may come before it.
        EXPECT_NE(r.err.find("Could not write cache file " + cache.path + "/quorvex-cache-"),
                  std::string::npos)
            << r.err.substr(0, 300);
        EXPECT_TRUE(endsWith(r.err, ": No space left on device\n")) << r.err.substr(0, 300);
        // The file system must be empty again after each run, or the next one would start with
        // less room.
        EXPECT_EQ(entriesOf(cache.path), std::vector<std::string>{});
    }
}

// Starts the program with fork and exec instead of runCommand, because the test needs the process
// id to look at its open files and to kill it.
TEST(CacheFaultTest, KilledDiskRunLeavesNoCacheFile) {
    TemporaryDirectory dir;
    const std::string cache = dir.file("cache");
    std::filesystem::create_directory(cache);
    const std::string matrix = dir.file("m.phy");
    writeMatrixFile(matrix, treeLikeMatrix(SANITIZED ? 1200 : 3000, 8));

    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        execl(QUORVEX_BINARY, QUORVEX_BINARY, "-d", cache.c_str(), matrix.c_str(),
              static_cast<char*>(nullptr));
        // Reached only if exec failed. _exit ends the child without running the exit handlers or
        // flushing the buffers it copied from the test process.
        _exit(127);
    }

    // Wait until the run holds a cache file open (already unlinked), then kill it there.
    const std::string prefix = cache + "/quorvex-cache-";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    bool seen = false;
    int raw = 0;
    bool ended = false;
    while (!seen && std::chrono::steady_clock::now() < deadline) {
        // WNOHANG returns 0 while the child runs. Once it returns the pid, the child has been
        // reaped and the number may be used again, so ended prevents a later kill or wait.
        if (waitpid(pid, &raw, WNOHANG) == pid) {
            ended = true;
            break;
        }
        // A descriptor may close between listing and reading. With the error code, read_symlink
        // returns an empty path instead of throwing, and that matches no prefix.
        std::error_code ignored;
        for (const auto& entry :
             std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ignored)) {
            const std::string target = std::filesystem::read_symlink(entry.path(), ignored).string();
            // Linux adds " (deleted)" to the link target of an open file whose name has been
            // removed.
            if (startsWith(target, prefix) && endsWith(target, " (deleted)")) seen = true;
        }
        if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Also runs when the deadline has passed. The child is killed and reaped before the assertions
    // below can leave the test, so it does not outlive it.
    if (!ended) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50)); // well into the run
        kill(pid, SIGKILL);
        waitpid(pid, &raw, 0);
    }
    ASSERT_TRUE(seen) << "the run never held a cache file open";
    ASSERT_TRUE(WIFSIGNALED(raw) && WTERMSIG(raw) == SIGKILL) << "the run ended before it was killed";
    EXPECT_EQ(entriesOf(cache), std::vector<std::string>{});
}

TEST(CacheFaultTest, FullOutputDeviceEndsWithAMessage) {
    // Every write to /dev/full fails as if the device had no space left.
    if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full on this system";
    TemporaryDirectory dir;
    const std::string data = QUORVEX_TEST_DATA;
    const std::vector<std::vector<std::string>> runs = {
        {"-x", "/dev/full", data + "/primates7.phy"},
        {"-x", "/dev/full", "-d", ".", data + "/primates7.phy"},
        {"-x", "/dev/full", "-o", "m", data + "/cysprot.sth"}};
    for (const auto& args : runs) {
        SCOPED_TRACE(args.back());
        const CommandResult r = runCommand(QUORVEX_BINARY, args, dir.path(), {}, 300);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(endsWith(r.err, "ERROR: Could not write the result to \"/dev/full\"\n")) << r.err;
        // The inputs are read from the test data folder and nothing is copied here, so any entry
        // would be left over from the run.
        EXPECT_EQ(entriesOf(dir.path()), std::vector<std::string>{});
    }
}
