#include "nj/SortedMatrixJoiner.hpp"

#include <algorithm>
#include <array>
#include <cfloat>
#include <cmath>
#include <cstring>

#include "nj/DistanceSort.hpp"
#include "nj/JoinSupport.hpp"

SortedMatrixJoiner::SortedMatrixJoiner(std::unique_ptr<PhylipMatrixReader> matrix, ProgressMeter& progress,
                                       const JoinOptions& options)
    : matrix(std::move(matrix)), progress(progress), noNegativeLength(options.noNegativeLength),
      startThreads(options.threads) {
    n = this->matrix->size;
}

std::unique_ptr<JoinTree> SortedMatrixJoiner::computeTree() {
    return build<false>(nullptr);
}

std::unique_ptr<JoinTree> SortedMatrixJoiner::computeTreeProfiled(SortedSearchProfile& profile) {
    return build<true>(&profile);
}

template <bool Profiled> std::unique_ptr<JoinTree> SortedMatrixJoiner::build(SortedSearchProfile* profile) {
    activeProfile = profile;
    try {
        runJoins<Profiled>(*this, profile);
    } catch (...) {
        reportPendingProgress(); // the output so far, as it would have come
        throw;
    }
    activeProfile = nullptr;
    return std::move(tree);
}

void SortedMatrixJoiner::start() {
    resetRows(matrix->rows, matrix->names.get(), startThreadCount(startThreads, n, parallelMinimum));

    // Rows are independent here, so threads change nothing in the sums.
    zeroBelowDiagonal.assign(n, 0);
    forEachRow(n, threadCount, [this](int32_t x, int32_t) {
        // Column order, one float accumulator: the sum must come out as the reference's does.
        float sum = 0.0f;
        const float* row = d[x];
        for (int32_t c = 0; c < n; ++c)
            sum += row[c];
        rowSum[x] = sum;
        bool zero = false;
        for (int32_t c = 0; c < x; ++c)
            zero |= row[c] == 0.0f;
        zeroBelowDiagonal[x] = zero;
    });
    takeRowSums();
    hideIdenticalRows([this](int32_t a, int32_t b) { return d[a][b]; });
    rowLow.assign(n, -INFINITY);
    liveNodeBits.assign((2 * static_cast<size_t>(n) + 63) / 64, 0);
    sumOfNode.assign(2 * static_cast<size_t>(n), 0.0f);
    for (int32_t x = 0; x < n; ++x) {
        setNodeLive(x, true);
        sumOfNode[x] = scaledSum[representative[x]];
    }
    pinnedSearch = true;
    mirroring = false;
    mirroredBelow = n; // leaves' rows hold their distances to each other
    nodeRank.assign(n, 0);
    for (size_t place = 0; place < liveNodes.size(); ++place)
        nodeRank[liveNodes[place]] = static_cast<int32_t>(place); // row = node id at the start
    nodeWeighted.resize(static_cast<size_t>(n) + nodeStepsAhead);
    nodeScaled.resize(static_cast<size_t>(n) + nodeStepsAhead);
    blockBound.resize(static_cast<size_t>(n) / boundBlock + 1);
}

namespace {

// Total order of floats, the one the sorted rows use: a row is in ascending (distance, node id).
inline uint32_t distanceKey(float value) {
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return (bits & 0x80000000u) != 0 ? ~bits : (bits | 0x80000000u);
}

} // namespace

// The best pair of one row so far. A row's entries count in ascending (distance, id) order, and
// an entry takes over only when its value is smaller, or equal and it comes earlier; before the
// row finds anything, key 0 stands for the best of earlier rows, which no equal value displaces.
struct SortedMatrixJoiner::RowCandidate {
    float value;
    uint32_t key = 0;
    int32_t id = -1;
    int32_t column = -1;

    bool beatenBy(float q, uint32_t entryKey, int32_t entryId) const {
        return q < value || (q == value && (entryKey < key || (entryKey == key && entryId < id)));
    }
    // Whether no entry from here on in a segment can take over, when `least` is the smallest
    // value any of them can have.
    bool closes(float least, uint32_t entryKey) const {
        return least > value || (least == value && entryKey > key);
    }
};

void SortedMatrixJoiner::chooseGroups() {
    cutSumGroups();
    for (const int32_t x : liveRows)
        groupOfNode[nodeOfRow[x]] = groupFor(scaledSum[x]);
    // Each regrouping costs about one sort of every row; spaced like this they add up to a few.
    regroupAt = remaining - remaining / 4;
    searchWork = 0;
}

void SortedMatrixJoiner::setGroupBounds() {
    groupBound.fill(-INFINITY);
    for (const int32_t x : liveRows) {
        float& bound = groupBound[groupOfNode[nodeOfRow[x]]];
        bound = std::max(bound, scaledSum[x]);
    }
}

void SortedMatrixJoiner::sortSegment(int32_t x, int32_t g, int32_t want, SortedEntry* buffer) {
    const size_t slot = static_cast<size_t>(x) * groupCount + g;
    SortedEntry* entries = sortedRow[x].get();
    const int32_t from = segmentPrefix[slot];
    segmentPrefix[slot] = sortSmallest(entries, from, segmentEnd[slot], want, buffer);
}

void SortedMatrixJoiner::extendSegment(int32_t x, int32_t g, int32_t read, SortedEntry* buffer) {
    const size_t slot = static_cast<size_t>(x) * groupCount + g;
    SortedEntry* entries = sortedRow[x].get();
    const int32_t from = segmentPrefix[slot];
    const int32_t end = segmentEnd[slot];
    if (from > segmentBegin[slot] || end - from <= firstPrefix) {
        sortSegment(x, g, std::max(minimumExtension, 2 * read), buffer);
        return;
    }
    // A segment read for the first time: most scans stop at its smallest entry, so only the
    // entries of the smallest distance come to the front.
    uint32_t least = UINT32_MAX;
    for (int32_t i = from; i < end; ++i)
        least = std::min(least, distanceKey(entries[i].distance));
    const auto to = static_cast<int32_t>(
        std::partition(entries + from, entries + end,
                       [least](const SortedEntry& entry) { return distanceKey(entry.distance) == least; }) -
        entries);
    orderEqualDistances(entries, from, to);
    segmentPrefix[slot] = to;
}

