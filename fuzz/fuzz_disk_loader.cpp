// Fuzz target: DiskMatrixLoader::readFile, checked against the plain reference reading (store rows,
// names, row sums, zero flags), on the input as given and shifted across a chunk boundary.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/FuzzSupport.hpp"
#include "fuzz/ReferenceMatrix.hpp"
#include "nj/DiskMatrixLoader.hpp"

namespace {
constexpr size_t CHUNK_BYTES = 65536;
constexpr int32_t SORTED_COLUMNS = 4;

void checkFile(const std::string& content, const std::string& name) {
    const std::string path =
        writeInputFile(reinterpret_cast<const uint8_t*>(content.data()), content.size(), name);
    DiskMatrixLoader loader(SORTED_COLUMNS, scratchDirectory(), path);
    bool read = false;
    const bool survived = survives([&] { read = loader.readFile(); });
    const bool accepted = survived && read;
    const ReferenceMatrix expected = readReferenceMatrix(content, MatrixRules::Disk);
    if (accepted != expected.accepted)
        invariantFailed(std::string("the loader ") + (accepted ? "accepted" : "refused") +
                        " a file the reference " + (expected.accepted ? "accepts" : "refuses"));
    if (!accepted) return;
    const int32_t n = loader.n;
    if (n != expected.n || !loader.store || !loader.tree || loader.tree->names != expected.names)
        invariantFailed("count, store or names differ from the reference");
    if (loader.sortedColumns < 1 || loader.sortedColumns > n) invariantFailed("sorted columns out of range");
    if (loader.largestMagnitude != expected.largestMagnitude) invariantFailed("largest magnitude differs");
    std::vector<float> row(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) {
        loader.store->readRow(row.data(), i, n);
        const auto& want = expected.rows[static_cast<size_t>(i)];
        if (std::memcmp(row.data(), want.data(), row.size() * sizeof(float)) != 0)
            invariantFailed("store row " + std::to_string(i) + " differs");
        float sum = 0.0f;
        int16_t zero = 0;
        for (int32_t j = 0; j < n; ++j) {
            sum += want[static_cast<size_t>(j)];
            if (j != i && want[static_cast<size_t>(j)] == 0.0f) zero = 1;
        }
        if (std::memcmp(&sum, &loader.rowSum[static_cast<size_t>(i)], sizeof sum) != 0 ||
            zero != loader.zeroFlag[static_cast<size_t>(i)])
            invariantFailed("row sum or zero flag of row " + std::to_string(i) + " differs");
    }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Written without a leading byte-order mark, which every reader drops; gzip files are the tests'.
    const std::string content = readerText(data, size);
    if (!readAsItIs(content)) return 0;
    checkFile(content, "matrix");
    // The shifted file costs a scan of a whole chunk: done for one input in four.
    const size_t position = pickPosition(data, size);
    if (position % 4 != 0) return 0;
    const std::string shifted = shiftCountLine(content, position, CHUNK_BYTES);
    if (!shifted.empty()) checkFile(shifted, "shifted");
    return 0;
}
