// Sorted-matrix neighbour-joining for matrices that do not fit in memory (QuorvexDisk): the matrix
// stays in the cache files of a DiskMatrixStore; memory holds the first dataStructureSize entries
// of every sorted row and an update cache of the rows of nodes created since the last flush. A
// full cache is flushed: the matrix is rewritten on disk without the rows of joined nodes, and the
// sorted rows and the cache grow when the matrix has shrunk enough.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/ProgressMeter.hpp"
#include "distance/DiskMatrixStore.hpp"
#include "nj/DiskMatrixLoader.hpp"
#include "nj/JoinOptions.hpp"
#include "nj/ParallelSearch.hpp"
#include "nj/SortedEntry.hpp"
#include "nj/SumGroups.hpp"
#include "nj/WorkerTeam.hpp"
#include "tree/JoinTree.hpp"

class DiskSortedJoiner {
  public:
    /// Takes over the loader's store and tree and works on its sorted rows, lengths, row sums and
    /// zero flags in place; the loader must outlive the joiner. Verbose lines go to the progress
    /// display's reporter.
    DiskSortedJoiner(DiskMatrixLoader& loader, ProgressMeter& progress, const JoinOptions& options = {});

    DiskSortedJoiner(const DiskSortedJoiner&) = delete;
    DiskSortedJoiner& operator=(const DiskSortedJoiner&) = delete;

    /// Builds the tree; call once.
    std::unique_ptr<JoinTree> computeTree();

    /// Test hook: a smaller dataStructureSize than the loader's, to force many flushes and resizes
    /// on small matrices. Call before computeTree; values are kept between 1 and the loader's.
    void limitDataStructureSize(int32_t size);

    /// Flushes and resizes done so far (for tests and benchmarks).
    int32_t getFlushCount() const { return flushCount; }
    int32_t getResizeCount() const { return resizeCount; }
    /// The store, for its byte counters; valid until the joiner is destroyed.
    const DiskMatrixStore& getStore() const { return *store; }

    /// Test hook: before every search, search with direct scans that read every live row and
    /// count the searches whose pair, value or start rows differ (getSearchFaults).
    void checkSearches() { checkingSearches = true; }
    /// Test hook: the groups before the first search instead of when the searches turn slow.
    void groupFromStart() { groupingFromStart = true; }
    int64_t getSearchFaults() const { return searchFaults; }
    /// Rows scanned over their distances, and the rows' data those scans loaded (benchmarks, tests).
    int64_t getDirectScans() const { return directScans.load(std::memory_order_relaxed); }
    int64_t getDirectLoads() const { return directLoads.load(std::memory_order_relaxed); }

  private:
    void start();
    void search();
    void searchOnce();
    /// Scans row x against best (OwnBest, or a parallel search's RecordingBest); buffer takes
    /// the row's data when its distances are scanned directly.
    template <class Best> void scanRow(int32_t x, Best& best, std::vector<float>& buffer);
    struct OwnBest {
        DiskSortedJoiner& joiner;
        int32_t member = -1;
        double best() const { return joiner.bestValue; }
        void take(int32_t row, int32_t column, float value, float, float distance) {
            joiner.takeBest(row, column, value);
            joiner.bestDistance = distance;
        }
        void candidate(int32_t row, int32_t column, float value, float distance) {
            joiner.takeBest(row, column, value);
            joiner.bestDistance = distance;
        }
        void endOfEntries(int32_t, bool, bool, float) {}
        void addWork(int64_t entries) { joiner.searchWork += entries; }
    };
    void takeBest(int32_t x, int32_t column, float value);
    void join();
    void update();
    void flush();
    /// Rewrites old row j (its data in a) as new row i; entries and buffer are scratch of n entries.
    void rewriteRow(int32_t j, int32_t i, bool resize, int32_t newSize, float* a, SortedEntry* entries,
                    SortedEntry* buffer);
    void finish();
    /// The rank cut from the live rows' scaled sums; each live row's group under it; each group's
    /// rows and bound from groupOfRow.
    void fitGroups();
    void assignGroups();
    void listGroups();
    /// Makes the groups and every live row's nearest distances, reading each row once.
    void startGrouping();

