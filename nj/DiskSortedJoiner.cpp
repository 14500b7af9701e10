#include "nj/DiskSortedJoiner.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>

#include "nj/DistanceSort.hpp"
#include "nj/JoinSupport.hpp"

DiskSortedJoiner::DiskSortedJoiner(DiskMatrixLoader& loader, ProgressMeter& progress,
                                   const JoinOptions& options)
    : loader(loader), progress(progress), store(std::move(loader.store)), tree(std::move(loader.tree)),
      sortedRow(loader.sortedRow), sortedLength(loader.sortedLength), rowSum(loader.rowSum),
      zeroFlag(loader.zeroFlag), n(loader.n), matrixSize(loader.n), lastFlushSize(loader.n),
      dataStructureSize(loader.sortedColumns), noNegativeLength(options.noNegativeLength),
      threads(options.threads), reporter(progress.getReporter()), remaining(loader.n), nextNodeId(loader.n) {}

void DiskSortedJoiner::limitDataStructureSize(int32_t size) {
    dataStructureSize = std::clamp(size, 1, loader.sortedColumns);
}

std::unique_ptr<JoinTree> DiskSortedJoiner::computeTree() {
    start();
    while (remaining > 2) {
        search();
        join();
        --remaining;
        update();
    }
    finish();
    return std::move(tree);
}

void DiskSortedJoiner::loadRow(int32_t row, std::vector<float>& buffer) {
    const int32_t slot = cacheSlot[static_cast<size_t>(row)];
    if (slot != 0) {
        std::memcpy(buffer.data(), cacheRow(slot - 1), static_cast<size_t>(matrixSize) * sizeof(float));
    } else {
        store->readRow(buffer.data(), row, matrixSize);
    }
}

int32_t DiskSortedJoiner::fillSortedRow(int32_t row, int32_t count, int32_t keep, SortedEntry* entries,
                                        SortedEntry* buffer) {
    const int32_t kept = std::min(count, keep);
    // Past the few entries that std::sort orders, the full sort is stable, so picking the kept
    // ones alone gives the same row for less work.
    if (kept < count && count > 256)
        selectSmallestInOrder(entries, count, kept, buffer);
    else
        sortByDistance(entries, count, buffer);
    std::copy(entries, entries + kept, sortedRow[static_cast<size_t>(row)].get());
    sortedLength[static_cast<size_t>(row)] = kept;
    return kept;
}

DiskSortedJoiner::MemberBuffers& DiskSortedJoiner::buffersOf(int32_t member) {
    MemberBuffers& buffers = memberBuffers[static_cast<size_t>(member)];
    if (buffers.row.empty()) {
        buffers.row.resize(static_cast<size_t>(n));
        buffers.scratch.resize(static_cast<size_t>(n));
        buffers.sortBuffer.resize(static_cast<size_t>(n));
    }
    return buffers;
}