void SortedMatrixJoiner::layOutRow(int32_t x, const SortedEntry* entries, int32_t count) {
    // Counting sort by group into the row. A segment is sorted only when a scan first reads it,
    // and most never are: the smallest distance is all the search needs to pass it by.
    std::array<int32_t, groupCount + 1> start{};
    for (int32_t i = 0; i < count; ++i)
        ++start[groupOfNode[entries[i].id] + 1];
    for (int32_t g = 0; g < groupCount; ++g)
        start[g + 1] += start[g];
    const size_t base = static_cast<size_t>(x) * groupCount;
    for (int32_t g = 0; g < groupCount; ++g) {
        segmentBegin[base + g] = start[g];
        segmentPrefix[base + g] = start[g];
        segmentEnd[base + g] = start[g + 1];
        segmentHead[base + g] = INFINITY;
    }
    SortedEntry* row = sortedRow[x].get();
    for (int32_t i = 0; i < count; ++i) {
        const int32_t g = groupOfNode[entries[i].id];
        row[start[g]++] = entries[i];
        segmentHead[base + g] = std::min(segmentHead[base + g], entries[i].distance);
    }
    sortedLength[x] = count;
    float least = INFINITY;
    for (int32_t g = 0; g < groupCount; ++g)
        least = std::min(least, segmentHead[base + g]);
    rowHead[x] = least;
}

void SortedMatrixJoiner::sortInitialRows() {
    sortedRow.resize(n);
    sortBuffer = std::make_unique_for_overwrite<SortedEntry[]>(n);
    gatherBuffer = std::make_unique_for_overwrite<SortedEntry[]>(n);
    // Every row gets room for n entries now; the row of a later node reuses it.
    for (int32_t x = 0; x < n; ++x)
        sortedRow[x] = std::make_unique_for_overwrite<SortedEntry[]>(n);

    // Each row is sorted by the same deterministic code whichever thread takes it, so the result
    // does not depend on the number of threads. Rows go from the top: those are the longest.
    std::vector<std::unique_ptr<SortedEntry[]>> buffers(threadCount);
    for (auto& buffer : buffers)
        buffer = std::make_unique_for_overwrite<SortedEntry[]>(n);
    forEachRow(n, threadCount, [this, &buffers](int32_t x, int32_t worker) {
        if (nodeOfRow[x] == -1) return;
        SortedEntry* entries = sortedRow[x].get();
        const float* row = d[x];
        int32_t length = 0;
        for (int32_t c = 0; c < x; ++c)
            if (nodeOfRow[c] != -1) entries[length++] = SortedEntry{c, row[c]};
        sortedLength[x] = length;
        sortedPrefix[x] = sortSmallest(entries, 0, length, firstPrefix, buffers[worker].get());
        leadingDead[x] = 0;
        refreshHeadCache(x);
    });
    if (activeProfile != nullptr && activeProfile->groupFromStart) {
        groupRows();
        activeProfile->groupedAtJoin = 0;
    }
}

void SortedMatrixJoiner::groupRows() {
    grouped = true;
    compactPending.assign(n, 0);
    const size_t slots = static_cast<size_t>(n) * groupCount;
    segmentBegin.assign(slots, 0);
    segmentEnd.assign(slots, 0);
    segmentPrefix.assign(slots, 0);
    segmentHead.assign(slots, INFINITY);
    rowHead.assign(n, INFINITY);
    groupOfNode.assign(2 * static_cast<size_t>(n), 0);
    regroup(false);
}

void SortedMatrixJoiner::regroup(bool fromSegments) {
    chooseGroups();
    setGroupBounds();
    // Rows are laid out independently, each from a scratch of its member's (the calling thread's
    // is gatherBuffer): a regrouping costs about one pass over every live entry, too much to
    // leave to one thread.
    const auto liveCount = static_cast<int32_t>(liveRows.size());
    const bool onTeam = team != nullptr && liveCount >= parallelJoinMinimum;
    if (onTeam && regroupBuffers.empty()) {
        regroupBuffers.resize(static_cast<size_t>(team->size() - 1));
        for (auto& buffer : regroupBuffers)
            buffer = std::make_unique_for_overwrite<SortedEntry[]>(n);
    }
    auto layOutRows = [&](int32_t begin, int32_t end, int32_t member) {
        SortedEntry* gathered =
            member == 0 ? gatherBuffer.get() : regroupBuffers[static_cast<size_t>(member - 1)].get();
        for (int32_t slot = begin; slot < end; ++slot) {
            const int32_t x = liveRows[slot];
            const SortedEntry* row = sortedRow[x].get();
            const size_t base = static_cast<size_t>(x) * groupCount;
            int32_t count = 0;
            auto gather = [&](int32_t from, int32_t to) {
                for (int32_t i = from; i < to; ++i)
                    if (nodeLive(row[i].id)) gathered[count++] = row[i];
            };
            // A compacted segment leaves stale copies behind its end.
            if (fromSegments)
                for (int32_t g = 0; g < groupCount; ++g)
                    gather(segmentBegin[base + g], segmentEnd[base + g]);
            else
                gather(0, sortedLength[x]);
            layOutRow(x, gathered, count);
        }
    };
    // Rows differ in length by up to n: small pieces even the members out.
    if (onTeam)
        team->forRange(liveCount, layOutRows, 16);
    else
        layOutRows(0, liveCount, 0);
    std::fill(rowLow.begin(), rowLow.end(), -INFINITY);
}

template <bool Profiled> void SortedMatrixJoiner::search(SortedSearchProfile* profile) {
    SearchOutcome expected{};
    if constexpr (Profiled)
        if (profile->checkSearch) expected = referenceSearch();
    bestValue = FLT_MAX;
    OwnBest own{*this};
    searchLiveRows(
        [this](int32_t x, auto& best, SortedSearchProfile* counts) {
            // Its scan would stop at its first test, having taken nothing. Counted as one entry
            // in the work by which the rows are grouped.
            if (static_cast<double>(rowLow[x]) >= best.best()) return true;
            if (grouped && passedByGroups(x, best.best())) {
                // Counted as its scan would count it: no entry read, so that the regroupings
                // come when they did. Tested here rather than in scanRow, whose count of the
                // work goes to memory for every row: there the search took 10 % longer.
                if constexpr (Profiled) {
                    ++counts->rowScans;
                    ++counts->rowsStoppedEarly;
                    ++counts->rowsStoppedInCache;
                }
                return false;
            }
            // Segments compact themselves as they are scanned: no row asks for a compacting scan.
            if (grouped) {
                scanRow<Profiled>(x, best, counts);
            } else if (compactPending[x]) {
                compactingScan<Profiled>(x, best, counts);
                compactPending[x] = 0;
            } else if (plainScan<Profiled>(x, best, counts) > compactThreshold) {
                compactPending[x] = 1;
            }
            return false;
        },
        own, [this](const SearchRecord& record) { takeBest(record.row, record.column, record.value); },
        profile, SearchAhead{*this}, [this] { reportPendingProgress(); });
    searchWork += parallelSearch.parallelWork();
    if constexpr (Profiled)
        if (profile->checkSearch)
            profile->searchFaults +=
                !(expected == SearchOutcome{bestRow, bestColumn, bestValue, scanStart, previousScanStart});
}

