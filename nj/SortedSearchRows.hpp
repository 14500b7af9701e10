// The row bookkeeping that the sorted-search joiners share: which node each row holds, the
// identical rows hidden behind a representative, and the lazily sorted rows with their head caches.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "nj/DistanceSort.hpp"
#include "nj/JoinSupport.hpp"
#include "nj/ParallelSearch.hpp"
#include "nj/SortedEntry.hpp"
#include "nj/SortedSearchProfile.hpp"
#include "nj/SumGroups.hpp"
#include "nj/WorkerTeam.hpp"
#include "tree/JoinTree.hpp"

struct SortedSearchRows {
    // Below this many rows the start runs on the calling thread: threads would cost more than they save.
    static constexpr int32_t parallelMinimum = 1024;
    // A plain scan that meets more dead entries than this compacts the row in its next scan.
    static constexpr int32_t compactThreshold = 30;
    // Sorted entries per row kept beside the live-row arrays for the search (see the plain scans).
    static constexpr int32_t cachedEntries = 4;
    // Sorted rows are sorted lazily: a new row sorts about its firstPrefix smallest entries, and a
    // scan that reaches the end of the sorted part sorts at least minimumExtension (or as many
    // again) more.
    static constexpr int32_t firstPrefix = 16;
    static constexpr int32_t minimumExtension = 64;
    // The first sort must cover the cached entries: the parallel start cannot extend a row.
    static_assert(firstPrefix >= cachedEntries);
    // How many rows ahead the column reads and writes ask for their cache line.
    static constexpr size_t prefetchRows = 32;
    // Below this many live rows a join's steps run on the calling thread: handing them over would
    // cost more than it saves.
    static constexpr int32_t parallelJoinMinimum = 1024;

    int32_t n = 0;
    std::unique_ptr<JoinTree> tree;
    std::vector<float*> d; // row pointers into the matrix
    std::vector<float> rowSum;
    std::vector<float> scaledSum;
    std::vector<float> rowBound;
    std::vector<std::unique_ptr<SortedEntry[]>> sortedRow;
    std::vector<int32_t> sortedLength;
    // Entries [0, sortedPrefix) of a sorted row are in order, the rest is unordered but no smaller:
    // each row is sorted only as far as scans read it.
    std::vector<int32_t> sortedPrefix;
    // Most scans stop within a row's first live entries; these keep them from touching the row.
    std::vector<int32_t> leadingDead;   // entries at the row's start known to be dead
    std::vector<SortedEntry> headCache; // per row, a copy of the few entries right after those
    std::vector<float> headDistance;    // per row, the first one's distance (infinity: none)
    std::vector<int32_t> rowOfNode;
    std::vector<int32_t> nodeOfRow;
    std::vector<int32_t> representative;
    std::vector<int32_t> multiplicity;
    std::vector<std::vector<int32_t>> duplicates; // hidden rows, last element first
    std::vector<char> compactPending;
    std::vector<int32_t> liveNodes; // node ids of live, unhidden rows in ascending order
    std::vector<int32_t> liveRows;  // those rows in ascending row order
    std::unique_ptr<SortedEntry[]> sortBuffer;
    std::vector<char> zeroBelowDiagonal; // at the start only: rows with a zero left of the diagonal
    int32_t threadCount = 1;
    std::unique_ptr<WorkerTeam> team; // threadCount members while the tree is built, else none
    StepChooser joinStepChooser;
    bool joinStepsOnTeam = false;
    double joinStepsStart = 0.0;
    int32_t remaining = 0;
    int32_t nextNodeId = 0;
    int32_t scanStart = 0;
    int32_t previousScanStart = 0;
    int32_t bestRow = 0;
    int32_t bestColumn = 0;
    float maxScaledSum = 0.0f;
    int32_t joinRowA = 0;
    int32_t joinRowB = 0;
    // Where a search needs more than one bound per row, the live rows' scaled sums are cut into
    // groupCount groups of equal width from the smallest up.
    static constexpr int32_t groupCount = SumGroups::count;
    SumGroups sumGroups;