void DiskSortedJoiner::start() {
    const size_t rows = static_cast<size_t>(n);
    scaledSum.assign(rows, 0.0f);
    rowBound.assign(rows, 0.0f);
    rowOfNode.assign(2 * rows, -1);
    nodeOfRow.assign(rows, 0);
    representative.assign(rows, 0);
    duplicates.assign(rows, {});
    multiplicity.assign(rows, 1);
    live.assign(rows, 1);
    cacheSlot.assign(rows, 0);
    bufferA.assign(rows, 0.0f);
    bufferB.assign(rows, 0.0f);
    scratch.resize(rows);
    sortBuffer.resize(rows);
    cacheRowLength = n;
    team = std::make_unique<WorkerTeam>(startThreadCount(threads, n, parallelMinimum));
    memberBuffers.resize(static_cast<size_t>(team->size()));
    cacheRows = std::make_unique_for_overwrite<float[]>(static_cast<size_t>(dataStructureSize) * rows);

    maxScaledSum = FLT_MIN;
    for (int32_t x = 0; x < n; ++x) {
        nodeOfRow[x] = x;
        rowOfNode[x] = x;
        scaledSum[x] = rowSum[x] / static_cast<float>(remaining - 2);
        rowBound[x] = maxScaledSum;
        if (scaledSum[x] > maxScaledSum) maxScaledSum = scaledSum[x];
    }

    // Identical rows: a group hides under its highest row; c runs downward, so each list is in
    // descending row order and the highest hidden row is joined first.
    for (int32_t x = n - 1; x >= 0; --x) {
        multiplicity[x] = 1;
        if (!live[x]) continue;
        representative[x] = x;
        if (!zeroFlag[x]) continue;
        store->readRow(bufferA.data(), x, n);
        for (int32_t c = x - 1; c >= 0; --c) {
            // An already hidden row cannot join a second group (possible only with a non-zero diagonal).
            if (bufferA[c] != 0.0f || !live[c]) continue;
            store->readRow(bufferB.data(), c, n);
            int32_t k = n - 1;
            while (k >= 0 && bufferA[k] == bufferB[k])
                --k;
            if (k >= 0) continue;
            live[c] = 0;
            representative[c] = x;
            duplicates[x].push_back(c);
            ++multiplicity[x];
        }
    }

    // The groups are cut by the sums of the leaves, whenever they are made.
    fitGroups();
    // Each row is read and sorted by itself, so the rows are spread over the team.
    team->forRange(n, [this](int32_t begin, int32_t end, int32_t member) {
        MemberBuffers& buffers = buffersOf(member);
        for (int32_t x = begin; x < end; ++x) {
            if (!live[x]) continue;
            store->readRow(buffers.row.data(), x, n);
            int32_t count = 0;
            for (int32_t c = 0; c < x; ++c) {
                if (live[c]) buffers.scratch[count++] = SortedEntry{c, buffers.row[c]};
            }
            fillSortedRow(x, count, dataStructureSize, buffers.scratch.data(), buffers.sortBuffer.data());
        }
    });
    if (groupingFromStart) startGrouping();
}

// The groups keep the cut made by the leaves' sums at the start (or by the last flush): cut again
// from the sums of a tree half built, they prune far less.
void DiskSortedJoiner::startGrouping() {
    grouping = true;
    groupRows.assign(nearGroups, {});
    nearest.assign(static_cast<size_t>(n) * nearGroups, INFINITY);
    assignGroups();
    team->forRange(matrixSize, [this](int32_t begin, int32_t end, int32_t member) {
        MemberBuffers& buffers = buffersOf(member);
        for (int32_t x = begin; x < end; ++x) {
            if (!live[x]) continue;
            loadRow(x, buffers.row);
            std::array<float, nearGroups> least;
            least.fill(INFINITY);
            for (int32_t c = 0; c < matrixSize; ++c) {
                if (c == x || !live[c]) continue;
                least[groupOfRow[c]] = std::min(least[groupOfRow[c]], distance(x, buffers.row.data(), c));
            }
            for (int32_t g = 0; g < nearGroups; ++g)
                nearest[static_cast<size_t>(g) * n + x] = least[g];
        }
    });
    listGroups();
}

void DiskSortedJoiner::fitGroups() {
    std::vector<float> sums;
    for (int32_t x = 0; x < matrixSize; ++x)
        if (live[x]) sums.push_back(scaledSum[x]);
    rankGroups.fit(std::move(sums));
}

void DiskSortedJoiner::assignGroups() {
    groupOfRow.assign(static_cast<size_t>(n), -1);
    for (int32_t x = 0; x < matrixSize; ++x)
        if (live[x]) groupOfRow[x] = rankGroups.of(scaledSum[x]);
}

void DiskSortedJoiner::listGroups() {
    for (auto& rows : groupRows)
        rows.clear();
    groupBound.fill(-INFINITY);
    for (int32_t x = 0; x < matrixSize; ++x) {
        const int32_t g = groupOfRow[x];
        if (g < 0) continue;
        groupRows[g].push_back(x);
        groupBound[g] = std::max(groupBound[g], scaledSum[x]);
    }
}

