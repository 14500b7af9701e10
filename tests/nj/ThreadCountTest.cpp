// Every thread count must build the same tree, byte for byte. The matrices are full of ties, where
// a parallel step that orders or breaks them differently from the serial one shows at once, and
// large enough that the joins' steps run on several threads.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "distance/DiskMatrixStore.hpp"
#include "nj/DiskMatrixLoader.hpp"
#include "nj/DiskSortedJoiner.hpp"
#include "nj/PartialSortedJoiner.hpp"
#include "nj/SortedMatrixJoiner.hpp"
#include "tests/support/MatrixGenerators.hpp"
#include "tests/support/TemporaryDirectory.hpp"
#include "tests/support/TreeCompare.hpp"

namespace {

constexpr int32_t size = 2200; // above the row count where the search goes parallel

// Whole distances from 1 to 4: most criterion values tie with many others.
GeneratedMatrix integerMatrix() {
    GeneratedMatrix matrix = uniformRandomMatrix(size, 21);
    std::mt19937 random(5);
    for (int32_t i = 0; i < size; ++i)
        for (int32_t j = 0; j < i; ++j)
            matrix.set(i, j, static_cast<float>(1 + random() % 4));
    return matrix;
}

// 440 distinct taxa, each present five times: groups of identical rows hidden behind one.
GeneratedMatrix copiesMatrix() {
    const GeneratedMatrix base = treeLikeMatrix(size / 5, 22, 0.05);
    GeneratedMatrix matrix = uniformRandomMatrix(size, 23);
    for (int32_t i = 0; i < size; ++i)
        for (int32_t j = 0; j < i; ++j)
            matrix.set(i, j, base.at(i % base.n, j % base.n));
    return matrix;
}

// Every distance the same. Scans here often run to the end of their rows, so a smaller matrix,
// still above the size where the joins' steps go parallel.
GeneratedMatrix equalMatrix() {
    const int32_t equalSize = 1100;
    GeneratedMatrix matrix = uniformRandomMatrix(equalSize, 24);
    for (int32_t i = 0; i < equalSize; ++i)
        for (int32_t j = 0; j < i; ++j)
            matrix.set(i, j, 0.75f);
    return matrix;
}

using Build = std::function<std::unique_ptr<JoinTree>(const GeneratedMatrix&, const JoinOptions&)>;

TEST(ThreadCountTest, EveryThreadCountBuildsTheSameTree) {
    const std::pair<const char*, GeneratedMatrix> matrices[] = {{"integer distances", integerMatrix()},
                                                                {"identical taxa", copiesMatrix()},
                                                                {"all equal", equalMatrix()}};
    const std::pair<const char*, Build> joiners[] = {
        {"sorted",
         [](const GeneratedMatrix& m, const JoinOptions& options) {
             ProgressMeter progress;
             return SortedMatrixJoiner(toReader(m, false), progress, options).computeTree();
         }},
        // Segments per group of sums, cut on the team, with each group's bound from the update's slices.
        {"sorted, grouped from the start",
         [](const GeneratedMatrix& m, const JoinOptions& options) {
             ProgressMeter progress;
             SortedSearchProfile profile;
             profile.groupFromStart = true;
             return SortedMatrixJoiner(toReader(m, false), progress, options).computeTreeProfiled(profile);
         }},
        {"memory-efficient, 5% kept",
         [](const GeneratedMatrix& m, const JoinOptions& options) {
             ProgressMeter progress;
             return PartialSortedJoiner(toReader(m, true), m.n / 20, progress, options).computeTree();
         }},
        // Direct scans that learn each row's nearest groups, on the team among them.
        {"memory-efficient, 5% kept, grouped from the start",
         [](const GeneratedMatrix& m, const JoinOptions& options) {
             ProgressMeter progress;
             SortedSearchProfile profile;
             profile.groupFromStart = true;
             return PartialSortedJoiner(toReader(m, true), m.n / 20, progress, options)
                 .computeTreeProfiled(profile);
         }},
        {"memory-efficient, all kept",
         [](const GeneratedMatrix& m, const JoinOptions& options) {
             ProgressMeter progress;
             return PartialSortedJoiner(toReader(m, true), m.n, progress, options).computeTree();
         }},
        // Sorted rows of 150 entries and a cache of 150 rows: flushes, and resizes among them.
        {"disk",
         [](const GeneratedMatrix& m, const JoinOptions& options) {
             TemporaryDirectory directory;
             auto store = std::make_unique<DiskMatrixStore>(m.n, directory.path());
             for (int32_t r = 0; r < m.n; ++r)
                 store->writeRow(m.cells.data() + static_cast<size_t>(r) * static_cast<size_t>(m.n), r, m.n);
             DiskMatrixLoader loader(150, directory.path(), m.n);
             loader.takeStore(m.names, std::move(store));
             ProgressMeter progress;
             return DiskSortedJoiner(loader, progress, options).computeTree();
         }},
    };
    for (const auto& [matrixName, matrix] : matrices) {
        for (const auto& [joinerName, build] : joiners) {
            SCOPED_TRACE(std::string(matrixName) + ", " + joinerName);
            const std::string serial = newickOf(*build(matrix, JoinOptions{false, 1}));
            for (const int32_t threads : {2, 15}) {
                EXPECT_EQ(newickOf(*build(matrix, JoinOptions{false, threads})), serial)
                    << threads << " threads";
            }
        }
    }
}

} // namespace
