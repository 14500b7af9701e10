#include "nj/NaiveJoiner.hpp"

#include <algorithm>
#include <cfloat>

#include "nj/JoinSupport.hpp"

NaiveJoiner::NaiveJoiner(std::unique_ptr<PhylipMatrixReader> matrix, ProgressMeter& progress,
                         const JoinOptions& options)
    : matrix(std::move(matrix)), progress(progress), n(this->matrix->size),
      noNegativeLength(options.noNegativeLength) {}

std::unique_ptr<JoinTree> NaiveJoiner::computeTree() {
    std::vector<MatrixRow>& d = matrix->rows;
    tree = std::make_unique<JoinTree>(n, matrix->names.get());
    remaining = n;
    rowSum.assign(static_cast<size_t>(n), 0.0f);
    scaledSum.assign(static_cast<size_t>(n), 0.0f);
    scaledSumWide.assign(static_cast<size_t>(n), 0.0);
    nodeOfRow.resize(static_cast<size_t>(n));
    liveRows.resize(static_cast<size_t>(n));
    for (int32_t x = 0; x < n; ++x) {
        // Summed in float, column by column, diagonal included: the other variants start from
        // exactly these sums.
        float sum = 0.0f;
        for (int32_t c = 0; c < n; ++c)
            sum += d[x][c];
        rowSum[x] = sum;
        // With two taxa the divisor is 0 and the value is never read, so it is not computed.
        if (remaining > 2) scaledSum[x] = rowSum[x] / static_cast<float>(remaining - 2);
        nodeOfRow[x] = x;
        liveRows[x] = x;
    }
    nextNodeId = n;
    if (n < 2) {
        // Rejected before any joiner runs; kept harmless here: a tree without a root pair.
        progress.reportProgress(1.0);
        progress.closeInterval();
        return std::move(tree);
    }

    while (remaining > 2) {
        search();
        join();
        update();
    }

    const int32_t first = liveRows[0];
    const int32_t second = liveRows[1];
    tree->setRoot(nodeOfRow[first], nodeOfRow[second], static_cast<double>(d[first][second]));
    progress.reportProgress(1.0);
    progress.closeInterval();
    matrix.reset();
    return std::move(tree);
}

void NaiveJoiner::search() {
    const std::vector<MatrixRow>& d = matrix->rows;
    for (const int32_t b : liveRows)
        scaledSumWide[b] = static_cast<double>(scaledSum[b]);
    double best = DBL_MAX;
    int32_t bestA = -1;
    int32_t bestB = -1;
    // Row by row, column by column, both triangles: strict "<" keeps the first pair met.
    for (const int32_t a : liveRows) {
        const float* row = d[a].get();
        const double sumA = scaledSumWide[a];
        for (const int32_t b : liveRows) {
            if (b == a) continue;
            const double q = static_cast<double>(row[b]) - sumA - scaledSumWide[b];
            if (q < best) {
                best = q;
                bestA = a;
                bestB = b;
            }
        }
    }
    // Only NaN criteria everywhere leave no pair; the first live pair is then as good as any.
    if (bestA == -1) {
        bestA = liveRows[0];
        bestB = liveRows[1];
    }
    bestRow = bestA;
    bestColumn = bestB;
}

void NaiveJoiner::join() {
    const int32_t i = bestRow;
    const int32_t j = bestColumn;
    const double d = static_cast<double>(matrix->rows[i][j]);
    const double ui = static_cast<double>(scaledSum[i]);
    const double uj = static_cast<double>(scaledSum[j]);
    double li = (ui - uj) * 0.5 + d * 0.5;
    double lj = (uj - ui) * 0.5 + d * 0.5;
    if (noNegativeLength) clampNegativeLengths(li, lj);
    tree->recordJoin(nodeOfRow[i], nodeOfRow[j], li, lj);
    --remaining;
    progress.reportProgress(static_cast<double>(n - remaining) / static_cast<double>(n));
}

void NaiveJoiner::update() {
    std::vector<MatrixRow>& d = matrix->rows;
    const int32_t i = bestRow;
    const int32_t j = bestColumn;
    float* rowI = d[i].get();
    const float* rowJ = d[j].get();
    const float dij = rowI[j];
    // The divisor is 0 once two nodes remain; those scaled sums are never read.
    const bool scale = remaining > 2;
    const auto divisor = static_cast<float>(remaining - 2);
    float sum = 0.0f;
    for (int32_t k = 0; k < n; ++k) {
        if (k == i || k == j || nodeOfRow[k] == -1) {
            rowI[k] = 0.0f;
            continue;
        }
        const float dik = rowI[k];
        const float djk = rowJ[k];
        float e = ((djk + dik) - dij) * 0.5f;
        if (noNegativeLength && e < 0) e = 0.0f;
        sum = sum + e;
        rowSum[k] = ((e - dik) - djk) + rowSum[k];
        if (scale) scaledSum[k] = rowSum[k] / divisor;
        rowI[k] = e;
        d[k][i] = e;
    }
    rowSum[i] = sum;
    if (scale) scaledSum[i] = sum / divisor;
    rowSum[j] = 0.0f;
    nodeOfRow[j] = -1;
    nodeOfRow[i] = nextNodeId;
    ++nextNodeId;
    liveRows.erase(std::find(liveRows.begin(), liveRows.end(), j));
}