void DiskSortedJoiner::takeBest(int32_t x, int32_t column, float value) {
    if (x != bestRow) {
        previousScanStart = scanStart;
        scanStart = bestRow;
    }
    bestRow = x;
    bestColumn = column;
    bestValue = value;
}

void DiskSortedJoiner::search() {
    if (!checkingSearches) {
        searchOnce();
        return;
    }
    // The same search with every direct scan reading all the row's distances: the pair, its value
    // and the start rows must come out the same.
    const int32_t row = bestRow, column = bestColumn, start = scanStart, previousStart = previousScanStart;
    fullDirect = true;
    searchOnce();
    fullDirect = false;
    const int32_t expectedRow = bestRow, expectedColumn = bestColumn, expectedStart = scanStart,
                  expectedPrevious = previousScanStart;
    const float expectedValue = bestValue, expectedDistance = bestDistance;
    bestRow = row;
    bestColumn = column;
    scanStart = start;
    previousScanStart = previousStart;
    searchOnce();
    searchFaults += bestRow != expectedRow || bestColumn != expectedColumn || scanStart != expectedStart ||
                    previousScanStart != expectedPrevious || bestValue != expectedValue ||
                    bestDistance != expectedDistance;
}

void DiskSortedJoiner::searchOnce() {
    bestValue = FLT_MAX;
    searchWork = 0;
    int32_t s = scanStart;
    if (!live[s]) s = previousScanStart;
    searchOrder.clear();
    int32_t x = s;
    do {
        if (live[x]) searchOrder.push_back(x);
        if (++x == matrixSize) x = 0;
    } while (x != s);
    OwnBest own{*this};
    parallelSearch.run(
        team.get(), 0, static_cast<int32_t>(searchOrder.size()),
        [this](int32_t step) { return searchOrder[static_cast<size_t>(step)]; },
        [this](int32_t row, auto& best, SortedSearchProfile*) {
            scanRow(row, best, best.member < 0 ? bufferA : buffersOf(best.member).row);
        },
        own,
        [this](const SearchRecord& record) {
            takeBest(record.row, record.column, record.value);
            bestDistance = record.distance;
        },
        nullptr);
    searchWork += parallelSearch.parallelWork();
}