void SortedMatrixJoiner::takeBest(int32_t row, int32_t column, float value) {
    moveBest(row, column);
    bestValue = value;
}

template <bool Profiled, class Best>
int32_t SortedMatrixJoiner::plainScan(int32_t x, Best& best, SortedSearchProfile* profile) {
    const float ux = scaledSum[x];
    // rowBound[x] is at least the scaledSum of every live node in this row, so once an entry
    // fails against it, every later (larger) entry fails too: (v - bound) - ux is computed in the
    // steps of the candidates' values, and rounding keeps the order.
    const float bound = rowBound[x];
    if (multiplicity[x] > 1 && best.best() > static_cast<double>(ux * -2.0f))
        best.candidate(x, duplicates[x].back(), ux * -2.0f, 0.0f);
    const int32_t length = sortedLength[x];
    // Entries before leadingDead[x] are known dead (a node never comes back), so the scan counts
    // them without reading them. Most scans end within the next few entries, which headCache
    // holds, so the row itself is only read by the scans that go further.
    const int32_t skip = leadingDead[x];
    int32_t dead = skip;
    int32_t i = skip;
    const SortedEntry* head = &headCache[static_cast<size_t>(x) * cachedEntries];
    const int32_t cached = std::min<int32_t>(cachedEntries, length - skip);
    for (int32_t c = 0; c < cached; ++c, ++i) {
        const SortedEntry entry = head[c];
        if (!nodeLive(entry.id)) break; // the row loop below counts it and looks further
        const float stop = (entry.distance - bound) - ux;
        if (static_cast<double>(stop) >= best.best()) {
            best.addWork(i + 1);
            if constexpr (Profiled) {
                ++profile->rowScans;
                profile->entriesVisited += i + 1;
                profile->deadEntriesVisited += dead;
                ++profile->rowsStoppedEarly;
                ++profile->rowsStoppedInCache;
            }
            return dead;
        }
        const float q = (entry.distance - sumOfNode[entry.id]) - ux;
        if (static_cast<double>(q) < best.best()) best.take(x, rowOfNode[entry.id], q, stop, entry.distance);
    }
    const SortedEntry* entries = sortedRow[x].get();
    int32_t firstLive = i > skip ? skip : -1;
    for (; i < length; ++i) {
        if (i == sortedPrefix[x]) extendPrefix(x, best.buffer());
        const int32_t id = entries[i].id;
        if (!nodeLive(id)) {
            ++dead;
            continue;
        }
        if (firstLive < 0) firstLive = i;
        const float v = entries[i].distance;
        const float stop = (v - bound) - ux;
        if (static_cast<double>(stop) >= best.best()) break;
        const float q = (v - sumOfNode[id]) - ux;
        if (static_cast<double>(q) < best.best()) best.take(x, rowOfNode[id], q, stop, v);
    }
    best.addWork(i < length ? i + 1 : i);
    if (firstLive < 0) firstLive = length;
    if (firstLive != skip) {
        leadingDead[x] = firstLive;
        refreshHeadCache(x, best.buffer());
    }
    if constexpr (Profiled) {
        ++profile->rowScans;
        profile->entriesVisited += i < length ? i + 1 : i;
        profile->deadEntriesVisited += dead;
        if (i < length) ++profile->rowsStoppedEarly;
    }
    return dead;
}

template <bool Profiled, class Best>
void SortedMatrixJoiner::compactingScan(int32_t x, Best& best, SortedSearchProfile* profile) {
    const float ux = scaledSum[x];
    const float bound = rowBound[x];
    if (multiplicity[x] > 1 && best.best() > static_cast<double>(ux * -2.0f))
        best.candidate(x, duplicates[x].back(), ux * -2.0f, 0.0f);
    SortedEntry* entries = sortedRow[x].get();
    const int32_t length = sortedLength[x];
    int32_t written = 0;
    int32_t i = 0;
    for (; i < length; ++i) {
        if (i == sortedPrefix[x]) extendPrefix(x, best.buffer());
        const SortedEntry entry = entries[i];
        if (!nodeLive(entry.id)) continue;
        const float stop = (entry.distance - bound) - ux;
        if (static_cast<double>(stop) >= best.best()) break;
        const float q = (entry.distance - sumOfNode[entry.id]) - ux;
        if (static_cast<double>(q) < best.best()) best.take(x, rowOfNode[entry.id], q, stop, entry.distance);
        entries[written++] = entry;
    }
    best.addWork(i < length ? i + 1 : i);
    if constexpr (Profiled) {
        ++profile->rowScans;
        ++profile->compactingScans;
        profile->entriesVisited += i < length ? i + 1 : i;
        if (i < length) ++profile->rowsStoppedEarly;
    }
    compactRest(x, written, i, best.buffer());
}

bool SortedMatrixJoiner::scanSegment(int32_t x, int32_t g, float ux, float rowLimit, RowCandidate& best,
                                     SegmentScan& scan) {
    const size_t slot = static_cast<size_t>(x) * groupCount + g;
    SortedEntry* entries = sortedRow[x].get();
    // Every live node of the group has a scaledSum of at most this, so (v - bound) - ux is the
    // smallest value an entry of distance v or more can give: the rounding of each step keeps
    // the order, and the candidates are computed in the same steps.
    const float bound = std::min(groupBound[g], rowLimit);
    const int32_t end = segmentEnd[slot];
    const int32_t first = segmentBegin[slot];
    int32_t i = first;
    int32_t dead = 0;
    bool leading = true;
    for (; i < end; ++i) {
        if (i == segmentPrefix[slot]) extendSegment(x, g, i - first, scan.buffer);
        const SortedEntry entry = entries[i];
        // The node's bit and sum, not its row's: two reads side by side instead of one after
        // the other, and the row only for a pair taken.
        if (!nodeLive(entry.id)) {
            ++dead;
            // A node never comes back: dead entries at the front are dropped for good.
            if (leading) segmentBegin[slot] = i + 1;
            continue;
        }
        leading = false;
        const uint32_t key = distanceKey(entry.distance);
        if (best.closes((entry.distance - bound) - ux, key)) break;
        const float q = (entry.distance - sumOfNode[entry.id]) - ux;
        if (best.beatenBy(q, key, entry.id)) best = RowCandidate{q, key, entry.id, rowOfNode[entry.id]};
    }
    const bool stopped = i < end;
    scan.visited += (stopped ? i + 1 : i) - first;
    if (dead > compactThreshold) {
        ++scan.compactions;
        // Drops the dead entries; the live ones keep their order, so the sorted part stays
        // sorted and ahead of the rest.
        int32_t written = segmentBegin[slot];
        const int32_t prefix = segmentPrefix[slot];
        int32_t writtenPrefix = written;
        for (int32_t k = segmentBegin[slot]; k < end; ++k) {
            if (nodeLive(entries[k].id)) entries[written++] = entries[k];
            if (k == prefix - 1) writtenPrefix = written;
        }
        segmentPrefix[slot] = prefix >= end ? written : std::max(writtenPrefix, segmentBegin[slot]);
        segmentEnd[slot] = written;
    }
    if (segmentBegin[slot] == segmentEnd[slot])
        segmentHead[slot] = INFINITY;
    else if (segmentPrefix[slot] > segmentBegin[slot])
        segmentHead[slot] = entries[segmentBegin[slot]].distance;
    return stopped;
}