    /// Builds the tree of `joiner` (a joiner built on these rows, which befriends this class):
    /// its start, first sorts, then search, join, update and row rebuild until two rows are
    /// left, timing and counting each phase into profile when Profiled.
    template <bool Profiled, class Joiner> void runJoins(Joiner& joiner, SortedSearchProfile* profile) {
        double mark = 0.0;
        if constexpr (Profiled) mark = joinSecondsNow();
        joiner.start();
        if constexpr (Profiled) {
            double now = joinSecondsNow();
            profile->startSeconds += now - mark;
            mark = now;
        }
        joiner.sortInitialRows();
        if constexpr (Profiled) profile->initialSortSeconds += joinSecondsNow() - mark;

        while (remaining > 2) {
            if constexpr (Profiled) mark = joinSecondsNow();
            joiner.template search<Profiled>(profile);
            joiner.join();
            --remaining;
            if constexpr (Profiled) {
                double now = joinSecondsNow();
                profile->searchSeconds += now - mark;
                mark = now;
            }
            joiner.update();
            if constexpr (Profiled) {
                double now = joinSecondsNow();
                profile->updateSeconds += now - mark;
                mark = now;
            }
            joiner.rebuildSortedRow();
            if constexpr (Profiled) {
                profile->rowSortSeconds += joinSecondsNow() - mark;
                ++profile->joins;
                if (profile->checkRows) profile->rowFaults += joiner.countRowFaults();
            }
        }
        if constexpr (Profiled) parallelSearch.addMemberCounts(*profile);
        joiner.finish();
    }

    /// Sets every per-row array to its state before the row sums, for n rows of the given rows.
    template <class Rows>
    void resetRows(const Rows& rows, const std::vector<std::string>* names, int32_t threads) {
        tree = std::make_unique<JoinTree>(n, names);
        d.resize(n);
        for (int32_t x = 0; x < n; ++x)
            d[x] = rows[x].get();
        remaining = n;
        scanStart = previousScanStart = 0;
        bestRow = bestColumn = 0;
        maxScaledSum = FLT_MIN;

        rowSum.assign(n, 0.0f);
        scaledSum.assign(n, 0.0f);
        rowBound.assign(n, 0.0f);
        sortedLength.assign(n, 0);
        sortedPrefix.assign(n, 0);
        leadingDead.assign(n, 0);
        headCache.assign(static_cast<size_t>(n) * cachedEntries, SortedEntry{0, 0.0f});
        headDistance.assign(n, INFINITY);
        rowOfNode.assign(2 * static_cast<size_t>(n), -1);
        nodeOfRow.resize(n);
        representative.resize(n);
        multiplicity.assign(n, 1);
        duplicates.assign(n, {});
        compactPending.assign(n, 0);
        threadCount = threads;
        team = threads > 1 ? std::make_unique<WorkerTeam>(threads) : nullptr;
    }

    bool joinInParallel() const { return joinStepsOnTeam; }

    /// Cuts the groups between the smallest and the largest scaledSum of the live rows.
    void cutSumGroups() {
        float low = FLT_MAX;
        float high = -FLT_MAX;
        for (const int32_t x : liveRows) {
            low = std::min(low, scaledSum[x]);
            high = std::max(high, scaledSum[x]);
        }
        sumGroups.fit(low, high);
    }
    int32_t groupFor(float sum) const { return sumGroups.of(sum); }

    /// Starts a join's update and new row: on the team or not, as pays lately.
    void beginJoinSteps() {
        joinStepsOnTeam = team != nullptr && static_cast<int32_t>(liveRows.size()) >= parallelJoinMinimum &&
                          joinStepChooser.choose();
        joinStepsStart = joinSecondsNow();
    }
    void endJoinSteps() {
        if (team != nullptr && static_cast<int32_t>(liveRows.size()) >= parallelJoinMinimum)
            joinStepChooser.record(joinSecondsNow() - joinStepsStart, static_cast<int64_t>(liveRows.size()));
    }

