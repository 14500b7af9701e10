#include "nj/PartialSortedJoiner.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <type_traits>

#include "nj/DistanceSort.hpp"
#include "nj/JoinSupport.hpp"

PartialSortedJoiner::PartialSortedJoiner(std::unique_ptr<PhylipMatrixReader> lowerTriangle, int32_t columns,
                                         ProgressMeter& progress, const JoinOptions& options)
    : matrix(std::move(lowerTriangle)), progress(progress), noNegativeLength(options.noNegativeLength),
      startThreads(options.threads) {
    n = matrix->size;
    sortedColumns = std::max(1, columns);
    rowCapacity = std::max(1, std::min(sortedColumns, n - 1));
}

std::unique_ptr<JoinTree> PartialSortedJoiner::computeTree() {
    return build<false>(nullptr);
}

std::unique_ptr<JoinTree> PartialSortedJoiner::computeTreeProfiled(SortedSearchProfile& profile) {
    return build<true>(&profile);
}

template <bool Profiled> std::unique_ptr<JoinTree> PartialSortedJoiner::build(SortedSearchProfile* profile) {
    groupFromStart = profile != nullptr && profile->groupFromStart;
    runJoins<Profiled>(*this, profile);
    return std::move(tree);
}

void PartialSortedJoiner::start() {
    resetRows(matrix->rows, matrix->names.get(), startThreadCount(startThreads, n, parallelMinimum));
    newDistance.assign(n, 0.0f);

    // Row x adds d(x, c) for c = 0 to n - 1 in that order: its own cells up to the diagonal, then
    // column x of the rows below. Those are added by sweeping the rows below in order, each
    // thread for its own block of columns, so every sum sees its terms in column order.
    const int32_t blocks = threadCount * 4; // the first blocks sweep more rows: smaller ones balance
    forEachRow(blocks, threadCount, [this, blocks](int32_t block, int32_t) {
        const int32_t low = static_cast<int32_t>(static_cast<int64_t>(n) * block / blocks);
        const int32_t high = static_cast<int32_t>(static_cast<int64_t>(n) * (block + 1) / blocks);
        for (int32_t x = low; x < high; ++x) {
            float sum = 0.0f;
            const float* row = d[x];
            for (int32_t c = 0; c <= x; ++c)
                sum += row[c];
            rowSum[x] = sum;
        }
        for (int32_t c = low + 1; c < n; ++c) {
            const float* row = d[c];
            const int32_t end = std::min(high, c);
            for (int32_t x = low; x < end; ++x)
                rowSum[x] += row[x];
        }
    });
    zeroBelowDiagonal.assign(n, 0);
    forEachRow(n, threadCount, [this](int32_t x, int32_t) {
        bool zero = false;
        const float* row = d[x];
        for (int32_t c = 0; c < x; ++c)
            zero |= row[c] == 0.0f;
        zeroBelowDiagonal[x] = zero;
    });
    takeRowSums();
    hideIdenticalRows([this](int32_t a, int32_t b) { return cell(a, b); });
    grouping = false;
    slowSearches = 0;
    if (groupFromStart) startGrouping();
}

// Cuts the live rows into groups of equal numbers of rows by scaled sum. Every row learns its
// nearest distances anew at its next direct scan, which reads all its distances as before.
void PartialSortedJoiner::startGrouping() {
    grouping = true;
    groupRows.assign(nearGroups, {});
    nearest.assign(static_cast<size_t>(n) * nearGroups, INFINITY);
    nearestKnown.assign(n, 0);
    chooseGroups();
}

