#include "nj/SortedMatrixJoiner.hpp"

#include <algorithm>
#include <cfloat>
#include <cstring>

#include "app/RunSettings.hpp"
#include "nj/DistanceSort.hpp"
#include "nj/JoinSupport.hpp"

namespace {

// Below this many rows the start runs on the calling thread: threads would cost more than they save.
constexpr int32_t parallelMinimum = 1024;
// A plain scan that meets more dead entries than this compacts the row in its next scan.
constexpr int32_t compactThreshold = 30;
// Sorted entries per row kept beside the live-row arrays for the search (see plainScan).
constexpr int32_t cachedEntries = 4;
// Sorted rows are sorted lazily: a new row sorts about its firstPrefix smallest entries, and a scan
// that reaches the end of the sorted part sorts at least minimumExtension (or as many again) more.
constexpr int32_t firstPrefix = 16;
constexpr int32_t minimumExtension = 64;
// The first sort must cover the cached entries: the parallel start cannot extend a row.
static_assert(firstPrefix >= cachedEntries);
// How many live rows ahead the mirrored writes ask for the cache line they will write.
constexpr size_t prefetchRows = 16;

} // namespace

SortedMatrixJoiner::SortedMatrixJoiner(std::unique_ptr<PhylipMatrixReader> matrix, int32_t n,
                                       ProgressMeter& progress)
    : matrix(std::move(matrix)), n(n), progress(progress), noNegativeLength(settings.noNegativeLength) {}

std::unique_ptr<JoinTree> SortedMatrixJoiner::computeTree() {
    return build<false>(nullptr);
}

std::unique_ptr<JoinTree> SortedMatrixJoiner::computeTreeProfiled(SortedSearchProfile& profile) {
    return build<true>(&profile);
}

template <bool Profiled> std::unique_ptr<JoinTree> SortedMatrixJoiner::build(SortedSearchProfile* profile) {
    double mark = 0.0;
    if constexpr (Profiled) mark = joinSecondsNow();
    start();
    hideIdenticalRows();
    if constexpr (Profiled) {
        double now = joinSecondsNow();
        profile->startSeconds += now - mark;
        mark = now;
    }
    sortInitialRows();
    if constexpr (Profiled) profile->initialSortSeconds += joinSecondsNow() - mark;

    while (remaining > 2) {
        if constexpr (Profiled) mark = joinSecondsNow();
        search<Profiled>(profile);
        join();
        --remaining;
        if constexpr (Profiled) {
            double now = joinSecondsNow();
            profile->searchSeconds += now - mark;
            mark = now;
        }
        update();
        if constexpr (Profiled) {
            double now = joinSecondsNow();
            profile->updateSeconds += now - mark;
            mark = now;
        }
        rebuildSortedRow();
        if constexpr (Profiled) {
            profile->rowSortSeconds += joinSecondsNow() - mark;
            ++profile->joins;
            if (profile->checkRows) profile->rowFaults += countRowFaults();
        }
    }
    finish();
    return std::move(tree);
}

void SortedMatrixJoiner::start() {
    tree = std::make_unique<JoinTree>(n, matrix->names.get());
    d.resize(n);
    for (int32_t x = 0; x < n; ++x)
        d[x] = matrix->rows[x].get();
    remaining = n;
    nextNodeId = n;
    scanStart = previousScanStart = 0;
    bestRow = bestColumn = 0;
    maxScaledSum = FLT_MIN;

    rowSum.assign(n, 0.0f);
    scaledSum.assign(n, 0.0f);
    rowBound.assign(n, 0.0f);
    sortedLength.assign(n, 0);
    headCache.assign(static_cast<size_t>(n) * cachedEntries, SortedEntry{0, 0.0f});
    leadingDead.assign(n, 0);
    sortedPrefix.assign(n, 0);
    rowOfNode.assign(2 * static_cast<size_t>(n), -1);
    nodeOfRow.resize(n);
    representative.resize(n);
    multiplicity.assign(n, 1);
    duplicates.assign(n, {});
    compactPending.assign(n, 0);
    threadCount = startThreadCount(settings.coresUsed, n, parallelMinimum);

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
    const float divisor = static_cast<float>(n - 2);
    for (int32_t x = 0; x < n; ++x) {
        nodeOfRow[x] = x;
        rowOfNode[x] = x;
        representative[x] = x;
        scaledSum[x] = rowSum[x] / divisor;
        rowBound[x] = maxScaledSum;
        if (scaledSum[x] > maxScaledSum) maxScaledSum = scaledSum[x];
    }
}

