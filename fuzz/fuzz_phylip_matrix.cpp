// Fuzz target: readMatrixSize and PhylipMatrixReader::read in both storage forms, checked against
// the plain reference reading, on the input as given and shifted across a read-block boundary.
#include <cstring>
#include <memory>
#include <string>

#include "fuzz/FuzzSupport.hpp"
#include "fuzz/ReferenceMatrix.hpp"
#include "input/PhylipMatrixReader.hpp"

namespace {
constexpr size_t READ_BLOCK_BYTES = 65536;

bool sameBits(float a, float b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

void checkForm(const std::string& path, const std::string& content, int32_t n, bool half) {
    std::unique_ptr<PhylipMatrixReader> matrix;
    const bool accepted = survives([&] {
        auto reader = std::make_unique<PhylipMatrixReader>(path, n, half);
        reader->read();
        matrix = std::move(reader);
    });
    const ReferenceMatrix expected =
        readReferenceMatrix(content, half ? MatrixRules::InMemoryHalf : MatrixRules::InMemoryFull);
    if (expected.n != n) invariantFailed("readMatrixSize differs from atoi");
    if (accepted != expected.accepted)
        invariantFailed(std::string(half ? "half" : "full") + " form: the reader " +
                        (accepted ? "accepted" : "refused") + " a file the reference " +
                        (expected.accepted ? "accepts" : "refuses"));
    if (!accepted || n <= 0) return;
    if (matrix->rows.size() != static_cast<size_t>(n) || !matrix->names || *matrix->names != expected.names)
        invariantFailed("rows or names differ from the reference");
    if (!sameBits(matrix->largestMagnitude, expected.largestMagnitude))
        invariantFailed("largest magnitude differs");
    for (int32_t i = 0; i < n; ++i) {
        const auto& row = expected.rows[static_cast<size_t>(i)];
        for (size_t j = 0; j < row.size(); ++j)
            if (!sameBits(matrix->rows[static_cast<size_t>(i)][j], row[j]))
                invariantFailed("value [" + std::to_string(i) + "][" + std::to_string(j) + "] differs");
    }
}

void checkFile(const std::string& content, const std::string& name) {
    const std::string path =
        writeInputFile(reinterpret_cast<const uint8_t*>(content.data()), content.size(), name);
    int32_t n = 0;
    if (!survives([&] { n = readMatrixSize(path); }))
        invariantFailed("readMatrixSize refused a readable file");
    checkForm(path, content, n, false);
    checkForm(path, content, n, true);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Written without a leading byte-order mark, which every reader drops; gzip files are the tests'.
    const std::string content = readerText(data, size);
    if (!readAsItIs(content)) return 0;
    checkFile(content, "matrix");
    // The same data lines with some byte of them on a block boundary.
    const std::string shifted = shiftCountLine(content, pickPosition(data, size), READ_BLOCK_BYTES);
    if (!shifted.empty()) checkFile(shifted, "shifted");
    return 0;
}