void PartialSortedJoiner::chooseGroups() {
    std::vector<float> sums;
    sums.reserve(liveRows.size());
    for (const int32_t x : liveRows)
        sums.push_back(scaledSum[x]);
    rankGroups.fit(std::move(sums));
    groupOfRow.assign(n, -1);
    for (auto& rows : groupRows)
        rows.clear();
    groupBound.fill(-INFINITY);
    for (const int32_t x : liveRows) {
        const int32_t g = rankGroups.of(scaledSum[x]);
        groupOfRow[x] = g;
        groupRows[g].push_back(x);
        groupBound[g] = std::max(groupBound[g], scaledSum[x]);
    }
    std::fill(nearestKnown.begin(), nearestKnown.end(), 0);
    // Each cut costs up to one full direct scan per row; spaced like this they add up to a few.
    regroupAt = remaining - remaining / 4;
    directWork.store(0, std::memory_order_relaxed);
}

// After a join: joinRowB leaves its group, joinRowA moves to the group of its new node, and the
// groups are cut anew when the grouped direct scans since the last cut read more than a full scan.
void PartialSortedJoiner::keepGroups() {
    if (!grouping) {
        slowSearches = searchWork > slowWorkLimit * remaining ? slowSearches + 1 : 0;
        if (slowSearches >= slowSearchLimit && remaining > 2) startGrouping();
        return;
    }
    moveToGroup(groupOfRow, groupRows, joinRowB, -1);
    moveToGroup(groupOfRow, groupRows, joinRowA, newGroup);
    groupBound[newGroup] = std::max(groupBound[newGroup], scaledSum[joinRowA]);
    if (remaining <= regroupAt && remaining > 2 &&
        directWork.load(std::memory_order_relaxed) > static_cast<int64_t>(remaining) * remaining / 2)
        chooseGroups();
}

// Cuts a full row in scratch down to its sortedColumns smallest entries (equal distances in
// scratch order), stored as the sorted row of `row` with its first ones in order. Returns the
// number kept.
int32_t PartialSortedJoiner::keepSmallest(SortedEntry* scratch, int32_t count, int32_t row,
                                          SortedEntry* buffer) {
    SortedEntry* entries = sortedRow[row].get();
    if (count <= sortedColumns) {
        // Nothing is cut: the row is sorted lazily, as far as scans read it.
        std::memcpy(entries, scratch, static_cast<size_t>(count) * sizeof(SortedEntry));
        sortedPrefix[row] = sortSmallest(entries, 0, count, firstPrefix, buffer);
    } else {
        selectSmallestInOrder(scratch, count, sortedColumns, buffer);
        std::memcpy(entries, scratch, static_cast<size_t>(sortedColumns) * sizeof(SortedEntry));
        sortedPrefix[row] = sortedColumns;
    }
    const int32_t kept = std::min(sortedColumns, count);
    sortedLength[row] = kept;
    leadingDead[row] = 0;
    refreshHeadCache(row);
    return kept;
}

void PartialSortedJoiner::sortInitialRows() {
    sortedRow.resize(n);
    for (int32_t x = 0; x < n; ++x)
        sortedRow[x] = std::make_unique_for_overwrite<SortedEntry[]>(rowCapacity);
    scratchRow = std::make_unique_for_overwrite<SortedEntry[]>(n);
    sortBuffer = std::make_unique_for_overwrite<SortedEntry[]>(n);
    // Each row is cut by the same deterministic code whichever thread takes it, so the result
    // does not depend on the number of threads.
    std::vector<std::unique_ptr<SortedEntry[]>> scratches(threadCount);
    std::vector<std::unique_ptr<SortedEntry[]>> buffers(threadCount);
    for (int32_t t = 0; t < threadCount; ++t) {
        scratches[t] = std::make_unique_for_overwrite<SortedEntry[]>(n);
        buffers[t] = std::make_unique_for_overwrite<SortedEntry[]>(n);
    }
    forEachRow(n, threadCount, [this, &scratches, &buffers](int32_t x, int32_t worker) {
        if (nodeOfRow[x] == -1) return;
        SortedEntry* scratch = scratches[worker].get();
        const float* row = d[x];
        int32_t count = 0;
        for (int32_t c = 0; c < x; ++c)
            if (nodeOfRow[c] != -1) scratch[count++] = SortedEntry{c, row[c]};
        keepSmallest(scratch, count, x, buffers[worker].get());
    });
}

