// Neighbour-joining whose search walks every row's distances in sorted order and stops a row
// as soon as no later entry can beat the best pair so far (the main algorithm).
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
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
    /// What the search asks for ahead of its scans.
    struct SearchAhead {
        const SortedMatrixJoiner& joiner;
        /// Most rows that read an entry's node read the first cached one; a row its low value
        /// will likely pass over reads none.
        void operator()(int32_t x, double best) const {
            if (!joiner.grouped && static_cast<double>(joiner.rowLow[x]) < best)
                __builtin_prefetch(
                    &joiner.sumOfNode[joiner.headCache[static_cast<size_t>(x) * cachedEntries].id]);
        }
        void row(int32_t x) const {
            __builtin_prefetch(&joiner.scaledSum[x]);
            __builtin_prefetch(&joiner.rowBound[x]);
            __builtin_prefetch(&joiner.multiplicity[x]);
            __builtin_prefetch(&joiner.compactPending[x]);
            if (joiner.grouped) {
                __builtin_prefetch(&joiner.rowHead[x]);
            } else {
                __builtin_prefetch(&joiner.sortedLength[x]);
                __builtin_prefetch(&joiner.leadingDead[x]);
                __builtin_prefetch(&joiner.headCache[static_cast<size_t>(x) * cachedEntries]);
            }
        }
    };
    /// The distance of rows x and y. The rows are not kept symmetric: a new node's row holds its
    /// distances to every older node, which keep theirs to the dead nodes it replaced, so the
    /// distance to an inner node younger than the other is read from its row.
    float distanceBetween(int32_t x, int32_t y) const {
        const int32_t idX = nodeOfRow[x];
        const int32_t idY = nodeOfRow[y];
        return idY > idX && idY >= n ? d[y][x] : d[x][y];
    }
    void join();
    /// Writes the progress of the last join, when the search has not yet.
    void reportPendingProgress();
    void update();
    /// Before the update of representatives ra and rb: mirrors while the last joins' updates
    /// would read many younger nodes' rows, the nodes made since the last batch every
    /// mirrorBatch joins.
    void mirrorNodes(int32_t ra, int32_t rb);
    /// Writes the distances of each live node from mirroredBelow on into its column of the
    /// rows of older live nodes.
    void mirrorNewNodes();
    void rebuildSortedRow();
    void rebuildOnTeam();
    void placeNewRowGroups();
    /// The update's passes in node order, side by side and independent of each other: each
    /// block's bound and maxScaledSum; the new node's row sum; and the live nodes but the two
    /// joined, the first ones, as many as returned.
    void boundsInNodeOrder();
    float sumInNodeOrder() const;
    size_t dropJoinedNodes();
    /// The end of a join's steps: the new node's row sum `sum`, the first `kept` live nodes staying.
    void finishJoin(float sum, size_t kept);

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
    // With the rows passed over counted as one entry each, 8 groups the real alignments and the
    // distant taxa sooner than 16 did, which pays there; tree-like and noisy matrices stay whole.
    static constexpr int64_t ungroupedWorkLimit = 8;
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
    // Per row, the value of its scan's first test, set where the join steps set its bound: no
    // value the row's scan can take is below it, so a search holding a best value at most this
    // passes the row over without reading it (most rows of tree-like matrices). -infinity until
    // then, and for a row laid out anew.
    std::vector<float> rowLow;
    /// The least of head[g] - min(bound[g], limit) over the groups, four at a time: a grouped
    /// search takes it for most of its rows.
    static float leastSegmentStop(const float* head, const float* bound, float limit) {
        using Lanes = float __attribute__((vector_size(16)));
        static_assert(groupCount % 4 == 0);
        const Lanes limits = {limit, limit, limit, limit};
        Lanes least = {INFINITY, INFINITY, INFINITY, INFINITY};
        for (int32_t g = 0; g < groupCount; g += 4) {
            Lanes h, b;
            std::memcpy(&h, head + g, sizeof h);
            std::memcpy(&b, bound + g, sizeof b);
            const Lanes stop = h - (limits < b ? limits : b);
            least = stop < least ? stop : least;
        }
        return std::min(std::min(least[0], least[1]), std::min(least[2], least[3]));
    }
    float lowOf(int32_t x) const {
        const float ux = scaledSum[x];
        const float low = ((grouped ? rowHead[x] : headDistance[x]) - rowBound[x]) - ux;
        // A hidden copy comes before any entry.
        return multiplicity[x] > 1 ? std::min(low, ux * -2.0f) : low;
    }
    /// Grouped: whether row x's scan against best would open no segment and take nothing, each
    /// segment against its group's bound as the scan tests it. The row's one bound of rowLow is
    /// the largest sum of all, and with a few distant taxa in most rows it passes none over.
    bool passedByGroups(int32_t x, double best) const {
        const float ux = scaledSum[x];
        float low = leastSegmentStop(&segmentHead[static_cast<size_t>(x) * groupCount], groupBound.data(),
                                     rowBound[x]) -
                    ux;
        if (multiplicity[x] > 1) low = std::min(low, ux * -2.0f);
        return static_cast<double>(low) >= best;
    }
    std::unique_ptr<SortedEntry[]> gatherBuffer;
    std::vector<std::unique_ptr<SortedEntry[]>> regroupBuffers; // members but the caller, once grouped
    // A new node's row is sorted only as far as its firstPrefix smallest entries and those equal
    // to the last of them: the sweep that writes the row keeps, per slice, every entry that may
    // be among them (position in the row and sort key), and only those are moved and sorted.
    struct FrontCandidate {
        int32_t position;
        uint32_t key;
    };
    struct FrontCandidates {
        static constexpr int32_t capacity = 64;
        std::array<FrontCandidate, capacity> items;
        int32_t count = 0;
        uint32_t limit = UINT32_MAX; // larger keys cannot be among the slice's smallest
        bool overflow = false;       // too many equal keys: the row is sorted the usual way
        void offer(int32_t position, uint32_t key) {
            if (key > limit) return;
            items[count++] = FrontCandidate{position, key};
            if (count == capacity) shrink();
        }
        void shrink();
    };
    /// Sorts the front of the new node's row from the candidates of sliceCount slices in row
    /// order (sliceAt(s) gives slice s's).
    template <class SliceAt> void sortNewRowFront(int32_t sliceCount, SliceAt sliceAt);
    std::vector<FrontCandidate> frontScratch;
    std::vector<uint32_t> frontKeys;

    // What one slice of the live rows finds for the new row in a parallel update: its front
    // candidates (whole rows), or its count and least distance per group and where its entries
    // go (grouped rows).
    struct alignas(64) JoinSlice {
        FrontCandidates front;
        std::array<int32_t, groupCount> groupEntries;
        std::array<float, groupCount> groupLeast;
        std::array<float, groupCount> groupSumMax; // the largest new scaledSum of each group
        std::array<int32_t, groupCount> groupPlace;
        int32_t firstRow; // the slice's first live row before the join
    };
    std::vector<JoinSlice> joinSlices;
    // A live node's new distance times its multiplicity, and its scaled sum, by its place in
    // liveNodes, so that the passes in node order read them front to back; two arrays, as each
    // of the two passes reads one: their lines come from the other members, and each pass pulls
    // half as many. Then the bound the pass holds at the start of each block of places.
    std::vector<float> nodeWeighted; // with room for the reads ahead of the passes
    std::vector<float> nodeScaled;
    static constexpr int32_t nodeStepsAhead = 512;
    static constexpr int32_t boundBlock = 16;
    std::vector<float> blockBound;
    std::vector<int32_t> nodeRank; // by row: the place of the row's node in liveNodes
    // Of the join in hand, on the team: the places of joinRowA and joinRowB in liveRows and
    // their nodes' in liveNodes (-1 when not live).
    int32_t stepSkipA = -1, stepSkipB = -1, stepRankA = -1, stepRankB = -1;
    SortedSearchProfile* activeProfile = nullptr; // while a profiled build runs

    // Once mirroring, the distances of every node below mirroredBelow stand in the rows of all
    // older nodes too, so that the update reads them from the rows of A and B. New nodes are
    // mirrored a batch at a time: the reads of a row run down a cache line, the writes into a
    // row share its pages.
    bool mirroring = false;
    int32_t mirroredBelow = 0;
    static constexpr int32_t mirrorBatch = 64;
    std::vector<int32_t> pendingRows;
    static constexpr int32_t mirrorWindow = 32; // joins between the choices
    static constexpr double mirrorRatio = 0.8;  // reads per live node above which it mirrors
    int32_t mirrorJoins = 0;
    int64_t mirrorReads = 0; // reads from younger rows over the last mirrorJoins updates
    int64_t mirrorLive = 0;  // live nodes over those updates

    // By node id, what the ungrouped scans read of an entry's node: whether it is live, and its
    // representative's scaledSum. A bit (the whole set stays in the first-level cache) and one
    // float replace three dependent reads of arrays that the other members wrote last.
    std::vector<uint64_t> liveNodeBits;
    std::vector<float> sumOfNode;
    bool nodeLive(int32_t id) const {
        return ((liveNodeBits[static_cast<size_t>(id) >> 6] >> (id & 63)) & 1) != 0;
    }
    void setNodeLive(int32_t id, bool live) {
        const uint64_t bit = uint64_t{1} << (id & 63);
        uint64_t& word = liveNodeBits[static_cast<size_t>(id) >> 6];
        word = live ? word | bit : word & ~bit;
    }
    /// Row k's new scaledSum, for its node and its hidden copies.
    void takeNodeSum(int32_t k, int32_t id) {
        const float sum = scaledSum[k];
        sumOfNode[id] = sum;
        if (multiplicity[k] > 1)
            for (const int32_t copy : duplicates[k])
                sumOfNode[copy] = sum; // a hidden row keeps its leaf's id
    }

    std::unique_ptr<PhylipMatrixReader> matrix;
    ProgressMeter& progress;
    bool noNegativeLength = false;
    int32_t startThreads = 0;
    float bestValue = 0.0f;
    double pendingProgress = -1.0; // of the last join, not yet written
    float stepSum = 0.0f;          // the new node's row sum and the live nodes kept, when update runs alone
    size_t stepKept = 0;
};