    /// Calls body(begin, end, member) over slices of liveRows' slots [0, size), on the team when
    /// the live rows are many enough. The slices must be independent.
    template <class Body> void overLiveRows(Body&& body) {
        const auto count = static_cast<int32_t>(liveRows.size());
        if (joinInParallel())
            team->forRange(count, body);
        else
            body(0, count, 0);
    }

    /// Runs task(0), ..., task(count - 1), independent of each other, side by side when the live
    /// rows are many enough.
    template <class Task> void sideBySide(int32_t count, Task&& task) {
        if (joinInParallel()) {
            team->run(count, [&](int32_t index, int32_t) { task(index); });
        } else {
            for (int32_t index = 0; index < count; ++index)
                task(index);
        }
    }

    /// Where the entry of liveRows' slot `slot` goes in the new node's row, which holds every live
    /// row but the two of the join (at slots skipA and skipB, -1 when absent) in the same order.
    static int32_t slotInNewRow(int32_t slot, int32_t skipA, int32_t skipB) {
        return slot - static_cast<int32_t>(skipA >= 0 && skipA < slot) -
               static_cast<int32_t>(skipB >= 0 && skipB < slot);
    }

    /// The slot of row in liveRows, -1 when it is not live.
    int32_t liveSlotOf(int32_t row) const { return placeIn(liveRows, row); }
    /// The place of value in the ascending list, -1 when it is not there.
    static int32_t placeIn(const std::vector<int32_t>& list, int32_t value) {
        const auto found = std::lower_bound(list.begin(), list.end(), value);
        return found != list.end() && *found == value ? static_cast<int32_t>(found - list.begin()) : -1;
    }

    /// The update's pass in node id order, once every live row's new distance (distanceOf(k))
    /// and scaled sum are in: the new node's weighted row sum, each row's bound (the largest
    /// scaledSum of the nodes before it) and maxScaledSum, and the live nodes but the two joined.
    /// Returns the sum; the live nodes kept are liveNodes' first `kept`.
    template <class Distance> float sumInNodeOrder(Distance distanceOf, size_t& kept) {
        return sumInNodeOrder(distanceOf, kept, [](int32_t) {});
    }
    /// The same, calling visit(k) for every live row k kept, after its bound is set.
    template <class Distance, class Visit>
    float sumInNodeOrder(Distance distanceOf, size_t& kept, Visit visit) {
        maxScaledSum = FLT_MIN;
        float sum = 0.0f;
        kept = 0;
        const size_t liveCount = liveNodes.size();
        for (size_t slot = 0; slot < liveCount; ++slot) {
            const int32_t id = liveNodes[slot];
            const int32_t k = rowOfNode[id];
            if (k == joinRowA || k == joinRowB) continue;
            sum = sum + static_cast<float>(multiplicity[k]) * distanceOf(k);
            rowBound[k] = maxScaledSum;
            if (scaledSum[k] > maxScaledSum) maxScaledSum = scaledSum[k];
            visit(k);
            liveNodes[kept++] = id;
        }
        return sum;
    }

    /// The two halves of that pass, for members side by side: the sum alone, and the bounds and
    /// maxScaledSum alone with visit(k) for every live row k kept. Neither drops the joined nodes
    /// from liveNodes (dropPlaces does, once both are done).
    template <class Distance> float weightedSumInNodeOrder(Distance distanceOf) const {
        float sum = 0.0f;
        for (const int32_t id : liveNodes) {
            const int32_t k = rowOfNode[id];
            if (k == joinRowA || k == joinRowB) continue;
            sum = sum + static_cast<float>(multiplicity[k]) * distanceOf(k);
        }
        return sum;
    }
    template <class Visit> void rowBoundsInNodeOrder(Visit visit) {
        maxScaledSum = FLT_MIN;
        for (const int32_t id : liveNodes) {
            const int32_t k = rowOfNode[id];
            if (k == joinRowA || k == joinRowB) continue;
            rowBound[k] = maxScaledSum;
            if (scaledSum[k] > maxScaledSum) maxScaledSum = scaledSum[k];
            visit(k);
        }
    }
    /// The place in liveNodes of row's node, -1 when it has none there.
    int32_t livePlaceOf(int32_t row) const {
        return nodeOfRow[row] >= 0 ? placeIn(liveNodes, nodeOfRow[row]) : -1;
    }
    /// Drops places placeA and placeB (-1: none) from liveNodes, keeping its size and the order of
    /// the rest; returns the places kept.
    size_t dropPlaces(int32_t placeA, int32_t placeB) {
        int32_t* nodes = liveNodes.data();
        const auto liveCount = static_cast<int32_t>(liveNodes.size());
        // The places in order, and the end.
        const std::array<int32_t, 3> cuts{std::min(placeA, placeB), std::max(placeA, placeB), liveCount};
        int32_t kept = 0;
        int32_t from = 0;
        for (const int32_t cut : cuts) {
            if (cut < 0) continue;
            if (kept != from)
                std::memmove(nodes + kept, nodes + from, static_cast<size_t>(cut - from) * sizeof *nodes);
            kept += cut - from;
            from = cut + 1;
        }
        return static_cast<size_t>(kept);
    }