template <bool Profiled> void PartialSortedJoiner::search(SortedSearchProfile* profile) {
    if constexpr (Profiled) {
        if (profile->checkSearch) {
            // The same search with every direct scan reading all the row's distances: the pair,
            // its value and the start rows must come out the same.
            const SearchState before = searchState();
            const std::vector<char> pending = compactPending;
            fullDirect = true;
            searchOnce<false>(nullptr);
            fullDirect = false;
            const SearchState expected = searchState();
            bestRow = before.row;
            bestColumn = before.column;
            scanStart = before.start;
            previousScanStart = before.previousStart;
            compactPending = pending;
            searchOnce<true>(profile);
            profile->searchFaults += !(searchState() == expected);
            return;
        }
    }
    searchOnce<Profiled>(profile);
}

template <bool Profiled> void PartialSortedJoiner::searchOnce(SortedSearchProfile* profile) {
    bestValue = static_cast<double>(FLT_MAX);
    searchWork = 0;
    OwnBest own{*this};
    searchLiveRows(
        [this](int32_t x, auto& best, SortedSearchProfile* counts) {
            if (compactPending[x]) {
                compactingScan<Profiled>(x, best, counts);
                compactPending[x] = 0;
            } else if (plainScan<Profiled>(x, best, counts) > compactThreshold) {
                compactPending[x] = 1;
            }
        },
        own,
        [this](const SearchRecord& record) {
            takeBest(record.row, record.column, record.value, record.distance);
        },
        profile, ParallelSearch::NoLookAhead{}, ParallelSearch::NoSideTask{},
        [this](std::vector<DeferredScan>& scans) { resolveDeferredScans(scans); });
    searchWork += parallelSearch.parallelWork();
}

void PartialSortedJoiner::takeBest(int32_t row, int32_t column, double value, float distance) {
    moveBest(row, column);
    bestValue = value;
    bestDistance = distance;
}