template <bool Profiled, class Best>
void SortedMatrixJoiner::scanRow(int32_t x, Best& outer, SortedSearchProfile* profile) {
    const float ux = scaledSum[x];
    // The row's best pair below the value the search holds, ties to the smaller distance and
    // then the smaller id: the pair the serial scan of the row takes, whatever way it is found.
    RowCandidate best{static_cast<float>(outer.best())};
    // The row's own hidden copy comes before any of its entries.
    if (multiplicity[x] > 1 && best.value > ux * -2.0f)
        best = RowCandidate{ux * -2.0f, 0, -1, duplicates[x].back()};
    // rowBound[x] is at least the scaledSum of every live node in this row. On tree-like
    // matrices most rows end here, with one value read.
    const float rowLimit = rowBound[x];
    bool open = (rowHead[x] - rowLimit) - ux < best.value;
    SegmentScan scan{0, 0, outer.buffer()};
    bool early = true;
    if (open) {
        // Then no segment's first entry may beat the best pair.
        const size_t base = static_cast<size_t>(x) * groupCount;
        std::array<float, groupCount> least;
        open = false;
        for (int32_t g = 0; g < groupCount; ++g) {
            least[g] = (segmentHead[base + g] - std::min(groupBound[g], rowLimit)) - ux;
            open |= least[g] < best.value;
        }
        if (open) {
            // The most promising segments first: the pair found there closes most of the others
            // unread, which matters most for the search's first row, scanned with no bound.
            std::array<int32_t, groupCount> order;
            int32_t opened = 0;
            for (int32_t g = 0; g < groupCount; ++g) {
                if (!(least[g] < best.value)) continue;
                int32_t place = opened++;
                for (; place > 0 && least[order[place - 1]] > least[g]; --place)
                    order[place] = order[place - 1];
                order[place] = g;
            }
            for (int32_t k = 0; k < opened; ++k) {
                const int32_t g = order[k];
                // A segment that can at best tie may still hold the pair of a smaller distance.
                if (least[g] < best.value || (least[g] == best.value && best.id >= 0))
                    early &= scanSegment(x, g, ux, rowLimit, best, scan);
            }
            float head = INFINITY;
            for (int32_t g = 0; g < groupCount; ++g)
                head = std::min(head, segmentHead[base + g]);
            rowHead[x] = head;
        }
    }
    if (best.column >= 0) outer.candidate(x, best.column, best.value, 0.0f);
    outer.addWork(scan.visited);
    if constexpr (Profiled) {
        ++profile->rowScans;
        profile->entriesVisited += scan.visited;
        profile->rowsStoppedEarly += early;
        if (!open) ++profile->rowsStoppedInCache;
        profile->compactingScans += scan.compactions;
    }
}

void SortedMatrixJoiner::join() {
    const int32_t ra = representative[bestRow];
    const int32_t rb = representative[bestColumn];
    const double distance = distanceBetween(ra, rb);
    const double ua = scaledSum[ra];
    const double ub = scaledSum[rb];
    double lengthA = (ua - ub) * 0.5 + distance * 0.5;
    double lengthB = (ub - ua) * 0.5 + distance * 0.5;
    if (noNegativeLength) clampNegativeLengths(lengthA, lengthB);

    pickJoinRows(ra, rb);
    tree->recordJoin(nodeOfRow[joinRowA], nodeOfRow[joinRowB], lengthA, lengthB);
    // Written by a member in the new row's first step on the team, alone by the next search: a
    // write to the terminal costs microseconds.
    pendingProgress = static_cast<double>(n - remaining) / n;
}

void SortedMatrixJoiner::reportPendingProgress() {
    if (pendingProgress < 0.0) return;
    const double fraction = pendingProgress;
    pendingProgress = -1.0;
    progress.reportProgress(fraction);
}

void SortedMatrixJoiner::mirrorNodes(int32_t ra, int32_t rb) {
    const int64_t join = n - remaining - 1;
    const bool was = mirroring;
    if (activeProfile != nullptr && activeProfile->mirrorFromJoin >= 0) {
        mirroring = join >= activeProfile->mirrorFromJoin;
    } else {
        // Without the mirror, the update reads each live inner node younger than A or B from
        // its row, a cache miss each when they are many; mirrored, they come from the rows of A
        // and B, for the batches' writes, one per live node and join. The mirror pays once the
        // reads pass mirrorRatio per live node: on uniform matrices from about a third of the
        // joins on, on tree-like ones hardly ever (their few younger rows are recent and mostly
        // still in the cache).
        auto youngerThan = [this](int32_t node) {
            return liveNodes.end() -
                   std::upper_bound(liveNodes.begin(), liveNodes.end(), std::max(node, n - 1));
        };
        mirrorReads += youngerThan(nodeOfRow[ra]) + youngerThan(nodeOfRow[rb]);
        mirrorLive += static_cast<int64_t>(liveNodes.size());
        if (++mirrorJoins == mirrorWindow) {
            mirroring = static_cast<double>(mirrorReads) > mirrorRatio * static_cast<double>(mirrorLive);
            mirrorReads = mirrorLive = 0;
            mirrorJoins = 0;
        }
    }
    if (!mirroring) return;
    // Once started (or started again), the first batch takes every node left unmirrored.
    if (!was || nextNodeId - mirroredBelow >= mirrorBatch) mirrorNewNodes();
    if (activeProfile != nullptr && activeProfile->mirroredAtJoin < 0) activeProfile->mirroredAtJoin = join;
}

