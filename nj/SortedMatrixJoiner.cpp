#include "nj/SortedMatrixJoiner.hpp"

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <chrono>
#include <thread>

#include "app/RunSettings.hpp"
#include "nj/DistanceSort.hpp"

namespace {

// Rows below this count are sorted on the calling thread: threads would cost more than they save.
constexpr int32_t parallelSortMinimum = 1024;
// A plain scan that meets more dead entries than this compacts the row in its next scan.
constexpr int32_t compactThreshold = 30;

double secondsNow() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

void clampNegativeLengths(double& lengthA, double& lengthB) {
    if (lengthA < 0) {
        lengthB += lengthA;
        lengthA = 0;
    }
    if (lengthB < 0) {
        lengthA += lengthB;
        if (lengthA < 0) lengthA = 0;
        lengthB = 0;
    }
}

}  // namespace

SortedMatrixJoiner::SortedMatrixJoiner(std::unique_ptr<PhylipMatrixReader> matrix, int32_t n, ProgressMeter& progress)
    : matrix(std::move(matrix)), n(n), progress(progress), noNegativeLength(settings.noNegativeLength) {}

std::unique_ptr<JoinTree> SortedMatrixJoiner::computeTree() { return build<false>(nullptr); }

std::unique_ptr<JoinTree> SortedMatrixJoiner::computeTreeProfiled(SortedSearchProfile& profile) {
    return build<true>(&profile);
}

template <bool Profiled>
std::unique_ptr<JoinTree> SortedMatrixJoiner::build(SortedSearchProfile* profile) {
    double mark = 0.0;
    if constexpr (Profiled) mark = secondsNow();
    start();
    hideIdenticalRows();
    if constexpr (Profiled) {
        double now = secondsNow();
        profile->startSeconds += now - mark;
        mark = now;
    }
    sortInitialRows();
    if constexpr (Profiled) profile->initialSortSeconds += secondsNow() - mark;

    while (remaining > 2) {
        if constexpr (Profiled) mark = secondsNow();
        search<Profiled>(profile);
        join();
        --remaining;
        if constexpr (Profiled) {
            double now = secondsNow();
            profile->searchSeconds += now - mark;
            mark = now;
        }
        update();
        if constexpr (Profiled) {
            profile->updateSeconds += secondsNow() - mark;
            ++profile->joins;
        }
    }
    finish();
    return std::move(tree);
}

void SortedMatrixJoiner::start() {
    tree = std::make_unique<JoinTree>(n, matrix->names.get());
    d.resize(n);
    for (int32_t x = 0; x < n; ++x) d[x] = matrix->rows[x].get();
    remaining = n;
    nextNodeId = n;
    scanStart = previousScanStart = 0;
    bestRow = bestColumn = 0;
    maxScaledSum = FLT_MIN;

    rowSum.assign(n, 0.0f);
    scaledSum.assign(n, 0.0f);
    rowBound.assign(n, 0.0f);
    sortedLength.assign(n, 0);
    rowOfNode.assign(2 * static_cast<size_t>(n), -1);
    nodeOfRow.resize(n);
    representative.resize(n);
    multiplicity.assign(n, 1);
    duplicates.assign(n, {});
    compactPending.assign(n, 0);
    const float divisor = static_cast<float>(n - 2);
    for (int32_t x = 0; x < n; ++x) {
        nodeOfRow[x] = x;
        rowOfNode[x] = x;
        representative[x] = x;
        // Column order, one float accumulator: the sum must come out as the reference's does.
        float sum = 0.0f;
        const float* row = d[x];
        for (int32_t c = 0; c < n; ++c) sum += row[c];
        rowSum[x] = sum;
        scaledSum[x] = sum / divisor;
        rowBound[x] = maxScaledSum;
        if (scaledSum[x] > maxScaledSum) maxScaledSum = scaledSum[x];
    }
}