template <bool Profiled, class Best>
int32_t PartialSortedJoiner::plainScan(int32_t x, Best& best, SortedSearchProfile* profile) {
    const float ux = scaledSum[x];
    // rowBound[x] is at least the scaledSum of every live node in this row, so once an entry
    // fails against it, every later (larger) entry fails too.
    const float bound = rowBound[x] + ux;
    if (multiplicity[x] > 1 && best.best() > static_cast<double>(ux * -2.0f))
        best.candidate(x, duplicates[x].back(), ux * -2.0f, 0.0f);
    if (passedByGroups(x, ux, bound, best.best())) return leadingDead[x];
    const int32_t length = sortedLength[x];
    // Entries before leadingDead[x] are known dead (a node never comes back), so the scan counts
    // them without reading them; most scans end within the next few, which headCache holds.
    const int32_t skip = leadingDead[x];
    int32_t dead = skip;
    int32_t i = skip;
    bool anyRead = false;
    bool lastTaken = false;
    float lastStop = 0.0f;
    const SortedEntry* head = &headCache[static_cast<size_t>(x) * cachedEntries];
    const int32_t cached = std::min<int32_t>(cachedEntries, length - skip);
    for (int32_t c = 0; c < cached; ++c, ++i) {
        const SortedEntry entry = head[c];
        const int32_t y = rowOfNode[entry.id];
        if (y == -1) break; // the row loop below counts it and looks further
        // The difference in single precision, the comparison in double.
        const float stop = entry.distance - bound;
        if (static_cast<double>(stop) >= best.best()) {
            // Not counted as work: a few entries per row never make a search slow.
            if constexpr (Profiled) {
                ++profile->rowScans;
                profile->entriesVisited += i + 1;
                profile->deadEntriesVisited += dead;
                ++profile->rowsStoppedEarly;
                ++profile->rowsStoppedInCache;
            }
            return dead;
        }
        const float q = (entry.distance - scaledSum[representative[y]]) - ux;
        anyRead = true;
        lastStop = stop;
        lastTaken = static_cast<double>(q) < best.best();
        if (lastTaken) best.take(x, y, q, stop, entry.distance);
    }
    const SortedEntry* entries = sortedRow[x].get();
    int32_t firstLive = i > skip ? skip : -1;
    bool stopped = false;
    for (; i < length; ++i) {
        if (i == sortedPrefix[x]) extendPrefix(x, best.buffer());
        const int32_t y = rowOfNode[entries[i].id];
        if (y == -1) {
            ++dead;
            continue;
        }
        if (firstLive < 0) firstLive = i;
        const float v = entries[i].distance;
        const float stop = v - bound;
        if (static_cast<double>(stop) >= best.best()) {
            stopped = true;
            break;
        }
        const float q = (v - scaledSum[representative[y]]) - ux;
        anyRead = true;
        lastStop = stop;
        lastTaken = static_cast<double>(q) < best.best();
        if (lastTaken) best.take(x, y, q, stop, v);
    }
    best.addWork(stopped ? i + 1 : i);
    if (firstLive < 0) firstLive = length;
    if (firstLive != skip) {
        leadingDead[x] = firstLive;
        refreshHeadCache(x, best.buffer());
    }
    if constexpr (Profiled) {
        ++profile->rowScans;
        profile->entriesVisited += stopped ? i + 1 : i;
        profile->deadEntriesVisited += dead;
        if (stopped) ++profile->rowsStoppedEarly;
    }
    // The kept entries ran out before the bound could stop the scan: the row's other pairs are
    // not kept anywhere, so look at its distances directly.
    if (!stopped) {
        best.endOfEntries(x, anyRead, lastTaken, lastStop);
        directScan(x, ux, best, profile);
    }
    return dead;
}

template <bool Profiled, class Best>
void PartialSortedJoiner::compactingScan(int32_t x, Best& best, SortedSearchProfile* profile) {
    const float ux = scaledSum[x];
    const float bound = rowBound[x] + ux;
    if (multiplicity[x] > 1 && best.best() > static_cast<double>(ux * -2.0f))
        best.candidate(x, duplicates[x].back(), ux * -2.0f, 0.0f);
    if (passedByGroups(x, ux, bound, best.best())) return; // compacted at its next scan
    SortedEntry* entries = sortedRow[x].get();
    const int32_t length = sortedLength[x];
    int32_t written = 0;
    int32_t i = 0;
    bool stopped = false;
    bool anyRead = false;
    bool lastTaken = false;
    float lastStop = 0.0f;
    for (; i < length; ++i) {
        if (i == sortedPrefix[x]) extendPrefix(x, best.buffer());
        const SortedEntry entry = entries[i];
        const int32_t y = rowOfNode[entry.id];
        if (y == -1) continue;
        const float stop = entry.distance - bound;
        if (static_cast<double>(stop) >= best.best()) {
            stopped = true;
            break;
        }
        const float q = (entry.distance - scaledSum[representative[y]]) - ux;
        anyRead = true;
        lastStop = stop;
        lastTaken = static_cast<double>(q) < best.best();
        if (lastTaken) best.take(x, y, q, stop, entry.distance);
        entries[written++] = entry;
    }
    best.addWork(stopped ? i + 1 : i);
    if constexpr (Profiled) {
        ++profile->rowScans;
        ++profile->compactingScans;
        profile->entriesVisited += stopped ? i + 1 : i;
        if (stopped) ++profile->rowsStoppedEarly;
    }
    compactRest(x, written, i, best.buffer());
    if (!stopped) {
        best.endOfEntries(x, anyRead, lastTaken, lastStop);
        directScan(x, ux, best, profile);
    }
}