void SortedMatrixJoiner::mirrorNewNodes() {
    // The live nodes from mirroredBelow on, by id.
    pendingRows.clear();
    for (auto node = std::lower_bound(liveNodes.begin(), liveNodes.end(), mirroredBelow);
         node != liveNodes.end(); ++node)
        pendingRows.push_back(rowOfNode[*node]);
    const auto pending = static_cast<int32_t>(pendingRows.size());
    // Row by row: each pending row is read down its columns a cache line at a time, and each
    // row written takes the pending nodes younger than its own. Only rows of older nodes are
    // written and only those of younger ones read, so the rows are independent.
    auto mirrorRows = [&](int32_t begin, int32_t end, int32_t) {
        for (int32_t slot = begin; slot < end; ++slot) {
            const int32_t k = liveRows[slot];
            const int32_t node = nodeOfRow[k];
            float* row = d[k];
            int32_t first = 0;
            if (node >= mirroredBelow)
                first = static_cast<int32_t>(
                    std::upper_bound(pendingRows.begin(), pendingRows.end(), node,
                                     [this](int32_t id, int32_t r) { return id < nodeOfRow[r]; }) -
                    pendingRows.begin());
            for (int32_t j = first; j < pending; ++j) {
                const int32_t r = pendingRows[j];
                row[r] = d[r][k];
            }
        }
    };
    const auto liveCount = static_cast<int32_t>(liveRows.size());
    if (team != nullptr && liveCount >= parallelJoinMinimum)
        team->forRange(liveCount, mirrorRows);
    else
        mirrorRows(0, liveCount, 0);
    mirroredBelow = nextNodeId;
}

void SortedMatrixJoiner::update() {
    const int32_t ra = representative[bestRow];
    const int32_t rb = representative[bestColumn];
    // Before the join steps' timing, which a batch now and then would upset.
    mirrorNodes(ra, rb);
    beginJoinSteps();
    const float* rowA = d[ra];
    const float* rowB = d[rb];
    const float dAB = distanceBetween(ra, rb);
    float* target = d[joinRowA];
    const float divisor = static_cast<float>(remaining - 2);
    // Inner nodes above these ids are younger than A and B and not yet mirrored: their rows
    // hold the distances.
    const int32_t fromA = std::max(nodeOfRow[ra], mirroredBelow - 1);
    const int32_t fromB = std::max(nodeOfRow[rb], mirroredBelow - 1);
    if (!joinInParallel()) {
        // Alone, one pass in node order does the sums and bounds as it goes, and rebuildSortedRow
        // one pass in row order for the new row.
        float bound = FLT_MIN; // maxScaledSum, in a register
        float sum = 0.0f;
        size_t kept = 0;
        const size_t liveCount = liveNodes.size();
        for (size_t place = 0; place < liveCount; ++place) {
            if (place + prefetchRows < liveCount) {
                const int32_t ahead = liveNodes[place + prefetchRows];
                if (ahead > fromA || ahead > fromB) {
                    const float* row = d[rowOfNode[ahead]];
                    if (ahead > fromA) __builtin_prefetch(row + ra, 0, 0);
                    if (ahead > fromB) __builtin_prefetch(row + rb, 0, 0);
                }
            }
            const int32_t id = liveNodes[place];
            const int32_t k = rowOfNode[id];
            if (k == joinRowA || k == joinRowB) continue;
            const float dak = id > fromA ? d[k][ra] : rowA[k];
            const float dbk = id > fromB ? d[k][rb] : rowB[k];
            float e = static_cast<float>(static_cast<double>((dbk + dak) - dAB) * 0.5);
            if (noNegativeLength && e < 0) e = 0;
            const float weighted = static_cast<float>(multiplicity[k]) * e;
            sum = sum + weighted;
            rowSum[k] = ((e - dak) - dbk) + rowSum[k];
            scaledSum[k] = rowSum[k] / divisor;
            takeNodeSum(k, id);
            rowBound[k] = bound;
            rowLow[k] = lowOf(k);
            if (scaledSum[k] > bound) bound = scaledSum[k];
            target[k] = e;
            nodeRank[k] = static_cast<int32_t>(kept);
            liveNodes[kept++] = id;
        }
        maxScaledSum = bound;
        stepSum = sum;
        stepKept = kept;
        return;
    }
    const int32_t skipA = liveSlotOf(joinRowA);
    const int32_t skipB = liveSlotOf(joinRowB);
    stepSkipA = skipA;
    stepSkipB = skipB;
    stepRankA = skipA >= 0 ? nodeRank[joinRowA] : -1;
    stepRankB = skipB >= 0 ? nodeRank[joinRowB] : -1;
    // Grouped, the row is laid out from the gather buffer once every slice has counted its groups.
    SortedEntry* entries = grouped ? gatherBuffer.get() : sortedRow[joinRowA].get();
    const int32_t slices = team->size();
    joinSlices.resize(static_cast<size_t>(slices));
    const auto liveCount = static_cast<int32_t>(liveRows.size());

    // One sweep over the live rows in row order, in slices: rows A and B are read front to back
    // (the rows of younger nodes for theirs), and the new distances go into row joinRowA and into
    // the new node's sorted row, which holds every live node. What depends on node order is done
    // from nodeWeighted and nodeScaled once every slice is in.
    team->runPinned(slices, [&](int32_t slice, int32_t) {
        JoinSlice& part = joinSlices[slice];
        part.front.count = 0;
        part.front.limit = UINT32_MAX;
        part.front.overflow = false;
        part.groupEntries.fill(0);
        part.groupLeast.fill(INFINITY);
        part.groupSumMax.fill(-INFINITY);
        const auto begin = static_cast<int32_t>(static_cast<int64_t>(liveCount) * slice / slices);
        const auto end = static_cast<int32_t>(static_cast<int64_t>(liveCount) * (slice + 1) / slices);
        part.firstRow = begin < end ? liveRows[begin] : -1;
        for (int32_t slot = begin; slot < end; ++slot) {
            if (slot + static_cast<int32_t>(prefetchRows) < end) {
                const int32_t ahead = liveRows[slot + prefetchRows];
                const int32_t aheadId = nodeOfRow[ahead];
                if (aheadId > fromA) __builtin_prefetch(d[ahead] + ra, 0, 0);
                if (aheadId > fromB) __builtin_prefetch(d[ahead] + rb, 0, 0);
            }
            const int32_t k = liveRows[slot];
            if (k == joinRowA || k == joinRowB) continue;
            const int32_t id = nodeOfRow[k];
            const float dak = id > fromA ? d[k][ra] : rowA[k];
            const float dbk = id > fromB ? d[k][rb] : rowB[k];
            // Halved in double, then rounded once: this is the rounding the reference's trees carry.
            float e = static_cast<float>(static_cast<double>((dbk + dak) - dAB) * 0.5);
            if (noNegativeLength && e < 0) e = 0;
            rowSum[k] = ((e - dak) - dbk) + rowSum[k];
            scaledSum[k] = rowSum[k] / divisor;
            takeNodeSum(k, id);
            target[k] = e;
            nodeWeighted[nodeRank[k]] = static_cast<float>(multiplicity[k]) * e;
            nodeScaled[nodeRank[k]] = scaledSum[k];
            const int32_t position = slotInNewRow(slot, skipA, skipB);
            entries[position] = SortedEntry{id, e};
            if (grouped) {
                const int32_t g = groupOfNode[id];
                ++part.groupEntries[g];
                part.groupLeast[g] = std::min(part.groupLeast[g], e);
                part.groupSumMax[g] = std::max(part.groupSumMax[g], scaledSum[k]);
            } else {
                part.front.offer(position, distanceKey(e));
            }
        }
    });
    sortedLength[joinRowA] = liveCount - (skipA >= 0) - (skipB >= 0);
}