template <class Best> void DiskSortedJoiner::scanRow(int32_t x, Best& best, std::vector<float>& buffer) {
    const float ux = scaledSum[x];
    const float bound = rowBound[x] + ux;
    // A row with hidden identical rows pairs with the first of them at distance 0.
    if (multiplicity[x] > 1 && best.best() > static_cast<double>(ux * -2.0f))
        best.candidate(x, duplicates[x].front(), ux * -2.0f, 0.0f);
    const SortedEntry* entries = sortedRow[x].get();
    const int32_t length = sortedLength[x];
    // Most scans end at the row's first live entry. One that goes on asks the row's groups whether
    // any pair of the row, kept or not, can still beat the best value: if none can, the row takes
    // nothing more. A row that keeps all its pairs is never scanned directly, so it also ends once
    // an entry's distance, less the largest scaled sum of the groups still open to it, cannot.
    const bool whole = length < dataStructureSize;
    bool tested = fullDirect || !grouping;
    bool shortcut = false;
    float openBound = -INFINITY;
    bool anyRead = false;
    bool lastTaken = false;
    float lastStop = 0.0f;
    for (int32_t e = 0; e < length; ++e) {
        const int32_t y = rowOfNode[entries[e].id];
        if (y == -1) continue;
        const float v = entries[e].distance;
        const float stop = v - bound;
        if (static_cast<double>(stop) >= best.best()) {
            // A scan that ends at the row's first live entry is not counted: it never makes a
            // search slow.
            if (anyRead) best.addWork(e + 1);
            return;
        }
        if (anyRead && !tested) {
            tested = true;
            bool passed = true;
            for (int32_t g = 0; g < nearGroups; ++g) {
                const float near = nearest[static_cast<size_t>(g) * n + x];
                // Kept entries and direct scans round their steps in two orders.
                const float least = std::min((near - groupBound[g]) - ux, (near - ux) - groupBound[g]);
                if (static_cast<double>(least) < best.best()) {
                    passed = false;
                    openBound = std::max(openBound, groupBound[g]);
                }
            }
            if (passed) return;
            shortcut = whole;
        }
        if (shortcut && static_cast<double>((v - openBound) - ux) >= best.best()) return;
        const float q = (v - scaledSum[representative[y]]) - ux;
        anyRead = true;
        lastStop = stop;
        lastTaken = static_cast<double>(q) < best.best();
        if (lastTaken) best.take(x, y, q, stop, v);
    }
    best.addWork(length);
    // The kept entries ran out before the bound stopped the scan: a cut row may hide a better pair
    // among its dropped entries, so its distances are scanned directly.
    if (length < dataStructureSize) return;
    best.endOfEntries(x, anyRead, lastTaken, lastStop);
    if (fullDirect || !grouping) {
        best.addWork(matrixSize);
        loadRow(x, buffer);
        const float* data = buffer.data();
        for (int32_t c = 0; c < matrixSize; ++c) {
            if (c == x || !live[c]) continue;
            const float v = distance(x, data, c);
            const float q = (v - ux) - scaledSum[c];
            if (static_cast<double>(q) < best.best()) best.candidate(x, c, q, v);
        }
        return;
    }
    // The row's pair is the one of smallest value below the best, the first in row order among
    // equal ones: what a scan of every live row in ascending order takes last. A group's rows
    // give at least (nearest - ux) - groupBound, as each step rounds in order.
    directScans.fetch_add(1, std::memory_order_relaxed);
    const double limit = best.best();
    std::array<bool, nearGroups> open;
    bool anyOpen = false;
    for (int32_t g = 0; g < nearGroups; ++g) {
        const float least = (nearest[static_cast<size_t>(g) * n + x] - ux) - groupBound[g];
        open[g] = static_cast<double>(least) < limit;
        anyOpen |= open[g];
    }
    if (!anyOpen) return;
    directLoads.fetch_add(1, std::memory_order_relaxed);
    loadRow(x, buffer);
    const float* data = buffer.data();
    int32_t column = -1;
    float value = 0.0f;
    float pairDistance = 0.0f;
    for (int32_t g = 0; g < nearGroups; ++g) {
        if (!open[g]) continue;
        for (const int32_t c : groupRows[g]) {
            if (c == x) continue;
            const float v = distance(x, data, c);
            const float q = (v - ux) - scaledSum[c];
            if (column < 0 ? static_cast<double>(q) < limit : q < value || (q == value && c < column)) {
                column = c;
                value = q;
                pairDistance = v;
            }
        }
    }
    if (column >= 0) best.candidate(x, column, value, pairDistance);
}

void DiskSortedJoiner::join() {
    const int32_t ra = representative[bestRow];
    const int32_t rb = representative[bestColumn];
    // Lengths in double precision from single-precision scaled sums.
    const double d = bestDistance;
    const double ua = rowSum[ra] / static_cast<float>(remaining - 2);
    const double ub = rowSum[rb] / static_cast<float>(remaining - 2);
    double la = (ua - ub) * 0.5 + d * 0.5;
    double lb = (ub - ua) * 0.5 + d * 0.5;
    if (noNegativeLength) clampNegativeLengths(la, lb);
    joinRowA = ra;
    joinRowB = rb;
    // A row standing for identical taxa gives up one of its hidden rows, which comes back
    // holding its own leaf.
    if (multiplicity[ra] != 1) {
        joinRowA = duplicates[ra].front();
        duplicates[ra].erase(duplicates[ra].begin());
        --multiplicity[ra];
        live[joinRowA] = 1;
    }
    if (multiplicity[rb] != 1) {
        joinRowB = duplicates[rb].front();
        duplicates[rb].erase(duplicates[rb].begin());
        --multiplicity[rb];
        live[joinRowB] = 1;
    }
    tree->recordJoin(nodeOfRow[joinRowA], nodeOfRow[joinRowB], la, lb);
}