template <class Best>
void PartialSortedJoiner::directScan(int32_t x, float ux, Best& best, SortedSearchProfile* profile) {
    if (profile != nullptr) ++profile->directScans;
    if (!grouping || fullDirect || !nearestKnown[x]) {
        const bool learn = grouping && !fullDirect;
        if (profile != nullptr) profile->directReads += static_cast<int64_t>(liveRows.size()) - 1;
        best.addWork(static_cast<int64_t>(liveRows.size()) - 1);
        if constexpr (std::is_same_v<Best, RecordingBest>) {
            if (liveRows.size() >= deferredScanRows) {
                best.defer(x); // resolveDeferredScans learns the row's nearest values
                return;
            }
        }
        fullDirectScan(x, ux, best, learn);
        if (learn) nearestKnown[x] = 1;
        return;
    }
    // The row's pair is the one of smallest value below the best, the first in row order among
    // equal ones: what the scan of every live row in ascending order takes last. A group's rows
    // give at least (nearest - groupBound) - ux, as each step rounds in order.
    const double limit = best.best();
    const float* rowX = d[x];
    int32_t column = -1;
    float value = 0.0f;
    float distance = 0.0f;
    int64_t read = 0;
    for (int32_t g = 0; g < nearGroups; ++g) {
        const float least = (nearest[static_cast<size_t>(g) * n + x] - groupBound[g]) - ux;
        if (!(static_cast<double>(least) < limit)) continue;
        const std::vector<int32_t>& rows = groupRows[g];
        const size_t count = rows.size();
        read += static_cast<int64_t>(count);
        for (size_t i = 0; i < count; ++i) {
            if (i + prefetchRows < count && rows[i + prefetchRows] > x)
                __builtin_prefetch(d[rows[i + prefetchRows]] + x, 0, 0);
            const int32_t c = rows[i];
            if (c == x) continue;
            const float v = c < x ? rowX[c] : d[c][x];
            const float q = (v - scaledSum[c]) - ux;
            if (column < 0 ? static_cast<double>(q) < limit : q < value || (q == value && c < column)) {
                column = c;
                value = q;
                distance = v;
            }
        }
    }
    directWork.fetch_add(read, std::memory_order_relaxed);
    best.addWork(read);
    if (profile != nullptr) profile->directReads += read;
    if (column >= 0) best.candidate(x, column, value, distance);
}

bool PartialSortedJoiner::passedByGroups(int32_t x, float ux, float bound, double best) const {
    if (!grouping || fullDirect || !nearestKnown[x]) return false;
    if (sortedLength[x] > leadingDead[x]) {
        const SortedEntry& head = headCache[static_cast<size_t>(x) * cachedEntries];
        if (rowOfNode[head.id] != -1 && static_cast<double>(head.distance - bound) >= best) return false;
    }
    // A kept entry of a hidden row gives the value of its representative, a live row.
    for (int32_t g = 0; g < nearGroups; ++g)
        if (static_cast<double>((nearest[static_cast<size_t>(g) * n + x] - groupBound[g]) - ux) < best)
            return false;
    return true;
}

// Every live row in ascending order; d(x, c) is in row x left of the diagonal, and in column x of
// row c right of it. With learnNearest the row's nearest distance per group is set on the way.
template <class Best>
void PartialSortedJoiner::fullDirectScan(int32_t x, float ux, Best& best, bool learnNearest) {
    std::array<float, nearGroups> least;
    least.fill(INFINITY);
    const DirectPair pair =
        scanDistances(x, ux, 0, liveRows.size(), best.best(), learnNearest ? &least : nullptr);
    if (learnNearest)
        for (int32_t g = 0; g < nearGroups; ++g)
            nearest[static_cast<size_t>(g) * n + x] = least[g];
    if (pair.column >= 0) best.candidate(x, pair.column, pair.value, pair.distance);
}

