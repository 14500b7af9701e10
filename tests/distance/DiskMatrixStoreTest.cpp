/*
 * Exercises a square float matrix that lives in cache files: how rows map to files and offsets,
 * whether written rows read back unchanged, which directory is chosen and how failures are worded.
 * A small byte limit as third constructor argument makes a few short rows span several files.
 * Environment variables, signal handling and resource limits belong to the whole process, so tests
 * that change them put them back or run in a child process.
 */
#include "distance/DiskMatrixStore.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/ExpectFailure.hpp"
#include "tests/support/TemporaryDirectory.hpp"

namespace {

size_t entriesIn(const std::string& directory) {
    size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(directory))
        ++count;
    return count;
}

// Linux only. Listing the directory needs a descriptor of its own, which is counted too, so two
// results can be compared but a single one is one too high.
size_t openDescriptors() {
    return entriesIn("/proc/self/fd");
}

/// Sets or unsets the cache-directory variables for one test and restores them afterwards.
class EnvironmentGuard {
  public:
    EnvironmentGuard() {
        for (const char* name : NAMES) {
            // std::getenv points into the environment, which a later setenv may change, so the
            // text is copied; nullopt keeps an unset variable apart from an empty one.
            const char* value = std::getenv(name);
            saved.push_back(value ? std::optional<std::string>(value) : std::nullopt);
        }
    }
    ~EnvironmentGuard() {
        for (size_t i = 0; i < saved.size(); ++i) {
            if (saved[i])
                setenv(NAMES[i], saved[i]->c_str(), 1);
            else
                unsetenv(NAMES[i]);
        }
    }
    EnvironmentGuard(const EnvironmentGuard&) = delete;
    EnvironmentGuard& operator=(const EnvironmentGuard&) = delete;

    // A null value unsets the variable and "" sets it to empty. Nothing is saved here, so a guard
    // must already exist, and it restores only the variables in NAMES.
    static void set(const char* name, const char* value) {
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }

  private:
    static constexpr const char* NAMES[] = {"TMPDIR", "TMP", "TEMP"};
    std::vector<std::optional<std::string>> saved;
};

std::vector<float> rowValues(int32_t row, int32_t count, float salt) {
    std::vector<float> values(static_cast<size_t>(count));
    // Each value tells its row and column while count is at most 1000: row 3, column 7 with salt
    // 0.5 gives 3007.5. Values this small are exact in float, so tests may compare with ==.
    for (int32_t c = 0; c < count; ++c)
        values[static_cast<size_t>(c)] = salt + row * 1000.0f + c;
    return values;
}

} // namespace

TEST(DiskMatrixStoreTest, LaysRowsOutOverFilesOfAtMostOneGiB) {
    struct Case {
        int32_t n;
        int64_t rowsPerFile;
        int32_t fileCount;
    };
    TemporaryDirectory directory;
    // A row takes 4n bytes and is not split. For n = 20000 that is 80000 bytes, 1 GiB holds 13421
    // whole rows, and 20000 rows need 2 files. For n = 16384 the rows fill one file exactly; at
    // 16385 only 16383 rows fit.
    for (const Case& row : {Case{1, 268435456, 1}, Case{16384, 16384, 1}, Case{20000, 13421, 2},
                            Case{16385, 16383, 2}, Case{100000, 2684, 38}}) {
        SCOPED_TRACE("n = " + std::to_string(row.n));
        DiskMatrixStore store(row.n, directory.path());
        EXPECT_EQ(store.getRowsPerFile(), row.rowsPerFile);
        EXPECT_EQ(store.getFileCount(), row.fileCount);
        EXPECT_LE(store.getRowsPerFile() * 4 * row.n, DiskMatrixStore::MAX_FILE_BYTES);
        const int32_t last = row.n - 1;
        EXPECT_EQ(store.fileOfRow(last), last / row.rowsPerFile);
        EXPECT_EQ(store.offsetOfRow(last), (last % row.rowsPerFile) * int64_t{4} * row.n);
    }
    DiskMatrixStore store(20000, directory.path());
    EXPECT_EQ(store.fileOfRow(13420), 0);
    EXPECT_EQ(store.offsetOfRow(13420), int64_t{13420} * 80000);
    EXPECT_EQ(store.fileOfRow(13421), 1);
    EXPECT_EQ(store.offsetOfRow(13421), 0);
}

TEST(DiskMatrixStoreTest, RowsTooLongForOneFileGetAFileEach) {
    TemporaryDirectory directory;
    DiskMatrixStore store(5, directory.path(), 12); // a row of 20 bytes exceeds 12
    // 12 / 20 leaves no whole row, yet a file takes at least one, so the limit is exceeded rather
    // than a row split.
    EXPECT_EQ(store.getRowsPerFile(), 1);
    EXPECT_EQ(store.getFileCount(), 5);
    EXPECT_EQ(store.fileOfRow(4), 4);
    EXPECT_EQ(store.offsetOfRow(4), 0);
}