    /// Once the row sums are in: row x takes node id x, and the scaled sums and row bounds follow.
    void takeRowSums() {
        const float divisor = static_cast<float>(n - 2);
        for (int32_t x = 0; x < n; ++x) {
            nodeOfRow[x] = x;
            rowOfNode[x] = x;
            representative[x] = x;
            scaledSum[x] = rowSum[x] / divisor;
            rowBound[x] = maxScaledSum;
            if (scaledSum[x] > maxScaledSum) maxScaledSum = scaledSum[x];
        }
        nextNodeId = n;
    }

    /// A group of identical rows ends up under its highest row; the rest leave the search and
    /// come back one at a time, each as a leaf of the join that consumes it. cell(a, b) reads the
    /// distance of rows a and b.
    template <class Cell> void hideIdenticalRows(Cell cell) {
        for (int32_t x = n - 1; x >= 0; --x) {
            if (nodeOfRow[x] == -1 || !zeroBelowDiagonal[x]) continue;
            const float* rowX = d[x];
            for (int32_t c = 0; c < x; ++c) {
                // An already hidden row cannot join a second group (possible only with a non-zero diagonal).
                if (rowX[c] != 0.0f || nodeOfRow[c] == -1) continue;
                int32_t k = 0;
                while (k < n && cell(x, k) == cell(c, k))
                    ++k;
                if (k < n) continue;
                nodeOfRow[c] = -1;
                representative[c] = x;
                duplicates[x].push_back(c);
                ++multiplicity[x];
            }
            // Kept last-first so that taking the lowest hidden row is a pop_back.
            std::reverse(duplicates[x].begin(), duplicates[x].end());
        }
        liveNodes.clear();
        liveNodes.reserve(n);
        for (int32_t x = 0; x < n; ++x)
            if (nodeOfRow[x] != -1) liveNodes.push_back(x);
        liveRows = liveNodes; // node id = row at the start
        zeroBelowDiagonal = {};
    }

    /// Visits the live rows from the search's start row round to the one before it, handing each
    /// to compacting(x) when a plain scan asked for that, else to plain(x), which returns the
    /// dead entries it met.
    template <class Plain, class Compacting> void scanLiveRows(Plain&& plain, Compacting&& compacting) {
        int32_t s = scanStart;
        if (nodeOfRow[s] == -1) s = previousScanStart;
        // Rows s, s + 1, ... round to s - 1: the live ones from s to the end, then those before s.
        const auto middle = std::lower_bound(liveRows.begin(), liveRows.end(), s) - liveRows.begin();
        const auto count = static_cast<ptrdiff_t>(liveRows.size());
        for (ptrdiff_t step = 0; step < count; ++step) {
            ptrdiff_t slot = middle + step;
            if (slot >= count) slot -= count;
            const int32_t x = liveRows[slot];
            if (compactPending[x]) {
                compacting(x);
                compactPending[x] = 0;
            } else if (plain(x) > compactThreshold) {
                compactPending[x] = 1;
            }
        }
    }