// The live rows in slots [begin, end) in ascending order; d(x, c) is in row x left of the
// diagonal, and in column x of row c right of it. The pair is the least value below limit, the
// first among equal ones: what taking every value below the best in turn ends with. With least,
// the row's nearest distance per group is lowered on the way.
PartialSortedJoiner::DirectPair
PartialSortedJoiner::scanDistances(int32_t x, float ux, size_t begin, size_t end, double limit,
                                   std::array<float, nearGroups>* least) const {
    DirectPair pair;
    const float* rowX = d[x];
    for (size_t slot = begin; slot < end; ++slot) {
        if (slot + prefetchRows < end && liveRows[slot + prefetchRows] > x)
            __builtin_prefetch(d[liveRows[slot + prefetchRows]] + x, 0, 0);
        const int32_t c = liveRows[slot];
        if (c == x) continue;
        const float v = c < x ? rowX[c] : d[c][x];
        const float q = (v - scaledSum[c]) - ux;
        if (pair.column < 0 ? static_cast<double>(q) < limit : q < pair.value) pair = DirectPair{c, q, v};
        if (least != nullptr) (*least)[groupOfRow[c]] = std::min((*least)[groupOfRow[c]], v);
    }
    return pair;
}

void PartialSortedJoiner::resolveDeferredScans(std::vector<DeferredScan>& scans) {
    // Each scan in slices of the live rows, side by side: they read columns of the triangle,
    // a cache line for each distance, and one member alone would hold the whole search up.
    const int32_t parts = team->size();
    const size_t count = liveRows.size();
    const bool learn = grouping && !fullDirect;
    directParts.resize(scans.size() * static_cast<size_t>(parts));
    team->run(static_cast<int32_t>(directParts.size()), [&](int32_t chunk, int32_t) {
        const DeferredScan& scan = scans[static_cast<size_t>(chunk / parts)];
        const auto part = static_cast<size_t>(chunk % parts);
        DirectPart& out = directParts[static_cast<size_t>(chunk)];
        if (learn) out.least.fill(INFINITY);
        out.pair = scanDistances(scan.row, scaledSum[scan.row], count * part / parts,
                                 count * (part + 1) / parts, scan.limit, learn ? &out.least : nullptr);
    });
    for (size_t k = 0; k < scans.size(); ++k) {
        DeferredScan& scan = scans[k];
        const DirectPart* pieces = &directParts[k * static_cast<size_t>(parts)];
        DirectPair pair;
        for (int32_t part = 0; part < parts; ++part)
            if (pieces[part].pair.column >= 0 && (pair.column < 0 || pieces[part].pair.value < pair.value))
                pair = pieces[part].pair;
        if (learn) {
            for (int32_t g = 0; g < nearGroups; ++g) {
                float least = INFINITY;
                for (int32_t part = 0; part < parts; ++part)
                    least = std::min(least, pieces[part].least[g]);
                nearest[static_cast<size_t>(g) * n + scan.row] = least;
            }
            nearestKnown[scan.row] = 1;
        }
        scan.column = pair.column;
        scan.value = pair.value;
        scan.distance = pair.distance;
    }
}

void PartialSortedJoiner::join() {
    const int32_t ra = representative[bestRow];
    const int32_t rb = representative[bestColumn];
    // The pair's distance comes from the search, not from the matrix.
    const double distance = bestDistance;
    const float divisor = static_cast<float>(remaining - 2);
    const double ua = rowSum[ra] / divisor;
    const double ub = rowSum[rb] / divisor;
    double lengthA = (ua - ub) * 0.5 + distance * 0.5;
    double lengthB = (ub - ua) * 0.5 + distance * 0.5;
    if (noNegativeLength) clampNegativeLengths(lengthA, lengthB);

    pickJoinRows(ra, rb);
    tree->recordJoin(nodeOfRow[joinRowA], nodeOfRow[joinRowB], lengthA, lengthB);
    progress.reportProgress(static_cast<double>(n - remaining) / n);
}

