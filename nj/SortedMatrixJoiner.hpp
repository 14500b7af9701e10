// Neighbour-joining whose search walks every row's distances in sorted order and stops a row
// as soon as no later entry can beat the best pair so far (the main algorithm).
#pragma once

#include <array>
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

class SortedMatrixJoiner : private SortedSearchRows {
  public:
    /// Takes over the full-square matrix. The row sums and first sorts use options.threads
    /// threads (all processors when it is 0 or less).
    SortedMatrixJoiner(std::unique_ptr<PhylipMatrixReader> matrix, ProgressMeter& progress,
                       const JoinOptions& options = {});
    std::unique_ptr<JoinTree> computeTree();
    /// computeTree, counting and timing the search into profile (benchmarks only).
    std::unique_ptr<JoinTree> computeTreeProfiled(SortedSearchProfile& profile);

  private:
    friend struct SortedSearchRows; // runs the join loop
    template <bool Profiled> std::unique_ptr<JoinTree> build(SortedSearchProfile* profile);
    void start();
    void sortInitialRows();
    template <bool Profiled> void search(SortedSearchProfile* profile);
    // The scans work against `best`: the joiner's own (OwnBest), or in a parallel search a bound
    // that writes down its steps (RecordingBest).
    template <bool Profiled, class Best>
    int32_t plainScan(int32_t x, Best& best, SortedSearchProfile* profile);
    template <bool Profiled, class Best>
    void compactingScan(int32_t x, Best& best, SortedSearchProfile* profile);
    template <bool Profiled, class Best> void scanRow(int32_t x, Best& best, SortedSearchProfile* profile);
    struct OwnBest {
        SortedMatrixJoiner& joiner;
        double best() const { return joiner.bestValue; }
        void take(int32_t row, int32_t column, float value, float, float) {
            joiner.takeBest(row, column, value);
        }
        void candidate(int32_t row, int32_t column, float value, float) {
            joiner.takeBest(row, column, value);
        }
        void endOfEntries(int32_t, bool, bool, float) {}
        void addWork(int64_t entries) { joiner.searchWork += entries; }
        SortedEntry* buffer() const { return joiner.sortBuffer.get(); }
    };
    void takeBest(int32_t row, int32_t column, float value);
    void join();
    void update();
    void rebuildSortedRow();
    /// After a join: groups the rows when the searches turn slow, then keeps the groups up.
    void keepGroups();
    void finish();
    int64_t countRowFaults() const;
    // What a search leaves behind; the reference computes it by a scan of every pair.
    struct SearchOutcome {
        int32_t row, column;
        float value;
        int32_t start, previousStart;
        bool operator==(const SearchOutcome&) const = default;
    };
    SearchOutcome referenceSearch() const;

    // Columns are grouped by their scaledSum, and each sorted row is cut into one segment per
    // group, each sorted on its own and stopped by its group's largest scaledSum. A single bound
    // for the whole row is the largest scaledSum of all, which a few distant taxa can push far
    // above the rest; then no scan stops before the end of its row.
    struct RowCandidate;
    void chooseGroups();
    void setGroupBounds();
    void layOutRow(int32_t x, const SortedEntry* entries, int32_t count);
    void sortSegment(int32_t x, int32_t g, int32_t want, SortedEntry* buffer);
    /// Sorts more of segment g of row x, whose scan has read `read` entries and needs the next;
    /// buffer is the sort's scratch.
    void extendSegment(int32_t x, int32_t g, int32_t read, SortedEntry* buffer);
    /// What the scan of a row's segments counts, and its sort scratch.
    struct SegmentScan {
        int64_t visited;
        int64_t compactions;
        SortedEntry* buffer;
    };
    /// Scans segment g of row x; returns whether the bound stopped it before its end.
    bool scanSegment(int32_t x, int32_t g, float ux, float rowLimit, RowCandidate& best, SegmentScan& scan);
    void groupRows();
    void regroup(bool fromSegments);

    // Rows start whole, each sorted as one list with one bound; they are cut into segments once
    // slowSearchLimit searches in a row read more than ungroupedWorkLimit entries per live row.
    static constexpr int64_t ungroupedWorkLimit = 16;
    static constexpr int32_t slowSearchLimit = 4;
    bool grouped = false;
    int32_t slowSearches = 0;
    std::vector<int32_t> groupOfNode;           // by node id, fixed between regroupings
    std::array<float, groupCount> groupBound{}; // largest scaledSum of the group's live nodes
    int32_t regroupAt = 0;  // regroup when remaining falls to this (and the search works hard)
    int64_t searchWork = 0; // sorted entries read since the last regrouping (whole rows: this search)
    // Per row x, slot x * groupCount + g: the segment's place in sortedRow[x], the end of its
    // sorted part, and a distance no entry of it lies below (its first entry's once a scan has
    // sorted it; infinity when it is empty), so that most rows are passed over without reading
    // them: a row's heads sit side by side.
    std::vector<int32_t> segmentBegin;
    std::vector<int32_t> segmentEnd;
    std::vector<int32_t> segmentPrefix;
    std::vector<float> segmentHead;
    std::vector<float> rowHead; // the smallest of a row's segmentHead values
    std::unique_ptr<SortedEntry[]> gatherBuffer;
    SortedSearchProfile* activeProfile = nullptr; // while a profiled build runs

    std::unique_ptr<PhylipMatrixReader> matrix;
    ProgressMeter& progress;
    bool noNegativeLength = false;
    int32_t startThreads = 0;
    float bestValue = 0.0f;
    float stepSum = 0.0f; // the new node's row sum and the live nodes kept, when update runs alone
    size_t stepKept = 0;
};