void SortedMatrixJoiner::FrontCandidates::shrink() {
    std::array<uint32_t, capacity> keys{};
    for (int32_t i = 0; i < count; ++i)
        keys[i] = items[i].key;
    std::nth_element(keys.begin(), keys.begin() + (firstPrefix - 1), keys.begin() + count);
    limit = keys[firstPrefix - 1];
    int32_t kept = 0;
    for (int32_t i = 0; i < count; ++i)
        if (items[i].key <= limit) items[kept++] = items[i];
    count = kept;
    if (count == capacity) {
        overflow = true;
        count = 0;
        limit = 0;
    }
}

template <class SliceAt> void SortedMatrixJoiner::sortNewRowFront(int32_t sliceCount, SliceAt sliceAt) {
    SortedEntry* entries = sortedRow[joinRowA].get();
    const int32_t length = sortedLength[joinRowA];
    bool overflow = false;
    frontScratch.clear();
    for (int32_t s = 0; s < sliceCount; ++s) {
        const FrontCandidates& slice = sliceAt(s);
        overflow |= slice.overflow;
        frontScratch.insert(frontScratch.end(), slice.items.begin(), slice.items.begin() + slice.count);
    }
    if (overflow) {
        sortedPrefix[joinRowA] = sortSmallest(entries, 0, length, firstPrefix, sortBuffer.get());
    } else {
        // The entries up to the firstPrefix-th smallest key, ties included, are all candidates:
        // a slice drops only keys above its own firstPrefix-th smallest.
        uint32_t cut = UINT32_MAX;
        if (frontScratch.size() > static_cast<size_t>(firstPrefix)) {
            frontKeys.resize(frontScratch.size());
            for (size_t i = 0; i < frontScratch.size(); ++i)
                frontKeys[i] = frontScratch[i].key;
            std::nth_element(frontKeys.begin(), frontKeys.begin() + (firstPrefix - 1), frontKeys.end());
            cut = frontKeys[firstPrefix - 1];
        }
        int32_t front = 0;
        for (const FrontCandidate& candidate : frontScratch)
            if (candidate.key <= cut) frontScratch[front++] = candidate;
        // In ascending position: those beyond the front swap with the others' entries in it.
        int32_t far = 0;
        while (far < front && frontScratch[far].position < front)
            ++far;
        int32_t near = 0;
        for (int32_t place = 0; place < front && far < front; ++place) {
            if (near < front && frontScratch[near].position == place) {
                ++near;
                continue;
            }
            std::swap(entries[place], entries[frontScratch[far++].position]);
        }
        sortByDistance(entries, front, sortBuffer.get());
        orderEqualDistances(entries, 0, front);
        sortedPrefix[joinRowA] = front;
    }
    leadingDead[joinRowA] = 0;
    refreshHeadCache(joinRowA);
}

void SortedMatrixJoiner::rebuildSortedRow() {
    if (joinInParallel()) {
        rebuildOnTeam();
        return;
    }
    // Alone: the new row in one pass in row order; update did the sums in node order.
    const float* target = d[joinRowA];
    SortedEntry* entries = sortedRow[joinRowA].get();
    FrontCandidates front;
    int32_t length = 0;
    for (const int32_t c : liveRows) {
        if (c == joinRowA || c == joinRowB) continue;
        entries[length] = SortedEntry{nodeOfRow[c], target[c]};
        if (!grouped) front.offer(length, distanceKey(target[c]));
        ++length;
    }
    sortedLength[joinRowA] = length;
    if (grouped) {
        std::memcpy(gatherBuffer.get(), entries, static_cast<size_t>(length) * sizeof(SortedEntry));
        layOutRow(joinRowA, gatherBuffer.get(), length);
    } else {
        sortNewRowFront(1, [&front](int32_t) -> const FrontCandidates& { return front; });
    }
    finishJoin(stepSum, stepKept);
}

void SortedMatrixJoiner::rebuildOnTeam() {
    float sum = 0.0f;
    size_t kept = 0;
    const auto slices = static_cast<int32_t>(joinSlices.size());
    // Side by side: the bounds in node order, the sum in node order, the live nodes without the
    // two joined, the progress of this join, which the calling thread would otherwise write in
    // the next search (a system call there holds its own rows back), and the new row's front
    // sort or, grouped, where each slice's entries of each group go. In one pass the first three
    // took 25 µs a join at 16,000 taxa on 15 threads, the sum alone 11 to 13 µs (each addition
    // waits for the one before). On two members the first three are the calling thread's.
    team->runPinned(5, [&](int32_t task, int32_t) {
        if (task == 0) {
            boundsInNodeOrder();
        } else if (task == 1) {
            sum = sumInNodeOrder();
        } else if (task == 2) {
            kept = dropJoinedNodes();
        } else if (task == 3) {
            reportPendingProgress();
        } else if (grouped) {
            placeNewRowGroups();
        } else {
            sortNewRowFront(slices,
                            [this](int32_t s) -> const FrontCandidates& { return joinSlices[s].front; });
        }
    });
    // Each row's bound from its node's place, and the places once the two joined nodes are gone;
    // grouped, each slice's entries into the new row's segments.
    const auto liveCount = static_cast<int32_t>(liveRows.size());
    // The places the passes went over: liveNodes keeps them until finishJoin.
    const auto places = static_cast<int32_t>(liveNodes.size());
    SortedEntry* row = sortedRow[joinRowA].get();
    team->runPinned(slices, [&](int32_t slice, int32_t) {
        const auto begin = static_cast<int32_t>(static_cast<int64_t>(liveCount) * slice / slices);
        const auto end = static_cast<int32_t>(static_cast<int64_t>(liveCount) * (slice + 1) / slices);
        for (int32_t slot = begin; slot < end; ++slot) {
            const int32_t k = liveRows[slot];
            if (k == joinRowA || k == joinRowB) continue;
            const int32_t rank = nodeRank[k];
            // The pass's bound at the end of the row's block: it counts the rest of the block
            // too, so it may be a little above the bound at the row's own place, and still
            // bounds the sums of the row's nodes. The places before the row in its block would be
            // read from lines the other members wrote, most of them where the bound no longer
            // rises.
            const int32_t next = rank / boundBlock + 1;
            rowBound[k] = next * boundBlock < places ? blockBound[next] : maxScaledSum;
            rowLow[k] = lowOf(k);
            nodeRank[k] = rank - static_cast<int32_t>(stepRankA >= 0 && stepRankA < rank) -
                          static_cast<int32_t>(stepRankB >= 0 && stepRankB < rank);
        }
        // joinRowB leaves liveRows: each slice moves its own slots down by one, so that the
        // lines stay with the member that scans them next, instead of one thread moving them all.
        if (stepSkipB >= 0 && std::max(begin, stepSkipB) < end) {
            for (int32_t slot = std::max(begin, stepSkipB); slot + 1 < end; ++slot)
                liveRows[slot] = liveRows[slot + 1];
            if (end < liveCount) {
                // The row after the slice's end: the first of the next slice that has any (with
                // more members than live rows, some have none).
                int32_t next = slice + 1;
                while (joinSlices[next].firstRow < 0)
                    ++next;
                liveRows[end - 1] = joinSlices[next].firstRow;
            }
        }
        if (grouped) {
            std::array<int32_t, groupCount> place = joinSlices[slice].groupPlace;
            const int32_t to = slotInNewRow(end, stepSkipA, stepSkipB);
            for (int32_t position = slotInNewRow(begin, stepSkipA, stepSkipB); position < to; ++position) {
                const SortedEntry entry = gatherBuffer[position];
                row[place[groupOfNode[entry.id]]++] = entry;
            }
        }
    });
    finishJoin(sum, kept);
}