void PartialSortedJoiner::update() {
    beginJoinSteps();
    const int32_t ra = representative[bestRow];
    const int32_t rb = representative[bestColumn];
    const float dAB = bestDistance;
    const float divisor = static_cast<float>(remaining - 2);
    const int32_t skipA = liveSlotOf(joinRowA);
    const int32_t skipB = liveSlotOf(joinRowB);
    SortedEntry* scratch = scratchRow.get();
    // The new node's group from its row sum as the distances would add up exactly: only how well
    // the groups prune depends on it, since a group's bound comes from its rows' own sums.
    float* nearestOfNew = nullptr;
    if (grouping) {
        const double others = static_cast<double>(remaining) - 1.0;
        newGroup = rankGroups.of(static_cast<float>(((static_cast<double>(rowSum[ra]) - dAB) +
                                                     (static_cast<double>(rowSum[rb]) - dAB) - others * dAB) *
                                                    0.5 / divisor));
        nearestOfNew = &nearest[static_cast<size_t>(newGroup) * n];
        newRowNearest.resize(static_cast<size_t>(joinInParallel() ? team->size() : 1));
        for (auto& least : newRowNearest)
            least.fill(INFINITY);
    }

    // One sweep over the live rows in row order. Right of the diagonal the distances of ra, rb
    // and joinRowA are columns, so each row below them costs a cache miss or two: in row order
    // those rows are met once each, front to back, and asked for ahead; the new distance goes
    // into its cell (mostly the line just read) and into the new node's full row. Each row is
    // independent of the others here; what depends on node order waits for rebuildSortedRow.
    auto sweep = [&](auto grouped, int32_t begin, int32_t end, int32_t member) {
        constexpr bool Grouped = decltype(grouped)::value;
        std::array<float, nearGroups>* least =
            Grouped ? &newRowNearest[static_cast<size_t>(member)] : nullptr;
        float* rowA = d[joinRowA];
        const float* rowRa = d[ra];
        const float* rowRb = d[rb];
        for (int32_t slot = begin; slot < end; ++slot) {
            if (slot + static_cast<int32_t>(prefetchRows) < end) {
                const int32_t ahead = liveRows[slot + prefetchRows];
                if (ahead > ra) __builtin_prefetch(d[ahead] + ra, 0, 0);
                if (ahead > rb) __builtin_prefetch(d[ahead] + rb, 0, 0);
                if (ahead > joinRowA && joinRowA != ra) __builtin_prefetch(d[ahead] + joinRowA, 1, 0);
            }
            const int32_t k = liveRows[slot];
            if (k == joinRowA || k == joinRowB) continue;
            const float dak = k < ra ? rowRa[k] : d[k][ra];
            const float dbk = k < rb ? rowRb[k] : d[k][rb];
            // Halved in single precision here, unlike the full-matrix joiner.
            float e = ((dbk + dak) - dAB) * 0.5f;
            if (noNegativeLength && e < 0) e = 0;
            rowSum[k] = ((e - dak) - dbk) + rowSum[k];
            scaledSum[k] = rowSum[k] / divisor;
            newDistance[k] = e;
            if (k < joinRowA)
                rowA[k] = e;
            else
                d[k][joinRowA] = e;
            scratch[slotInNewRow(slot, skipA, skipB)] = SortedEntry{nodeOfRow[k], e};
            if constexpr (Grouped) {
                nearestOfNew[k] = std::min(nearestOfNew[k], e);
                (*least)[groupOfRow[k]] = std::min((*least)[groupOfRow[k]], e);
            }
        }
    };
    if (grouping)
        overLiveRows(
            [&](int32_t begin, int32_t end, int32_t member) { sweep(std::true_type{}, begin, end, member); });
    else
        overLiveRows([&](int32_t begin, int32_t end, int32_t member) {
            sweep(std::false_type{}, begin, end, member);
        });
    newRowLength = static_cast<int32_t>(liveRows.size()) - (skipA >= 0) - (skipB >= 0);
    if (!grouping) return;
    for (int32_t g = 0; g < nearGroups; ++g) {
        float value = INFINITY;
        for (const auto& least : newRowNearest)
            value = std::min(value, least[g]);
        nearest[static_cast<size_t>(g) * n + joinRowA] = value;
    }
    nearestKnown[joinRowA] = 1;
}