void SortedMatrixJoiner::hideIdenticalRows() {
    // A group of identical rows ends up under its highest row; the rest leave the search and
    // come back one at a time, each as a leaf of the join that consumes it.
    for (int32_t x = n - 1; x >= 0; --x) {
        if (nodeOfRow[x] == -1) continue;
        const float* rowX = d[x];
        for (int32_t c = 0; c < x; ++c) {
            // An already hidden row cannot join a second group (possible only with a non-zero diagonal).
            if (rowX[c] != 0.0f || nodeOfRow[c] == -1) continue;
            const float* rowC = d[c];
            int32_t k = 0;
            while (k < n && rowX[k] == rowC[k]) ++k;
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
}

void SortedMatrixJoiner::sortInitialRows() {
    sortedRow.resize(n);
    sortBuffer = std::make_unique_for_overwrite<SortedEntry[]>(n);
    // Every row gets room for n entries now; the row of a later node reuses it.
    for (int32_t x = 0; x < n; ++x) sortedRow[x] = std::make_unique_for_overwrite<SortedEntry[]>(n);

    auto sortRow = [this](int32_t x, SortedEntry* buffer) {
        if (nodeOfRow[x] == -1) return;
        SortedEntry* entries = sortedRow[x].get();
        const float* row = d[x];
        int32_t length = 0;
        for (int32_t c = 0; c < x; ++c)
            if (nodeOfRow[c] != -1) entries[length++] = SortedEntry{c, row[c]};
        sortedLength[x] = length;
        sortByDistance(entries, length, buffer);
    };

    int32_t threads = settings.coresUsed > 0 ? settings.coresUsed : static_cast<int32_t>(std::thread::hardware_concurrency());
    if (threads < 1) threads = 1;
    if (n < parallelSortMinimum || threads == 1) {
        for (int32_t x = 0; x < n; ++x) sortRow(x, sortBuffer.get());
        return;
    }
    // Each row is sorted by the same deterministic code whichever thread takes it, so the result
    // does not depend on the number of threads. Rows are taken from the top: those are the longest.
    std::atomic<int32_t> nextRow{n - 1};
    auto worker = [&](SortedEntry* buffer) {
        for (int32_t x = nextRow.fetch_sub(1); x >= 0; x = nextRow.fetch_sub(1)) sortRow(x, buffer);
    };
    std::vector<std::unique_ptr<SortedEntry[]>> buffers;
    std::vector<std::thread> pool;
    for (int32_t t = 1; t < threads; ++t) {
        buffers.push_back(std::make_unique_for_overwrite<SortedEntry[]>(n));
        pool.emplace_back(worker, buffers.back().get());
    }
    worker(sortBuffer.get());
    for (auto& thread : pool) thread.join();
}

template <bool Profiled>
void SortedMatrixJoiner::search(SortedSearchProfile* profile) {
    bestValue = FLT_MAX;
    int32_t s = scanStart;
    if (nodeOfRow[s] == -1) s = previousScanStart;
    for (int32_t step = 0; step < n; ++step) {
        int32_t x = s + step;
        if (x >= n) x -= n;
        if (nodeOfRow[x] == -1) continue;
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

template <bool Profiled>
int32_t SortedMatrixJoiner::plainScan(int32_t x, SortedSearchProfile* profile) {
    const float ux = scaledSum[x];
    // rowBound[x] is at least the scaledSum of every live node in this row, so once an entry
    // fails against it, every later (larger) entry fails too.
    const float bound = rowBound[x] + ux;
    if (multiplicity[x] > 1 && bestValue > ux * -2.0f) takeBest(x, duplicates[x].back(), ux * -2.0f);
    const SortedEntry* entries = sortedRow[x].get();
    const int32_t length = sortedLength[x];
    int32_t dead = 0;
    int32_t i = 0;
    for (; i < length; ++i) {
        const int32_t y = rowOfNode[entries[i].id];
        if (y == -1) {
            ++dead;
            continue;
        }
        const float v = entries[i].distance;
        if (v - bound >= bestValue) break;
        const float q = (v - scaledSum[representative[y]]) - ux;
        if (q < bestValue) takeBest(x, y, q);
    }
    if constexpr (Profiled) {
        ++profile->rowScans;
        profile->entriesVisited += i < length ? i + 1 : i;
        profile->deadEntriesVisited += dead;
        if (i < length) ++profile->rowsStoppedEarly;
    }
    return dead;
}

template <bool Profiled>
void SortedMatrixJoiner::compactingScan(int32_t x, SortedSearchProfile* profile) {
    const float ux = scaledSum[x];
    const float bound = rowBound[x] + ux;
    if (multiplicity[x] > 1 && bestValue > ux * -2.0f) takeBest(x, duplicates[x].back(), ux * -2.0f);
    SortedEntry* entries = sortedRow[x].get();
    const int32_t length = sortedLength[x];
    int32_t written = 0;
    int32_t i = 0;
    for (; i < length; ++i) {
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
    for (; i < length; ++i)
        if (rowOfNode[entries[i].id] != -1) entries[written++] = entries[i];
    sortedLength[x] = written;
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
    size_t kept = 0;
    for (size_t slot = 0; slot < liveNodes.size(); ++slot) {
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
        d[k][joinRowA] = e;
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
    liveNodes.resize(kept);
    liveNodes.push_back(nextNodeId);
    ++nextNodeId;

    // The new node's row holds every live node; no other sorted row learns of it.
    SortedEntry* entries = sortedRow[joinRowA].get();
    int32_t length = 0;
    for (int32_t c = 0; c < n; ++c)
        if (c != joinRowA && nodeOfRow[c] != -1) entries[length++] = SortedEntry{nodeOfRow[c], target[c]};
    sortedLength[joinRowA] = length;
    sortByDistance(entries, length, sortBuffer.get());
}

void SortedMatrixJoiner::finish() {
    int32_t first = 0;
    while (nodeOfRow[first] == -1) ++first;
    int32_t second;
    if (multiplicity[first] == 2) {
        second = duplicates[first].back();
        nodeOfRow[second] = second;
    } else {
        second = first + 1;
        while (nodeOfRow[second] == -1) ++second;
    }
    tree->setRoot(nodeOfRow[first], nodeOfRow[second], static_cast<float>(0.5 * static_cast<double>(d[first][second])));
    progress.reportProgress(1.0);
    progress.closeInterval();
}