    ParallelSearch parallelSearch;
    // Whether the join steps run on pinned slices of liveRows, so that the search's rows go to
    // the member that has them in its cache.
    bool pinnedSearch = false;

    /// The search's row visits, from the start row round: scan(x, best, profile) scans row x
    /// against best (serial, the joiner's own, or ParallelSearch's recording one); take(record)
    /// makes a replayed step the new best; ahead(x) asks for what the scan of row x reads first;
    /// side() is the caller's serial work, done while the team scans.
    template <class Scan, class Serial, class Take, class Ahead = ParallelSearch::NoLookAhead,
              class Side = ParallelSearch::NoSideTask, class Resolve = ParallelSearch::NoDeferredScans>
    void searchLiveRows(Scan&& scan, Serial& serial, Take&& take, SortedSearchProfile* profile,
                        Ahead ahead = {}, Side side = {}, Resolve resolve = {}) {
        int32_t s = scanStart;
        if (nodeOfRow[s] == -1) s = previousScanStart;
        // Rows s, s + 1, ... round to s - 1: the live ones from s to the end, then those before s.
        const auto middle = std::lower_bound(liveRows.begin(), liveRows.end(), s) - liveRows.begin();
        const auto count = static_cast<int32_t>(liveRows.size());
        auto rowAt = [&](int32_t step) {
            int32_t slot = static_cast<int32_t>(middle) + step;
            if (slot >= count) slot -= count;
            return liveRows[slot];
        };
        parallelSearch.run(team.get(), n, count, rowAt, scan, serial, take, profile,
                           pinnedSearch ? static_cast<int32_t>(middle) : -1, ahead, side, resolve);
    }

    /// Records that the best pair so far lies in row `row`, column `column`.
    void moveBest(int32_t row, int32_t column) {
        // The search after this one starts where the best pair was before this row took over.
        if (row != bestRow) {
            previousScanStart = scanStart;
            scanStart = bestRow;
        }
        bestRow = row;
        bestColumn = column;
    }

    /// Sorts more of row x; buffer (n entries) is the sort's scratch, sortBuffer when null.
    void extendPrefix(int32_t x, SortedEntry* buffer = nullptr) {
        const int32_t prefix = sortedPrefix[x];
        sortedPrefix[x] =
            sortSmallest(sortedRow[x].get(), prefix, sortedLength[x], std::max(minimumExtension, prefix),
                         buffer != nullptr ? buffer : sortBuffer.get());
    }

    void refreshHeadCache(int32_t x, SortedEntry* buffer = nullptr) {
        const SortedEntry* entries = sortedRow[x].get();
        SortedEntry* head = &headCache[static_cast<size_t>(x) * cachedEntries];
        const int32_t available = std::min<int32_t>(cachedEntries, sortedLength[x] - leadingDead[x]);
        // The cache holds sorted entries only.
        if (leadingDead[x] + available > sortedPrefix[x]) extendPrefix(x, buffer);
        for (int32_t c = 0; c < available; ++c)
            head[c] = entries[leadingDead[x] + c];
        headDistance[x] = available > 0 ? head[0].distance : INFINITY;
    }

    /// Ends a compacting scan of row x that stopped at entry i with `written` live entries moved
    /// ahead: the live rest keeps its order, so the sorted part stays sorted and ahead of the rest.
    void compactRest(int32_t x, int32_t written, int32_t i, SortedEntry* buffer = nullptr) {
        SortedEntry* entries = sortedRow[x].get();
        const int32_t length = sortedLength[x];
        const int32_t prefix = sortedPrefix[x];
        int32_t writtenPrefix = written;
        for (; i < length; ++i) {
            if (rowOfNode[entries[i].id] != -1) entries[written++] = entries[i];
            if (i == prefix - 1) writtenPrefix = written;
        }
        sortedLength[x] = written;
        sortedPrefix[x] = prefix >= length ? written : writtenPrefix;
        leadingDead[x] = 0;
        refreshHeadCache(x, buffer);
    }

