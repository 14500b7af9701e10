// The sorted-matrix search for matrices whose full sorted rows do not fit in memory: the matrix
// is a lower triangle and every row keeps only its smallest distances in sorted order; a scan
// that uses them up without stopping looks at the row's distances directly.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/ProgressMeter.hpp"
#include "input/PhylipMatrixReader.hpp"
#include "nj/JoinOptions.hpp"
#include "nj/SortedEntry.hpp"
#include "nj/SortedSearchProfile.hpp"
#include "nj/SortedSearchRows.hpp"
#include "tree/JoinTree.hpp"

class PartialSortedJoiner : private SortedSearchRows {
  public:
    /// Takes over the lower-triangle matrix (row i holds columns 0 to i); every sorted row keeps
    /// `columns` entries (at least 1). The row sums and first sorts use options.threads threads
    /// (all processors when it is 0 or less).
    PartialSortedJoiner(std::unique_ptr<PhylipMatrixReader> lowerTriangle, int32_t columns,
                        ProgressMeter& progress, const JoinOptions& options = {});
    std::unique_ptr<JoinTree> computeTree();
    /// computeTree, counting and timing the search into profile (benchmarks and tests only).
    std::unique_ptr<JoinTree> computeTreeProfiled(SortedSearchProfile& profile);

  private:
    friend struct SortedSearchRows; // runs the join loop
    template <bool Profiled> std::unique_ptr<JoinTree> build(SortedSearchProfile* profile);
    /// The distance of rows a and b: always the cell in row max(a, b), column min(a, b).
    float& cell(int32_t a, int32_t b) { return a >= b ? d[a][b] : d[b][a]; }
    void start();
    void sortInitialRows();
    int32_t keepSmallest(SortedEntry* scratch, int32_t count, int32_t row, SortedEntry* buffer);
    template <bool Profiled> void search(SortedSearchProfile* profile);
    template <bool Profiled> void searchOnce(SortedSearchProfile* profile);
    // The scans work against `best`: the joiner's own (OwnBest), or in a parallel search a bound
    // that writes down its steps (RecordingBest).
    template <bool Profiled, class Best>
    int32_t plainScan(int32_t x, Best& best, SortedSearchProfile* profile);
    template <bool Profiled, class Best>
    void compactingScan(int32_t x, Best& best, SortedSearchProfile* profile);
    template <class Best> void directScan(int32_t x, float ux, Best& best, SortedSearchProfile* profile);
    template <class Best> void fullDirectScan(int32_t x, float ux, Best& best, bool learnNearest);
    struct DirectPair {
        int32_t column = -1;
        float value = 0.0f;
        float distance = 0.0f;
    };
    static constexpr int32_t nearGroups = 64;
    DirectPair scanDistances(int32_t x, float ux, size_t begin, size_t end, double limit,
                             std::array<float, nearGroups>* least) const;
    void resolveDeferredScans(std::vector<DeferredScan>& scans);
    // Whole-row scans go to the team from this many live rows on: such a scan reads a column of
    // the triangle at about 10 ns a distance, tens of microseconds against a team step's few. At
    // 16,000 taxa on 15 threads 1,024 and 8,192 rows made the search no faster, 8,192 slower.
    static constexpr size_t deferredScanRows = 2048;
    struct alignas(64) DirectPart {
        DirectPair pair;
        std::array<float, nearGroups> least;
    };
    std::vector<DirectPart> directParts;
    /// Whether no pair of row x, kept or not, can beat the best value: then the row, which takes
    /// nothing, need not be scanned at all. The row's first kept entry is looked at first, since
    /// it ends most scans.
    bool passedByGroups(int32_t x, float ux, float bound, double best) const;
    void startGrouping();
    void chooseGroups();
    void keepGroups();
    struct SearchState {
        int32_t row, column, start, previousStart;
        double value;
        float distance;
        bool operator==(const SearchState&) const = default;
    };
    SearchState searchState() const {
        return SearchState{bestRow, bestColumn, scanStart, previousScanStart, bestValue, bestDistance};
    }
    struct OwnBest {
        PartialSortedJoiner& joiner;
        double best() const { return joiner.bestValue; }
        void take(int32_t row, int32_t column, float value, float, float distance) {
            joiner.takeBest(row, column, value, distance);
        }
        void candidate(int32_t row, int32_t column, float value, float distance) {
            joiner.takeBest(row, column, value, distance);
        }
        void endOfEntries(int32_t, bool, bool, float) {}
        void addWork(int64_t entries) { joiner.searchWork += entries; }
        SortedEntry* buffer() const { return joiner.sortBuffer.get(); }
    };
    void takeBest(int32_t row, int32_t column, double value, float distance);
    void join();
    void update();
    void rebuildSortedRow();
    void finish();
    int64_t countRowFaults();

    std::unique_ptr<PhylipMatrixReader> matrix;
    int32_t sortedColumns = 1;
    int32_t rowCapacity = 1; // entries allocated per sorted row: sortedColumns, at most n - 1
    ProgressMeter& progress;
    bool noNegativeLength = false;
    int32_t startThreads = 0;
    std::unique_ptr<SortedEntry[]> scratchRow; // a full row, built and cut down to its kept part
    std::vector<float> newDistance;            // the update's new distances by row
    int32_t newRowLength = 0;                  // entries of the new node's full row in scratchRow
    double bestValue = 0.0;
    float bestDistance = 0.0f;

    // A direct scan looks at the row's distance to every live row; most of them cannot give a
    // pair below the best. Live rows are grouped by scaled sum, and row x keeps, per group, a
    // lower bound of its distances to the group's rows: a group whose bound less its largest
    // scaled sum cannot beat the best is passed over.
    RankGroups<nearGroups> rankGroups;
    std::vector<int32_t> groupOfRow;             // a live row's group, -1 for the others
    std::vector<std::vector<int32_t>> groupRows; // each group's live rows in ascending order
    std::array<float, nearGroups> groupBound{};  // the largest scaledSum of each group's rows
    std::vector<float> nearest;                  // [g * n + x]: at most d(x, c) for c in group g
    std::vector<char> nearestKnown;              // whether row x's nearest values hold
    int32_t regroupAt = 0;
    std::atomic<int64_t> directWork{0}; // rows read by grouped direct scans since the grouping
    int32_t newGroup = 0;               // the group of the node the update makes
    std::vector<std::array<float, nearGroups>> newRowNearest; // per team member, for the new row
    bool fullDirect = false;                                  // test reference: direct scans read every row
    // The groups cost a little in every update: they are made once slowSearchLimit searches in a
    // row have read more than slowWorkLimit entries and distances per live row.
    static constexpr int64_t slowWorkLimit = 16;
    static constexpr int32_t slowSearchLimit = 4;
    bool grouping = false;
    bool groupFromStart = false; // tests: groups before the first search
    int32_t slowSearches = 0;
    int64_t searchWork = 0; // entries and distances the last search read
};