TEST(DiskMatrixStoreTest, RoundTripsRowsAcrossSeveralFiles) {
    TemporaryDirectory directory;
    const int32_t n = 10;
    DiskMatrixStore store(n, directory.path(), 3 * 4 * n); // three rows per file, four files
    ASSERT_EQ(store.getRowsPerFile(), 3);
    ASSERT_EQ(store.getFileCount(), 4);
    // Written out of order, so that each file is filled around holes first.
    for (int32_t row : {9, 0, 5, 1, 8, 2, 7, 3, 6, 4})
        store.writeRow(rowValues(row, n, 0.5f).data(), row, n);
    for (int32_t row = 0; row < n; ++row) {
        std::vector<float> back(n, -1.0f);
        store.readRow(back.data(), row, n);
        EXPECT_EQ(back, rowValues(row, n, 0.5f)) << "row " << row;
        EXPECT_EQ(store.readValue(row, 7), rowValues(row, n, 0.5f)[7]);
    }
    std::vector<float> prefix(4);
    store.readRow(prefix.data(), 6, 4);
    EXPECT_EQ(prefix, rowValues(6, 4, 0.5f));
    EXPECT_EQ(store.getBytesWritten(), uint64_t{4} * n * n);
}

TEST(DiskMatrixStoreTest, RelocatedShorterRowsStayInsideTheirFiles) {
    TemporaryDirectory directory;
    const int32_t n = 10;
    DiskMatrixStore store(n, directory.path(), 3 * 4 * n);
    for (int32_t row = 0; row < n; ++row)
        store.writeRow(rowValues(row, n, 0.0f).data(), row, n);
    // Rewriting rows in ascending order with six columns never overwrites a row not yet rewritten.
    const int32_t length = 6;
    for (int32_t row = 0; row < 7; ++row) {
        // Row k of a file, counted from 0, moves from byte 40k to 24k, and its new end, 24(k + 1),
        // is not beyond the old start of the next row, 40(k + 1). The old row has to be read
        // before relocateRow, which changes where the row is looked up.
        std::vector<float> old(n);
        store.readRow(old.data(), row, n);
        ASSERT_EQ(old, rowValues(row, n, 0.0f)) << "row " << row << " was overwritten";
        store.relocateRow(row, length);
        EXPECT_EQ(store.fileOfRow(row), row / 3);
        EXPECT_EQ(store.offsetOfRow(row), (row % 3) * 4 * length);
        store.writeRow(rowValues(row, length, 0.25f).data(), row, length);
    }
    for (int32_t row = 0; row < 7; ++row) {
        std::vector<float> back(length);
        store.readRow(back.data(), row, length);
        EXPECT_EQ(back, rowValues(row, length, 0.25f)) << "row " << row;
    }
}

TEST(DiskMatrixStoreTest, LeavesNoFileInTheDirectoryWhileAliveOrAfter) {
    TemporaryDirectory directory;
    const size_t descriptorsBefore = openDescriptors();
    {
        // Seven rows of 160 bytes fit into 1120, so 40 rows need 6 files.
        DiskMatrixStore store(40, directory.path(), 4 * 40 * 7);
        ASSERT_EQ(store.getFileCount(), 6);
        store.writeRow(rowValues(0, 40, 0.0f).data(), 0, 40);
        EXPECT_EQ(entriesIn(directory.path()), 0u) << "cache files must be unlinked at creation";
        // An unlinked file lives on only through its open descriptor, so each of the six files
        // holds one until the store is destroyed.
        EXPECT_EQ(openDescriptors(), descriptorsBefore + 6);
        for (const std::string& name : store.fileNames()) {
            EXPECT_EQ(name.rfind(directory.path() + "/", 0), 0u) << name;
            EXPECT_FALSE(std::filesystem::exists(name)) << name;
        }
    }
    EXPECT_EQ(entriesIn(directory.path()), 0u);
    EXPECT_EQ(openDescriptors(), descriptorsBefore);
}

TEST(DiskMatrixStoreTest, ChoosesTheCacheDirectory) {
    // A null pointer stands for an unset variable, "" for one set to empty; both pass the choice
    // on to the next variable.
    struct Case {
        const char* name;
        const char* given;
        const char* tmpdir;
        const char* tmp;
        const char* temp;
        const char* expected;
    };
    const Case cases[] = {
        {"option wins", "/opt", "/a", "/b", "/c", "/opt"},
        {"TMPDIR first", "", "/a", "/b", "/c", "/a"},
        {"empty TMPDIR counts as unset", "", "", "/b", "/c", "/b"},
        {"TMP when TMPDIR unset", "", nullptr, "/b", "/c", "/b"},
        {"TEMP last", "", nullptr, "", "/c", "/c"},
        {"all unset", "", nullptr, nullptr, nullptr, "/tmp"},
        {"all empty", "", "", "", "", "/tmp"},
    };
    EnvironmentGuard guard;
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        EnvironmentGuard::set("TMPDIR", row.tmpdir);
        EnvironmentGuard::set("TMP", row.tmp);
        EnvironmentGuard::set("TEMP", row.temp);
        EXPECT_EQ(DiskMatrixStore::chooseDirectory(row.given), row.expected);
    }
}