float SortedMatrixJoiner::sumInNodeOrder() const {
    // Locals only: the sum stays in a register.
    const float* weighted = nodeWeighted.data();
    const auto liveCount = static_cast<int32_t>(liveNodes.size());
    const int32_t skipA = stepRankA;
    const int32_t skipB = stepRankB;
    float sum = 0.0f;
    for (int32_t place = 0; place < liveCount; ++place) {
        // Written by the other members: asked for well ahead, or each is a wait.
        __builtin_prefetch(weighted + place + nodeStepsAhead);
        if (place == skipA || place == skipB) continue;
        sum = sum + weighted[place];
    }
    return sum;
}

void SortedMatrixJoiner::boundsInNodeOrder() {
    float* scaledAt = nodeScaled.data();
    float* bounds = blockBound.data();
    const auto liveCount = static_cast<int32_t>(liveNodes.size());
    // The joined nodes' places hold what an earlier sweep left; nothing else reads them.
    if (stepRankA >= 0) scaledAt[stepRankA] = -INFINITY;
    if (stepRankB >= 0) scaledAt[stepRankB] = -INFINITY;
    float bound = FLT_MIN;
    for (int32_t block = 0; block * boundBlock < liveCount; ++block) {
        // The other members read these bounds: one store per block, not one per place, or each
        // store waits for their copies of its line to go.
        bounds[block] = bound;
        const int32_t first = block * boundBlock;
        __builtin_prefetch(scaledAt + first + nodeStepsAhead);
        const int32_t end = std::min(first + boundBlock, liveCount);
        for (int32_t place = first; place < end; ++place)
            bound = std::max(bound, scaledAt[place]);
    }
    maxScaledSum = bound;
}

size_t SortedMatrixJoiner::dropJoinedNodes() {
    return dropPlaces(stepRankA, stepRankB);
}

void SortedMatrixJoiner::placeNewRowGroups() {
    // The counting sort of layOutRow, with the counts and least distances of the slices.
    std::array<int32_t, groupCount + 1> start{};
    for (const JoinSlice& part : joinSlices)
        for (int32_t g = 0; g < groupCount; ++g)
            start[g + 1] += part.groupEntries[g];
    for (int32_t g = 0; g < groupCount; ++g)
        start[g + 1] += start[g];
    const size_t base = static_cast<size_t>(joinRowA) * groupCount;
    float least = INFINITY;
    for (int32_t g = 0; g < groupCount; ++g) {
        segmentBegin[base + g] = start[g];
        segmentPrefix[base + g] = start[g];
        segmentEnd[base + g] = start[g + 1];
        float head = INFINITY;
        int32_t place = start[g];
        for (JoinSlice& part : joinSlices) {
            part.groupPlace[g] = place;
            place += part.groupEntries[g];
            head = std::min(head, part.groupLeast[g]);
        }
        segmentHead[base + g] = head;
        least = std::min(least, head);
    }
    rowHead[joinRowA] = least;
}

void SortedMatrixJoiner::finishJoin(float sum, size_t kept) {
    nodeRank[joinRowA] = static_cast<int32_t>(kept); // the new node comes last
    d[joinRowA][joinRowA] = 0.0f;
    d[joinRowA][joinRowB] = 0.0f;
    setNodeLive(nodeOfRow[joinRowA], false);
    setNodeLive(nodeOfRow[joinRowB], false);
    retireJoinedRows(sum, static_cast<float>(remaining - 2), kept, joinInParallel() && stepSkipB >= 0);
    setNodeLive(nodeOfRow[joinRowA], true);
    sumOfNode[nodeOfRow[joinRowA]] = scaledSum[joinRowA];
    rowLow[joinRowA] = -INFINITY; // its row is new
    endJoinSteps();
    keepGroups();
}

void SortedMatrixJoiner::keepGroups() {
    if (!grouped) {
        // One bound for every column of a row stops the scans early on tree-like matrices; a
        // few distant taxa with large sums make it fail on every row. Then the rows are grouped.
        const int64_t work = searchWork;
        searchWork = 0;
        slowSearches = work > ungroupedWorkLimit * static_cast<int64_t>(remaining) ? slowSearches + 1 : 0;
        if (slowSearches >= slowSearchLimit && remaining > 2) {
            groupRows();
            if (activeProfile != nullptr) activeProfile->groupedAtJoin = n - remaining;
        }
        return;
    }
    const int32_t newGroup = groupFor(scaledSum[joinRowA]);
    groupOfNode[nodeOfRow[joinRowA]] = newGroup;
    if (joinInParallel()) {
        // The slices' largest sums, and the new node's: a pass over every live row here would
        // read what the members wrote in the update.
        groupBound.fill(-INFINITY);
        for (const JoinSlice& part : joinSlices)
            for (int32_t g = 0; g < groupCount; ++g)
                groupBound[g] = std::max(groupBound[g], part.groupSumMax[g]);
        groupBound[newGroup] = std::max(groupBound[newGroup], scaledSum[joinRowA]);
    } else {
        setGroupBounds();
    }
    // Groups drift apart from the sums they were cut by; once the search has done more work than
    // sorting every row again would cost, the rows are cut anew.
    if (remaining <= regroupAt && remaining > 2 &&
        searchWork > static_cast<int64_t>(remaining) * remaining / 2) {
        regroup(true);
        if (activeProfile != nullptr) ++activeProfile->regroupings;
    }
}