void DiskSortedJoiner::update() {
    const int32_t rA = representative[bestRow];
    const int32_t rB = representative[bestColumn];
    const float dAB = bestDistance;
    loadRow(rA, bufferA);
    loadRow(rB, bufferB);
    float* a = bufferA.data();
    const float* b = bufferB.data();
    const float divisor = static_cast<float>(remaining - 2);
    maxScaledSum = FLT_MIN;
    float sum = 0.0f;
    groupBound.fill(-INFINITY);

    for (int32_t id = 0; id < nextNodeId; ++id) {
        const int32_t k = rowOfNode[id];
        if (k == -1) continue;
        if (k == joinRowA || k == joinRowB || !live[k]) {
            a[k] = 0.0f;
            continue;
        }
        const float dak = distance(rA, a, k);
        const float dbk = distance(rB, b, k);
        float e = ((dbk + dak) - dAB) * 0.5f;
        if (noNegativeLength && e < 0) e = 0;
        sum = sum + static_cast<float>(multiplicity[k]) * e;
        rowSum[k] = ((e - dak) - dbk) + rowSum[k];
        scaledSum[k] = rowSum[k] / divisor;
        rowBound[k] = maxScaledSum;
        if (scaledSum[k] > maxScaledSum) maxScaledSum = scaledSum[k];
        if (grouping) groupBound[groupOfRow[k]] = std::max(groupBound[groupOfRow[k]], scaledSum[k]);
        a[k] = e;
    }

    // Buffer A is now the new node's row, indexed by row.
    store->writeRow(a, joinRowA, matrixSize);
    std::memcpy(cacheRow(cacheUsed), a, static_cast<size_t>(matrixSize) * sizeof(float));
    ++cacheUsed;
    cacheSlot[joinRowA] = cacheUsed;

    rowSum[joinRowA] = sum;
    scaledSum[joinRowA] = sum / divisor;
    rowBound[joinRowA] = maxScaledSum;
    sortedRow[joinRowB].reset();
    rowOfNode[nodeOfRow[joinRowA]] = -1;
    rowOfNode[nodeOfRow[joinRowB]] = -1;
    nodeOfRow[joinRowB] = -1;
    live[joinRowB] = 0;
    rowSum[joinRowB] = 0;
    sortedLength[joinRowB] = 0;
    representative[joinRowA] = joinRowA;
    representative[joinRowB] = joinRowB;
    nodeOfRow[joinRowA] = nextNodeId;
    rowOfNode[nextNodeId] = joinRowA;
    ++nextNodeId;

    int32_t count = 0;
    if (grouping) {
        // joinRowB leaves its group, joinRowA moves to the group of its new node.
        const int32_t newGroup = rankGroups.of(scaledSum[joinRowA]);
        moveToGroup(groupOfRow, groupRows, joinRowB, -1);
        moveToGroup(groupOfRow, groupRows, joinRowA, newGroup);
        groupBound[newGroup] = std::max(groupBound[newGroup], scaledSum[joinRowA]);
        std::array<float, nearGroups> least;
        least.fill(INFINITY);
        float* nearestOfNew = &nearest[static_cast<size_t>(newGroup) * n];
        for (int32_t c = 0; c < matrixSize; ++c) {
            if (c == joinRowA || !live[c]) continue;
            scratch[count++] = SortedEntry{nodeOfRow[c], a[c]};
            least[groupOfRow[c]] = std::min(least[groupOfRow[c]], a[c]);
            nearestOfNew[c] = std::min(nearestOfNew[c], a[c]);
        }
        for (int32_t g = 0; g < nearGroups; ++g)
            nearest[static_cast<size_t>(g) * n + joinRowA] = least[g];
    } else {
        for (int32_t c = 0; c < matrixSize; ++c)
            if (c != joinRowA && live[c]) scratch[count++] = SortedEntry{nodeOfRow[c], a[c]};
    }
    fillSortedRow(joinRowA, count, dataStructureSize, scratch.data(), sortBuffer.data());

    if (cacheUsed == dataStructureSize) flush();
    if (!grouping) {
        slowSearches = searchWork > slowWorkLimit * remaining ? slowSearches + 1 : 0;
        if (slowSearches >= slowSearchLimit && remaining > 2) startGrouping();
    }
    progress.reportProgress(static_cast<double>(n - remaining) / n);
}