    /// A row with hidden copies gives one of them to the join and stays live itself: sets the
    /// join rows for the representatives ra and rb.
    void pickJoinRows(int32_t ra, int32_t rb) {
        joinRowA = ra;
        joinRowB = rb;
        if (multiplicity[ra] != 1) {
            joinRowA = duplicates[ra].back();
            duplicates[ra].pop_back();
            --multiplicity[ra];
            nodeOfRow[joinRowA] = joinRowA;
        }
        if (multiplicity[rb] != 1) {
            joinRowB = duplicates[rb].back();
            duplicates[rb].pop_back();
            --multiplicity[rb];
            nodeOfRow[joinRowB] = joinRowB;
        }
    }

    /// After the update's pass: joinRowB leaves, joinRowA takes the new node (row sum `sum`), and
    /// the first `kept` live nodes stay. When `moved`, liveRows' slots from joinRowB's on hold
    /// the next slot's row already.
    void retireJoinedRows(float sum, float divisor, size_t kept, bool moved = false) {
        rowOfNode[nodeOfRow[joinRowA]] = -1;
        rowOfNode[nodeOfRow[joinRowB]] = -1;
        nodeOfRow[joinRowB] = -1;

        rowSum[joinRowA] = sum;
        rowSum[joinRowB] = 0.0f;
        sortedLength[joinRowB] = 0;
        scaledSum[joinRowA] = sum / divisor;
        rowBound[joinRowA] = maxScaledSum;
        scaledSum[joinRowB] = FLT_MIN;
        representative[joinRowA] = joinRowA;
        representative[joinRowB] = joinRowB;

        nodeOfRow[joinRowA] = nextNodeId;
        rowOfNode[nextNodeId] = joinRowA;
        // joinRowB leaves the live rows; joinRowA joins them when it was a hidden row until now.
        if (moved) {
            liveRows.pop_back();
        } else {
            const auto dying = std::lower_bound(liveRows.begin(), liveRows.end(), joinRowB);
            if (dying != liveRows.end() && *dying == joinRowB) liveRows.erase(dying);
        }
        const auto taking = std::lower_bound(liveRows.begin(), liveRows.end(), joinRowA);
        if (taking == liveRows.end() || *taking != joinRowA) liveRows.insert(taking, joinRowA);
        liveNodes.resize(kept);
        liveNodes.push_back(nextNodeId);
        ++nextNodeId;
    }

    /// Total order of floats as unsigned keys, for the row checks.
    static uint32_t orderKey(float value) {
        uint32_t bits;
        std::memcpy(&bits, &value, sizeof bits);
        return (bits & 0x80000000u) != 0 ? ~bits : (bits | 0x80000000u);
    }

    /// Faults in the order, dead start and head cache of live row x (benchmarks and tests only).
    int64_t sortedRowFaults(int32_t x, int32_t capacity) const {
        int64_t faults = 0;
        const SortedEntry* entries = sortedRow[x].get();
        const int32_t length = sortedLength[x];
        const int32_t prefix = sortedPrefix[x];
        if (length > capacity || prefix > length || leadingDead[x] > prefix) ++faults;
        for (int32_t i = 1; i < prefix; ++i)
            faults += orderKey(entries[i].distance) < orderKey(entries[i - 1].distance);
        for (int32_t i = prefix; i < length && prefix > 0; ++i)
            faults += orderKey(entries[i].distance) < orderKey(entries[prefix - 1].distance);
        for (int32_t i = 0; i < leadingDead[x]; ++i)
            faults += rowOfNode[entries[i].id] != -1;
        const int32_t cached = std::min<int32_t>(cachedEntries, length - leadingDead[x]);
        faults += orderKey(headDistance[x]) !=
                  orderKey(cached > 0 ? entries[leadingDead[x]].distance : static_cast<float>(INFINITY));
        for (int32_t c = 0; c < cached; ++c) {
            const SortedEntry& head = headCache[static_cast<size_t>(x) * cachedEntries + c];
            const SortedEntry& entry = entries[leadingDead[x] + c];
            faults += head.id != entry.id || orderKey(head.distance) != orderKey(entry.distance);
        }
        return faults;
    }
};