void PartialSortedJoiner::rebuildSortedRow() {
    const float divisor = static_cast<float>(remaining - 2);
    float sum = 0.0f;
    size_t kept = 0;
    groupBound.fill(-INFINITY);
    auto takeGroupBound = [this](int32_t k) {
        float& bound = groupBound[groupOfRow[k]];
        bound = std::max(bound, scaledSum[k]);
    };
    if (joinInParallel() && team->size() > 2) {
        // The sum, the bounds and the cut of the new node's row down to its kept part, side by
        // side. The sum and the bounds read what the update's members wrote, a line of theirs for
        // almost every node: in one pass they took longer than the cut (1.1 s against 0.7 s of a
        // 16,000-taxon tree, -k 5, on 15 threads).
        const int32_t placeA = livePlaceOf(joinRowA);
        const int32_t placeB = livePlaceOf(joinRowB);
        team->run(3, [&](int32_t task, int32_t) {
            if (task == 0)
                sum = weightedSumInNodeOrder([this](int32_t k) { return newDistance[k]; });
            else if (task == 1 && grouping)
                rowBoundsInNodeOrder(takeGroupBound);
            else if (task == 1)
                rowBoundsInNodeOrder([](int32_t) {});
            else
                keepSmallest(scratchRow.get(), newRowLength, joinRowA, sortBuffer.get());
        });
        kept = dropPlaces(placeA, placeB);
    } else {
        // The sums and bounds in one pass in node order, beside the cut on two members: split in
        // two there, the new rows took 0.28 s instead of 0.23 s at 8,000 taxa, -k 5.
        sideBySide(2, [&](int32_t task) {
            if (task == 0 && grouping)
                sum = sumInNodeOrder([this](int32_t k) { return newDistance[k]; }, kept, takeGroupBound);
            else if (task == 0)
                sum = sumInNodeOrder([this](int32_t k) { return newDistance[k]; }, kept);
            else
                keepSmallest(scratchRow.get(), newRowLength, joinRowA, sortBuffer.get());
        });
    }
    cell(joinRowA, joinRowA) = 0.0f;
    cell(joinRowA, joinRowB) = 0.0f;
    retireJoinedRows(sum, divisor, kept);
    keepGroups();
    endJoinSteps();
    // A second report for the same join, once its row is in place.
    progress.reportProgress(static_cast<double>(n - remaining) / n);
}

void PartialSortedJoiner::finish() {
    const int32_t first = liveRows.front();
    int32_t second;
    if (multiplicity[first] == 2) {
        // The hidden copy comes back holding its own leaf.
        second = duplicates[first].back();
        nodeOfRow[second] = second;
    } else {
        second = liveRows[1];
    }
    tree->setRoot(nodeOfRow[first], nodeOfRow[second], static_cast<double>(cell(first, second)));
    progress.reportProgress(1.0);
    progress.closeInterval();
}

int64_t PartialSortedJoiner::countRowFaults() {
    int64_t faults = 0;
    for (const int32_t x : liveRows) {
        faults += sortedRowFaults(x, rowCapacity);
        const SortedEntry* entries = sortedRow[x].get();
        const int32_t length = sortedLength[x];
        // Every kept live entry is a node older than the row's own, at the distance its cell holds.
        for (int32_t i = 0; i < length; ++i) {
            const int32_t y = rowOfNode[entries[i].id];
            if (y == -1) continue;
            faults += entries[i].id >= nodeOfRow[x] || orderKey(entries[i].distance) != orderKey(cell(x, y));
        }
    }
    return faults;
}
