#include "nj/SortedMatrixJoiner.hpp"

#include <algorithm>
#include <cfloat>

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
    runJoins<Profiled>(*this, profile);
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
    scanLiveRows([this, profile](int32_t x) { return plainScan<Profiled>(x, profile); },
                 [this, profile](int32_t x) { compactingScan<Profiled>(x, profile); });
}

void SortedMatrixJoiner::takeBest(int32_t row, int32_t column, float value) {
    moveBest(row, column);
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
    compactRest(x, written, i);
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

    pickJoinRows(ra, rb);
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
    const int32_t skipA = liveSlotOf(joinRowA);
    const int32_t skipB = liveSlotOf(joinRowB);
    SortedEntry* entries = sortedRow[joinRowA].get();

    // One sweep over the live rows in row order: rows A and B are read front to back, and the
    // new distances go into row joinRowA, into column joinRowA of every other row (a cache miss
    // each, asked for ahead) and into the new node's sorted row, which holds every live node.
    // Each row is independent of the others here; what depends on node order waits for
    // rebuildSortedRow.
    overLiveRows([&](int32_t begin, int32_t end, int32_t) {
        for (int32_t slot = begin; slot < end; ++slot) {
            if (slot + static_cast<int32_t>(prefetchRows) < end)
                __builtin_prefetch(d[liveRows[slot + prefetchRows]] + joinRowA, 1, 0);
            const int32_t k = liveRows[slot];
            if (k == joinRowA || k == joinRowB) continue;
            const float dak = rowA[k];
            const float dbk = rowB[k];
            // Halved in double, then rounded once: this is the rounding the reference's trees carry.
            float e = static_cast<float>(static_cast<double>((dbk + dak) - dAB) * 0.5);
            if (noNegativeLength && e < 0) e = 0;
            rowSum[k] = ((e - dak) - dbk) + rowSum[k];
            scaledSum[k] = rowSum[k] / divisor;
            target[k] = e;
            d[k][joinRowA] = e;
            entries[slotInNewRow(slot, skipA, skipB)] = SortedEntry{nodeOfRow[k], e};
        }
    });
    sortedLength[joinRowA] = static_cast<int32_t>(liveRows.size()) - (skipA >= 0) - (skipB >= 0);
}

void SortedMatrixJoiner::rebuildSortedRow() {
    const float* target = d[joinRowA];
    const float divisor = static_cast<float>(remaining - 2);
    float sum = 0.0f;
    size_t kept = 0;
    // The sums and bounds in node order, beside the sort of the new row: no sorted row other
    // than the new node's learns of it.
    sideBySide([&] { sum = sumInNodeOrder([target](int32_t k) { return target[k]; }, kept); },
               [&] {
                   SortedEntry* entries = sortedRow[joinRowA].get();
                   sortedPrefix[joinRowA] =
                       sortSmallest(entries, 0, sortedLength[joinRowA], firstPrefix, sortBuffer.get());
                   leadingDead[joinRowA] = 0;
                   refreshHeadCache(joinRowA);
               });
    d[joinRowA][joinRowA] = 0.0f;
    d[joinRowA][joinRowB] = 0.0f;
    retireJoinedRows(sum, divisor, kept);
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
    tree->setRoot(nodeOfRow[first], nodeOfRow[second], static_cast<double>(d[first][second]));
    progress.reportProgress(1.0);
    progress.closeInterval();
}

int64_t SortedMatrixJoiner::countRowFaults() const {
    int64_t faults = 0;
    const size_t nodes = static_cast<size_t>(nextNodeId);
    std::vector<int32_t> pairCount(nodes * nodes, 0);
    for (const int32_t x : liveRows) {
        faults += sortedRowFaults(x, n);
        const SortedEntry* entries = sortedRow[x].get();
        const int32_t length = sortedLength[x];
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