TEST(DiskMatrixStoreTest, CreatesFilesInTheTmpDirectoryWhenTmpdirIsUnset) {
    TemporaryDirectory directory;
    EnvironmentGuard guard;
    // TMPDIR would win over TMP, so it must be unset; TEMP can keep its value because TMP is not
    // empty.
    EnvironmentGuard::set("TMPDIR", nullptr);
    EnvironmentGuard::set("TMP", directory.path().c_str());
    DiskMatrixStore store(3, "");
    ASSERT_EQ(store.fileNames().size(), 1u);
    EXPECT_EQ(store.fileNames()[0].rfind(directory.path() + "/", 0), 0u) << store.fileNames()[0];
    const float values[] = {1, 2, 3};
    store.writeRow(values, 2, 3);
    EXPECT_EQ(store.readValue(2, 1), 2.0f);
}

TEST(DiskMatrixStoreDeathTest, RaisesTheOpenFileLimitForManyFiles) {
    TemporaryDirectory directory;
    // One row per file, more files than the soft limit allows; run apart so the limit stays local.
    auto manyFiles = [&]() {
        rlimit limit{};
        getrlimit(RLIMIT_NOFILE, &limit);
        // Only the soft limit drops, which a process may raise again up to the hard limit; the
        // test needs that one to allow over 600 descriptors.
        limit.rlim_cur = 128;
        setrlimit(RLIMIT_NOFILE, &limit);
        DiskMatrixStore store(600, directory.path(), 4 * 600);
        std::vector<float> row = rowValues(599, 600, 0.0f);
        store.writeRow(row.data(), 599, 600);
        std::vector<float> back(600);
        store.readRow(back.data(), 599, 600);
        std::exit(store.getFileCount() == 600 && back == row ? 0 : 2);
    };
    // EXPECT_EXIT runs the lambda in a child process. Code 2 would report a wrong file count or
    // row, and the empty text demands that raising the limit writes nothing to stderr.
    EXPECT_EXIT(manyFiles(), testing::ExitedWithCode(0), testing::Eq(""));
}

TEST(DiskMatrixStoreTest, UnusableDirectoryGivesTheTwoLineMessage) {
    TemporaryDirectory directory;
    // A path below a regular file cannot be created in, not even by root.
    const std::string file = directory.write("plain", "x");
    // The size check allows for 20 characters of opening text, 15 of /quorvex-cache-, 6 of the
    // unique name and 44 of the second line with both line breaks: 85 beyond the directory.
    for (const std::string& cacheDirectory : {file + "/sub", directory.file("missing")}) {
        SCOPED_TRACE(cacheDirectory);
        // The name part is the unique name that was tried: six characters.
        expectFailure(
            [&] { DiskMatrixStore(4, cacheDirectory); },
            testing::AllOf(testing::StartsWith("Could not open file " + cacheDirectory + "/quorvex-cache-"),
                           testing::EndsWith("\nCheck if the cache directory is accessible\n"),
                           testing::SizeIs(cacheDirectory.size() + 85)));
    }
}

TEST(DiskMatrixStoreTest, FailedWriteFails) {
    TemporaryDirectory directory;
    DiskMatrixStore store(100, directory.path());
    // A soft file size limit makes the write come up short, as a full disk would; both the limit
    // and the signal are restored afterwards.
    const auto previousSignal = std::signal(SIGXFSZ, SIG_IGN);
    rlimit previous{};
    getrlimit(RLIMIT_FSIZE, &previous);
    rlimit limit = previous;
    // The row takes 400 bytes and 100 are allowed. Only the soft limit changes, so it can be
    // raised back without privileges. SIGXFSZ is ignored because its default action would end the
    // process before the write could report an error.
    limit.rlim_cur = 100;
    setrlimit(RLIMIT_FSIZE, &limit);
    std::vector<float> row(100, 1.0f);
    expectFailure([&] { store.writeRow(row.data(), 0, 100); },
                  testing::MatchesRegex("Could not write cache file .*/quorvex-cache-.*: File too large\n"));
    setrlimit(RLIMIT_FSIZE, &previous);
    std::signal(SIGXFSZ, previousSignal);
}

TEST(DiskMatrixStoreTest, ReadOfAnUnwrittenRowFails) {
    TemporaryDirectory directory;
    DiskMatrixStore store(8, directory.path());
    std::vector<float> row(8, 1.0f);
    store.writeRow(row.data(), 0, 8);
    // Only bytes 0 to 31 were written, and row 5 starts at byte 160.
    expectFailure([&] { store.readRow(row.data(), 5, 8); },
                  testing::MatchesRegex("Could not read cache file .*: the row was never written\n"));
}