void SortedMatrixJoiner::finish() {
    reportPendingProgress();
    int32_t first = 0;
    while (nodeOfRow[first] == -1)
        ++first;
    int32_t second;
    if (multiplicity[first] == 2) {
        second = duplicates[first].back();
        nodeOfRow[second] = second;
    } else {
        second = first + 1;
        while (nodeOfRow[second] == -1)
            ++second;
    }
    tree->setRoot(nodeOfRow[first], nodeOfRow[second], static_cast<double>(distanceBetween(first, second)));
    progress.reportProgress(1.0);
    progress.closeInterval();
}

int64_t SortedMatrixJoiner::countRowFaults() const {
    int64_t faults = 0;
    const size_t nodes = static_cast<size_t>(nextNodeId);
    std::vector<int32_t> pairCount(nodes * nodes, 0);
    for (int32_t id = 0; id < nextNodeId; ++id) {
        const int32_t y = rowOfNode[id];
        faults += nodeLive(id) != (y != -1);
        if (y != -1) faults += distanceKey(sumOfNode[id]) != distanceKey(scaledSum[representative[y]]);
    }
    for (const int32_t x : liveRows) {
        const SortedEntry* entries = sortedRow[x].get();
        if (!grouped) {
            faults += sortedRowFaults(x, n);
            for (int32_t i = 0; i < sortedLength[x]; ++i) {
                const int32_t id = entries[i].id;
                if (rowOfNode[id] == -1) continue;
                if (id >= nodeOfRow[x]) ++faults; // a row only holds older nodes
                ++pairCount[static_cast<size_t>(std::min(id, nodeOfRow[x])) * nodes +
                            std::max(id, nodeOfRow[x])];
            }
            continue;
        }
        const size_t base = static_cast<size_t>(x) * groupCount;
        int32_t previousEnd = 0;
        float head = INFINITY;
        for (int32_t g = 0; g < groupCount; ++g)
            head = std::min(head, segmentHead[base + g]);
        faults += distanceKey(head) != distanceKey(rowHead[x]);
        for (int32_t g = 0; g < groupCount; ++g) {
            const size_t slot = base + g;
            const int32_t begin = segmentBegin[slot], prefix = segmentPrefix[slot], end = segmentEnd[slot];
            if (begin < previousEnd || prefix < begin || end < prefix || end > n) ++faults;
            previousEnd = end;
            // No entry lies below the head, which is the first entry once the segment is sorted.
            const float head = segmentHead[slot];
            if (begin == end) faults += head != INFINITY;
            if (prefix > begin) faults += distanceKey(head) != distanceKey(entries[begin].distance);
            for (int32_t i = begin; i < end; ++i) {
                const SortedEntry& entry = entries[i];
                faults += distanceKey(entry.distance) < distanceKey(head);
                if (i > begin && i < prefix) {
                    const uint32_t before = distanceKey(entries[i - 1].distance);
                    const uint32_t here = distanceKey(entry.distance);
                    faults += here < before || (here == before && entry.id < entries[i - 1].id);
                }
                if (i >= prefix && prefix > begin)
                    faults += distanceKey(entry.distance) <= distanceKey(entries[prefix - 1].distance);
                if (rowOfNode[entry.id] == -1) continue;
                faults += groupOfNode[entry.id] != g;
                if (entry.id >= nodeOfRow[x]) ++faults; // a row only holds older nodes
                ++pairCount[static_cast<size_t>(std::min(entry.id, nodeOfRow[x])) * nodes +
                            std::max(entry.id, nodeOfRow[x])];
            }
        }
    }
    for (size_t a = 0; a < liveNodes.size(); ++a)
        for (size_t b = a + 1; b < liveNodes.size(); ++b)
            faults += pairCount[static_cast<size_t>(liveNodes[a]) * nodes + liveNodes[b]] != 1;
    // A mirrored node's distances stand bit for bit in the rows of the older nodes too.
    for (const int32_t y : liveRows) {
        const int32_t node = nodeOfRow[y];
        if (node < n || node >= mirroredBelow) continue;
        for (const int32_t x : liveRows)
            if (nodeOfRow[x] < node) faults += std::memcmp(&d[x][y], &d[y][x], sizeof(float)) != 0;
    }
    return faults;
}

// The pair of the search by its definition, without any bound: rows from the start row round,
// each row's own hidden copy first, then its entries in ascending (distance, id), a pair taking
// over when its value is strictly smaller. Leaves the search state as it is.
SortedMatrixJoiner::SearchOutcome SortedMatrixJoiner::referenceSearch() const {
    SearchOutcome outcome{bestRow, bestColumn, FLT_MAX, scanStart, previousScanStart};
    auto take = [&outcome](int32_t x, int32_t c, float q) {
        if (x != outcome.row) {
            outcome.previousStart = outcome.start;
            outcome.start = outcome.row;
        }
        outcome.row = x;
        outcome.column = c;
        outcome.value = q;
    };
    int32_t s = scanStart;
    if (nodeOfRow[s] == -1) s = previousScanStart;
    const auto middle = std::lower_bound(liveRows.begin(), liveRows.end(), s) - liveRows.begin();
    const auto count = static_cast<ptrdiff_t>(liveRows.size());
    std::vector<SortedEntry> entries;
    for (ptrdiff_t step = 0; step < count; ++step) {
        const int32_t x = liveRows[(middle + step) % count];
        const float ux = scaledSum[x];
        if (multiplicity[x] > 1 && outcome.value > ux * -2.0f) take(x, duplicates[x].back(), ux * -2.0f);
        entries.clear();
        for (const int32_t y : liveRows)
            if (nodeOfRow[y] < nodeOfRow[x])
                entries.push_back(SortedEntry{nodeOfRow[y], distanceBetween(x, y)});
        std::sort(entries.begin(), entries.end(), [](const SortedEntry& a, const SortedEntry& b) {
            const uint32_t ka = distanceKey(a.distance), kb = distanceKey(b.distance);
            return ka < kb || (ka == kb && a.id < b.id);
        });
        for (const SortedEntry& entry : entries) {
            const int32_t y = rowOfNode[entry.id];
            const float q = (entry.distance - scaledSum[y]) - ux;
            if (q < outcome.value) take(x, y, q);
        }
    }
    return outcome;
}