void DiskSortedJoiner::flush() {
    ++flushCount;
    reporter.verboseText("flushing update cache...\n");

    // 64-bit arithmetic: the product overflows 32 bits for large matrices.
    int64_t newSize =
        dataStructureSize +
        (static_cast<int64_t>(lastFlushSize - remaining) * dataStructureSize * 8) / (int64_t{12} * remaining);
    newSize = std::min<int64_t>(newSize, remaining);
    // Small gains are not worth reallocating every sorted row and the cache.
    const bool resize = !(static_cast<double>(newSize) < dataStructureSize * 1.9);
    const int32_t size = resize ? static_cast<int32_t>(newSize) : dataStructureSize;

    // The groups are cut anew from today's sums, and every row learns its nearest distances as it
    // is rewritten.
    if (grouping) {
        fitGroups();
        assignGroups();
    }

    // First pass: rewrite every kept row at its new index with the columns of the kept rows only.
    // The sorted rows move down first, in ascending order as they were written.
    std::vector<int32_t> newIndex(static_cast<size_t>(matrixSize), -1);
    int32_t i = 0;
    for (int32_t j = 0; j < matrixSize; ++j) {
        if (!live[j] && representative[j] == j) continue; // dead: dropped
        newIndex[j] = i;
        if (i != j) {
            sortedRow[i] = std::move(sortedRow[j]);
            sortedLength[i] = sortedLength[j];
        }
        // A hidden row is never read again (its representative stands for it); on a resize it
        // keeps its length with a fresh array.
        if (!live[j] && resize)
            sortedRow[i] = std::make_unique_for_overwrite<SortedEntry[]>(static_cast<size_t>(size));
        ++i;
    }
    // In batches of consecutive old rows: all of a batch is read before any of it is written, and
    // a row written at new index i only covers old rows up to i, all read by then. A batch's
    // rows are spread over the team, one buffer each.
    const int32_t batch = team->size() * 2;
    std::vector<std::vector<float>> batchRows(static_cast<size_t>(std::min(batch, matrixSize)),
                                              std::vector<float>(static_cast<size_t>(matrixSize)));
    for (int32_t first = 0; first < matrixSize; first += batch) {
        const int32_t last = std::min(matrixSize, first + batch);
        team->run(last - first, [&](int32_t slot, int32_t) {
            const int32_t j = first + slot;
            if (live[j]) loadRow(j, batchRows[static_cast<size_t>(slot)]);
        });
        team->run(last - first, [&](int32_t slot, int32_t member) {
            const int32_t j = first + slot;
            if (!live[j]) return;
            MemberBuffers& buffers = buffersOf(member);
            rewriteRow(j, newIndex[j], resize, size, batchRows[static_cast<size_t>(slot)].data(),
                       buffers.scratch.data(), buffers.sortBuffer.data());
        });
        // Hidden rows only move their place, once the old row there has been read.
        for (int32_t j = first; j < last; ++j)
            if (!live[j] && newIndex[j] >= 0) store->relocateRow(newIndex[j], remaining);
    }

    // Second pass: renumber the per-row tables. A hidden row has a smaller index than its
    // representative, so the representative's list is still at its old index when the hidden
    // row's entry in it is renumbered.
    i = 0;
    for (int32_t j = 0; j < matrixSize; ++j) {
        cacheSlot[j] = 0;
        const bool hidden = !live[j] && representative[j] != j;
        if (!live[j] && !hidden) continue;
        if (i != j) {
            rowSum[i] = rowSum[j];
            scaledSum[i] = scaledSum[j];
            duplicates[i] = duplicates[j];
            nodeOfRow[i] = nodeOfRow[j];
            rowBound[i] = rowBound[j];
            live[i] = live[j];
            live[j] = 0;
            if (grouping) {
                groupOfRow[i] = groupOfRow[j];
                groupOfRow[j] = -1;
            }
            multiplicity[i] = multiplicity[j];
        }
        rowOfNode[nodeOfRow[i]] = i;
        for (int32_t hiddenRow : duplicates[i])
            representative[hiddenRow] = i;
        if (hidden) {
            std::vector<int32_t>& list = duplicates[representative[j]];
            std::replace(list.begin(), list.end(), j, i);
        } else {
            representative[i] = i;
        }
        ++i;
    }

    if (resize) {
        ++resizeCount;
        cacheRows.reset();
        cacheRowLength = remaining;
        cacheRows = std::make_unique_for_overwrite<float[]>(static_cast<size_t>(size) *
                                                            static_cast<size_t>(remaining));
        dataStructureSize = size;
        lastFlushSize = matrixSize;
    }
    matrixSize = remaining;
    if (grouping) listGroups();
    cacheUsed = 0;
    scanStart = previousScanStart = 0;
    bestRow = bestColumn = 0;
    if (reporter.verbose()) {
        reporter.stream() << "finished flushing. New matrix size: " << matrixSize
                          << ". New dataStructureSize: " << dataStructureSize << "\n"
                          << std::flush;
    }
}