void SortedMatrixJoiner::hideIdenticalRows() {
    // A group of identical rows ends up under its highest row; the rest leave the search and
    // come back one at a time, each as a leaf of the join that consumes it.
    for (int32_t x = n - 1; x >= 0; --x) {
        if (nodeOfRow[x] == -1 || !zeroBelowDiagonal[x]) continue;
        const float* rowX = d[x];
        for (int32_t c = 0; c < x; ++c) {
            // An already hidden row cannot join a second group (possible only with a non-zero diagonal).
            if (rowX[c] != 0.0f || nodeOfRow[c] == -1) continue;
            const float* rowC = d[c];
            int32_t k = 0;
            while (k < n && rowX[k] == rowC[k])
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

void SortedMatrixJoiner::sortInitialRows() {
    sortedRow.resize(n);
    sortBuffer = std::make_unique_for_overwrite<SortedEntry[]>(n);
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
}

template <bool Profiled> void SortedMatrixJoiner::search(SortedSearchProfile* profile) {
    bestValue = FLT_MAX;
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
            compactingScan<Profiled>(x, profile);
            compactPending[x] = 0;
        } else if (plainScan<Profiled>(x, profile) > compactThreshold) {
            compactPending[x] = 1;
        }
    }
}

void SortedMatrixJoiner::takeBest(int32_t row, int32_t column, float value) {
    // The search after this one starts where the best pair was before this row took over.
    if (row != bestRow) {
        previousScanStart = scanStart;
        scanStart = bestRow;
    }
    bestRow = row;
    bestColumn = column;
    bestValue = value;
}

template <bool Profiled> int32_t SortedMatrixJoiner::plainScan(int32_t x, SortedSearchProfile* profile) {
    const float ux = scaledSum[x];
    // rowBound[x] is at least the scaledSum of every live node in this row, so once an entry
    // fails against it, every later (larger) entry fails too.
    const float bound = rowBound[x] + ux;
    if (multiplicity[x] > 1 && bestValue > ux * -2.0f) takeBest(x, duplicates[x].back(), ux * -2.0f);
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
        const int32_t y = rowOfNode[entry.id];
        if (y == -1) break; // the row loop below counts it and looks further
        if (entry.distance - bound >= bestValue) {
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
        if (q < bestValue) takeBest(x, y, q);
    }
    const SortedEntry* entries = sortedRow[x].get();
    int32_t firstLive = i > skip ? skip : -1;
    for (; i < length; ++i) {
        if (i == sortedPrefix[x]) extendPrefix(x);
        const int32_t y = rowOfNode[entries[i].id];
        if (y == -1) {
            ++dead;
            continue;
        }
        if (firstLive < 0) firstLive = i;
        const float v = entries[i].distance;
        if (v - bound >= bestValue) break;
        const float q = (v - scaledSum[representative[y]]) - ux;
        if (q < bestValue) takeBest(x, y, q);
    }
    if (firstLive < 0) firstLive = length;
    if (firstLive != skip) {
        leadingDead[x] = firstLive;
        refreshHeadCache(x);
    }
    if constexpr (Profiled) {
        ++profile->rowScans;
        profile->entriesVisited += i < length ? i + 1 : i;
        profile->deadEntriesVisited += dead;
        if (i < length) ++profile->rowsStoppedEarly;
    }
    return dead;
}

void SortedMatrixJoiner::extendPrefix(int32_t x) {
    const int32_t prefix = sortedPrefix[x];
    sortedPrefix[x] = sortSmallest(sortedRow[x].get(), prefix, sortedLength[x],
                                   std::max(minimumExtension, prefix), sortBuffer.get());
}

void SortedMatrixJoiner::refreshHeadCache(int32_t x) {
    const SortedEntry* entries = sortedRow[x].get();
    SortedEntry* head = &headCache[static_cast<size_t>(x) * cachedEntries];
    const int32_t available = std::min<int32_t>(cachedEntries, sortedLength[x] - leadingDead[x]);
    // The cache holds sorted entries only.
    if (leadingDead[x] + available > sortedPrefix[x]) extendPrefix(x);
    for (int32_t c = 0; c < available; ++c)
        head[c] = entries[leadingDead[x] + c];
}

template <bool Profiled> void SortedMatrixJoiner::compactingScan(int32_t x, SortedSearchProfile* profile) {
    const float ux = scaledSum[x];
    const float bound = rowBound[x] + ux;
    if (multiplicity[x] > 1 && bestValue > ux * -2.0f) takeBest(x, duplicates[x].back(), ux * -2.0f);
    SortedEntry* entries = sortedRow[x].get();
    const int32_t length = sortedLength[x];
    int32_t written = 0;
    int32_t i = 0;
    for (; i < length; ++i) {
        if (i == sortedPrefix[x]) extendPrefix(x);
        const SortedEntry entry = entries[i];
        const int32_t y = rowOfNode[entry.id];
        if (y == -1) continue;
        if (entry.distance - bound >= bestValue) break;
        const float q = (entry.distance - scaledSum[representative[y]]) - ux;
        if (q < bestValue) takeBest(x, y, q);
        entries[written++] = entry;
    }
    if constexpr (Profiled) {
        ++profile->rowScans;
        ++profile->compactingScans;
        profile->entriesVisited += i < length ? i + 1 : i;
        if (i < length) ++profile->rowsStoppedEarly;
    }
    // The live rest keeps its order: the sorted part stays sorted and ahead of the unsorted tail.
    const int32_t prefix = sortedPrefix[x];
    int32_t writtenPrefix = written;
    for (; i < length; ++i) {
        if (rowOfNode[entries[i].id] != -1) entries[written++] = entries[i];
        if (i == prefix - 1) writtenPrefix = written;
    }
    sortedLength[x] = written;
    sortedPrefix[x] = prefix >= length ? written : writtenPrefix;
    leadingDead[x] = 0;
    refreshHeadCache(x);
}

void SortedMatrixJoiner::join() {
    const int32_t ra = representative[bestRow];
    const int32_t rb = representative[bestColumn];
    const double distance = d[ra][rb];
    const double ua = scaledSum[ra];
    const double ub = scaledSum[rb];
    double lengthA = (ua - ub) * 0.5 + distance * 0.5;
    double lengthB = (ub - ua) * 0.5 + distance * 0.5;
    if (noNegativeLength) clampNegativeLengths(lengthA, lengthB);

    // A row with hidden copies gives one of them to the join and stays live itself.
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
    tree->recordJoin(nodeOfRow[joinRowA], nodeOfRow[joinRowB], lengthA, lengthB);
    progress.reportProgress(static_cast<double>(n - remaining) / n);
}

void SortedMatrixJoiner::update() {
    const int32_t ra = representative[bestRow];
    const int32_t rb = representative[bestColumn];
    const float* rowA = d[ra];
    const float* rowB = d[rb];
    const float dAB = rowA[rb];
    float* target = d[joinRowA];
    const float divisor = static_cast<float>(remaining - 2);
    maxScaledSum = FLT_MIN;
    float sum = 0.0f;

    // Ascending node ids, so that rowBound of a row covers every node its sorted row can hold.
    // Nothing here reads column joinRowA, so its mirrored writes wait for rebuildSortedRow.
    size_t kept = 0;
    const size_t liveCount = liveNodes.size();
    for (size_t slot = 0; slot < liveCount; ++slot) {
        const int32_t id = liveNodes[slot];
        const int32_t k = rowOfNode[id];
        if (k == joinRowA || k == joinRowB) continue;
        const float dak = rowA[k];
        const float dbk = rowB[k];
        // Halved in double, then rounded once: this is the rounding the reference's trees carry.
        float e = static_cast<float>(static_cast<double>((dbk + dak) - dAB) * 0.5);
        if (noNegativeLength && e < 0) e = 0;
        sum = sum + static_cast<float>(multiplicity[k]) * e;
        rowSum[k] = ((e - dak) - dbk) + rowSum[k];
        scaledSum[k] = rowSum[k] / divisor;
        rowBound[k] = maxScaledSum;
        if (scaledSum[k] > maxScaledSum) maxScaledSum = scaledSum[k];
        target[k] = e;
        liveNodes[kept++] = id;
    }
    target[joinRowA] = 0.0f;
    target[joinRowB] = 0.0f;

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
    const auto dying = std::lower_bound(liveRows.begin(), liveRows.end(), joinRowB);
    if (dying != liveRows.end() && *dying == joinRowB) liveRows.erase(dying);
    const auto taking = std::lower_bound(liveRows.begin(), liveRows.end(), joinRowA);
    if (taking == liveRows.end() || *taking != joinRowA) liveRows.insert(taking, joinRowA);
    liveNodes.resize(kept);
    liveNodes.push_back(nextNodeId);
    ++nextNodeId;
}

void SortedMatrixJoiner::rebuildSortedRow() {
    const float* target = d[joinRowA];
    // The new node's row holds every live node; no other sorted row learns of it. The same pass
    // mirrors the new distances into column joinRowA of the other live rows: each of those
    // writes misses the cache, and in row order they are cheaper to walk and to prefetch.
    SortedEntry* entries = sortedRow[joinRowA].get();
    int32_t length = 0;
    const size_t liveCount = liveRows.size();
    for (size_t slot = 0; slot < liveCount; ++slot) {
        if (slot + prefetchRows < liveCount)
            __builtin_prefetch(d[liveRows[slot + prefetchRows]] + joinRowA, 1, 0);
        const int32_t c = liveRows[slot];
        if (c == joinRowA) continue;
        d[c][joinRowA] = target[c];
        entries[length++] = SortedEntry{nodeOfRow[c], target[c]};
    }
    sortedLength[joinRowA] = length;
    sortedPrefix[joinRowA] = sortSmallest(entries, 0, length, firstPrefix, sortBuffer.get());
    leadingDead[joinRowA] = 0;
    refreshHeadCache(joinRowA);
}

void SortedMatrixJoiner::finish() {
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
    tree->setRoot(nodeOfRow[first], nodeOfRow[second],
                  static_cast<float>(0.5 * static_cast<double>(d[first][second])));
    progress.reportProgress(1.0);
    progress.closeInterval();
}

int64_t SortedMatrixJoiner::countRowFaults() const {
    int64_t faults = 0;
    auto key = [](float value) {
        uint32_t bits;
        std::memcpy(&bits, &value, sizeof bits);
        return (bits & 0x80000000u) != 0 ? ~bits : (bits | 0x80000000u);
    };
    const size_t nodes = static_cast<size_t>(nextNodeId);
    std::vector<int32_t> pairCount(nodes * nodes, 0);
    for (const int32_t x : liveRows) {
        const SortedEntry* entries = sortedRow[x].get();
        const int32_t length = sortedLength[x];
        const int32_t prefix = sortedPrefix[x];
        if (prefix > length || leadingDead[x] > prefix) ++faults;
        for (int32_t i = 1; i < prefix; ++i)
            faults += key(entries[i].distance) < key(entries[i - 1].distance);
        for (int32_t i = prefix; i < length && prefix > 0; ++i)
            faults += key(entries[i].distance) < key(entries[prefix - 1].distance);
        for (int32_t i = 0; i < leadingDead[x]; ++i)
            faults += rowOfNode[entries[i].id] != -1;
        const int32_t cached = std::min<int32_t>(cachedEntries, length - leadingDead[x]);
        for (int32_t c = 0; c < cached; ++c) {
            const SortedEntry& head = headCache[static_cast<size_t>(x) * cachedEntries + c];
            const SortedEntry& entry = entries[leadingDead[x] + c];
            faults += head.id != entry.id || key(head.distance) != key(entry.distance);
        }
        for (int32_t i = 0; i < length; ++i) {
            const int32_t id = entries[i].id;
            if (rowOfNode[id] == -1) continue;
            if (id >= nodeOfRow[x]) ++faults; // a row only holds older nodes
            ++pairCount[static_cast<size_t>(std::min(id, nodeOfRow[x])) * nodes + std::max(id, nodeOfRow[x])];
        }
    }
    for (size_t a = 0; a < liveNodes.size(); ++a)
        for (size_t b = a + 1; b < liveNodes.size(); ++b)
            faults += pairCount[static_cast<size_t>(liveNodes[a]) * nodes + liveNodes[b]] != 1;
    return faults;
}