    /// The row's data into buffer: its cache row when it has one, else from the store.
    void loadRow(int32_t row, std::vector<float>& buffer);
    /// Distance between row a (its data in aData) and row b by the newer-row rule: a row's data
    /// never changes once written, so the later-written of the two holds their distance.
    float distance(int32_t a, const float* aData, int32_t b) const {
        const int32_t slotA = cacheSlot[static_cast<size_t>(a)];
        const int32_t slotB = cacheSlot[static_cast<size_t>(b)];
        if (slotB > slotA) return cacheRow(slotB - 1)[a];
        return aData[b];
    }
    float* cacheRow(int32_t slot) const {
        return cacheRows.get() + static_cast<size_t>(slot) * static_cast<size_t>(cacheRowLength);
    }
    /// Sorts the first count entries and copies the smallest min(count, keep) into row; buffer
    /// holds count entries.
    int32_t fillSortedRow(int32_t row, int32_t count, int32_t keep, SortedEntry* entries,
                          SortedEntry* buffer);

    /// A team member's row buffer and sort scratch, n values each, made when first used.
    struct MemberBuffers {
        std::vector<float> row;
        std::vector<SortedEntry> scratch;
        std::vector<SortedEntry> sortBuffer;
    };
    MemberBuffers& buffersOf(int32_t member);
    // Below this many taxa the joiner works on the calling thread alone.
    static constexpr int32_t parallelMinimum = 1024;

    DiskMatrixLoader& loader;
    ProgressMeter& progress;
    std::unique_ptr<DiskMatrixStore> store;
    std::unique_ptr<JoinTree> tree;
    std::vector<std::unique_ptr<SortedEntry[]>>& sortedRow;
    std::vector<int32_t>& sortedLength;
    std::vector<float>& rowSum;
    const std::vector<int16_t>& zeroFlag;

    int32_t n;
    int32_t matrixSize;
    int32_t lastFlushSize;
    int32_t dataStructureSize;
    bool noNegativeLength;
    int32_t threads; // as asked for: 0 or less means all processors
    const Reporter& reporter;

    std::vector<float> scaledSum;
    std::vector<float> rowBound;
    std::vector<int32_t> rowOfNode; // 2n slots, by node id
    std::vector<int32_t> nodeOfRow;
    std::vector<int32_t> representative;
    std::vector<std::vector<int32_t>> duplicates; // descending row order
    std::vector<int32_t> multiplicity;
    std::vector<int16_t> live;
    std::vector<int32_t> cacheSlot;

    std::unique_ptr<float[]> cacheRows; // dataStructureSize rows of cacheRowLength floats
    int64_t cacheRowLength = 0;
    int32_t cacheUsed = 0;

    std::vector<float> bufferA;
    std::vector<float> bufferB;
    std::vector<SortedEntry> scratch;
    std::vector<SortedEntry> sortBuffer;
    std::unique_ptr<WorkerTeam> team;
    ParallelSearch parallelSearch;
    std::vector<int32_t> searchOrder; // the live rows in the current search's order
    std::vector<MemberBuffers> memberBuffers;

    int32_t remaining;
    int32_t nextNodeId;
    int32_t bestRow = 0;
    int32_t bestColumn = 0;
    float bestValue = 0.0f;
    float bestDistance = 0.0f;
    float maxScaledSum = 0.0f;
    int32_t scanStart = 0;
    int32_t previousScanStart = 0;
    int32_t joinRowA = 0;
    int32_t joinRowB = 0;

    int32_t flushCount = 0;
    int32_t resizeCount = 0;

    // A direct scan loads the row and looks at its distance to every live row; most of them
    // cannot give a pair below the best. Live rows are grouped by scaled sum, and every row keeps
    // a lower bound of its distances to each group's rows: a scan whose groups all fail against
    // the best pair does not load the row at all.
    static constexpr int32_t nearGroups = 64;
    RankGroups<nearGroups> rankGroups;
    std::vector<int32_t> groupOfRow;             // a live row's group, -1 for the others
    std::vector<std::vector<int32_t>> groupRows; // each group's live rows in ascending order
    std::array<float, nearGroups> groupBound{};  // the largest scaledSum of each group's rows
    std::vector<float> nearest;                  // [g * n + x]: at most d(x, c) for live c in group g
    bool fullDirect = false;                     // test reference: direct scans read every row
    // The groups cost a little in every update: they are made once slowSearchLimit searches in a
    // row have read more than slowWorkLimit entries and distances per live row.
    static constexpr int64_t slowWorkLimit = 16;
    static constexpr int32_t slowSearchLimit = 4;
    bool grouping = false;
    int32_t slowSearches = 0;
    int64_t searchWork = 0; // entries and distances the last search read
    bool checkingSearches = false;
    bool groupingFromStart = false;
    int64_t searchFaults = 0;
    std::atomic<int64_t> directScans{0};
    std::atomic<int64_t> directLoads{0};
};