void DiskSortedJoiner::rewriteRow(int32_t j, int32_t i, bool resize, int32_t newSize, float* a,
                                  SortedEntry* entries, SortedEntry* buffer) {
    int32_t out = 0;
    int32_t w = 0;
    std::array<float, nearGroups> least;
    least.fill(INFINITY);
    for (int32_t c = 0; c < matrixSize; ++c) {
        const bool hidden = !live[c] && representative[c] != c;
        if (!live[c] && !hidden) continue;
        const float v = distance(j, a, c);
        a[out++] = v; // compacted in place: out never passes c
        if (resize && c != j && !hidden) entries[w++] = SortedEntry{nodeOfRow[c], v};
        if (grouping && c != j && !hidden) least[groupOfRow[c]] = std::min(least[groupOfRow[c]], v);
    }
    if (grouping)
        for (int32_t g = 0; g < nearGroups; ++g)
            nearest[static_cast<size_t>(g) * n + i] = least[g];
    store->relocateRow(i, remaining);
    store->writeRow(a, i, remaining);
    if (resize) {
        sortedRow[i] = std::make_unique_for_overwrite<SortedEntry[]>(static_cast<size_t>(newSize));
        // A leaf row keeps the pairs of the rows below it, as at the start; a node row keeps all.
        const int32_t count = nodeOfRow[j] < n ? std::min(w, i) : w;
        fillSortedRow(i, count, newSize, entries, buffer);
    }
}

void DiskSortedJoiner::finish() {
    int32_t f = 0;
    while (f < matrixSize && !live[f])
        ++f;
    int32_t s;
    float d;
    if (multiplicity[f] == 2) {
        // The last two taxa are f and its hidden identical row, whose own data may not have been
        // rewritten by a flush: their distance is read from f's row, where it is 0 by construction.
        s = duplicates[f].front();
        d = cacheSlot[f] != 0 ? cacheRow(cacheSlot[f] - 1)[s] : store->readValue(f, s);
    } else {
        s = f + 1;
        while (s < matrixSize && !live[s])
            ++s;
        d = cacheSlot[f] > cacheSlot[s] ? cacheRow(cacheSlot[f] - 1)[s] : store->readValue(s, f);
    }
    tree->setRoot(nodeOfRow[f], nodeOfRow[s], static_cast<double>(d));
    progress.reportProgress(1.0);
    progress.closeInterval();
}
