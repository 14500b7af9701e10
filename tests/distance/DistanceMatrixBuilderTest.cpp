/*
 * Runs buildDistanceMatrix on generated and hand-written alignments, keeping the rows in memory or
 * in a disk store, and expects the same matrix from both. The fixture's run() sets the options,
 * checks which of the two holds the result and hands it to matrixOf, after which bitsOf allows a
 * bit-by-bit comparison. options lasts for a whole test: run() overwrites threads and
 * fastDistance, while a model once set stays for later runs. Some tests call the stage directly to
 * look at written text, messages and failures, after which neither cache files nor waiting workers
 * may remain.
 */
#include "distance/DistanceMatrixBuilder.hpp"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/resource.h>

#include <cmath>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/AlignmentGenerators.hpp"
#include "tests/support/ExpectFailure.hpp"
#include "tests/support/TemporaryDirectory.hpp"

namespace {
using Matrix = std::vector<std::vector<float>>;

// The matrix as bit patterns, so that -0 and 0 and every last bit count.
std::vector<std::vector<uint32_t>> bitsOf(const Matrix& matrix) {
    std::vector<std::vector<uint32_t>> bits;
    for (const auto& row : matrix) {
        // Makes a row of that many zero words for memcpy to fill. Copying bytes avoids reading a
        // float through a uint32_t pointer, which the aliasing rules forbid.
        bits.emplace_back(row.size());
        std::memcpy(bits.back().data(), row.data(), row.size() * sizeof(float));
    }
    return bits;
}

// Reads the whole matrix back from memory rows or from the disk store.
Matrix matrixOf(const DistanceMatrixResult& result, int32_t n) {
    Matrix matrix(static_cast<size_t>(n), std::vector<float>(static_cast<size_t>(n)));
    for (int32_t i = 0; i < n; ++i) {
        // Only one source is filled: in disk mode rows is empty, so indexing it would go out of
        // bounds, and in memory mode store is null.
        if (result.store)
            result.store->readRow(matrix[static_cast<size_t>(i)].data(), i, n);
        else
            std::memcpy(matrix[static_cast<size_t>(i)].data(), result.rows[static_cast<size_t>(i)].get(),
                        sizeof(float) * static_cast<size_t>(n));
    }
    return matrix;
}

class DistanceMatrixBuilderTest : public testing::Test {
  protected:
    // Each test gets its own fixture and with it its own cache directory, so cache files left
    // behind can be counted afterwards.
    void SetUp() override { options.cacheDirectory = cache.path(); }

    // Runs the stage with T threads and returns the finished matrix.
    Matrix run(const dataloader& store, int32_t threads, bool diskMode) {
        options.threads = threads;
        options.fastDistance = store.fastDistance;
        auto result = buildDistanceMatrix(store, options, diskMode);
        EXPECT_EQ(result->names, store.getSequenceNames());
        EXPECT_EQ(result->rows.empty(), diskMode);
        EXPECT_EQ(result->store != nullptr, diskMode);
        // The matrix is copied out, since the result and its disk store are destroyed on return.
        return matrixOf(*result, static_cast<int32_t>(store.getSequenceCount()));
    }

    TemporaryDirectory cache;
    DistanceOptions options;
};

// model becomes the evolutionModel option; "" selects Kimura, like "kim".
struct StageCase {
    const char* name;
    SequenceType type;
    bool fastDistance;
    const char* model;
    AlignmentRecipe recipe;
};

AlignmentRecipe recipeOf(int32_t count, int32_t length, uint64_t seed, std::string letters, double divergence,
                         std::string extra, double extraRate) {
    AlignmentRecipe recipe;
    recipe.count = count;
    recipe.length = length;
    recipe.seed = seed;
    recipe.letters = std::move(letters);
    recipe.divergence = divergence;
    recipe.extra = std::move(extra);
    recipe.extraRate = extraRate;
    return recipe;
}

const char* const AMINO = "ACDEFGHIKLMNPQRSTVWY";

// Divergences high enough that some pairs saturate, so the NO_ESTIMATE replacement is part of
// every comparison.
const StageCase stageCases[] = {
    {"DnaFastKimura", DNA, true, "kim", recipeOf(13, 300, 11, "ACGT", 0.9, "-Nn", 0.1)},
    {"DnaFastJukesCantor", DNA, true, "jc", recipeOf(11, 200, 12, "ACGT", 0.9, "-", 0.1)},
    {"DnaPlainKimura", DNA, false, "kim", recipeOf(12, 150, 13, "ACGT", 0.9, "-N", 0.1)},
    {"ProteinFastKimura", PROTEIN, true, "", recipeOf(10, 250, 14, AMINO, 0.9, "-X.", 0.1)},
    {"ProteinPlainJukesCantor", PROTEIN, false, "jc", recipeOf(9, 100, 15, AMINO, 0.99, "-", 0.1)},
    // Rows long enough that a worker takes the columns in several cache blocks.
    {"DnaFastLongRows", DNA, true, "kim", recipeOf(30, 20000, 16, "ACGT", 0.9, "-", 0.1)},
    {"ProteinPlainLongRows", PROTEIN, false, "", recipeOf(30, 5000, 17, AMINO, 0.9, "-", 0.1)},
};
} // namespace

// Takes one thread in memory mode as the reference, checks that matrix against distances computed
// here pair by pair, and then requires the other thread counts and disk mode to reproduce its
// bits.
TEST_F(DistanceMatrixBuilderTest, SameMatrixForAnyThreadCountAndMode) {
    for (const StageCase& c : stageCases) {
        SCOPED_TRACE(c.name);
        options.evolutionModel = c.model;
        GeneratedAlignment alignment = generateAlignment(c.recipe);
        // A sequence without a residue has no comparable site with any other.
        alignment.names.push_back("gaps");
        // As long as the other sequences, since an alignment needs equal lengths; it raises the
        // count by one, from 13 to 14 in the first case.
        alignment.sequences.push_back(std::string(alignment.sequences[0].size(), '-'));
        auto store = makeAlignmentStore(alignment, c.type, c.fastDistance);
        const Matrix reference = run(*store, 1, false);
        const auto n = reference.size();

        // Entry (i, j) is the model's distance of the pair, with NO_ESTIMATE replaced by twice
        // the largest one; the matrix is symmetric with a zero diagonal.
        auto estimator = createEstimator(*store);
        const EvolutionModel model =
            options.evolutionModel == "jc" ? EvolutionModel::JukesCantor : EvolutionModel::Kimura;
        // Upper-triangle distances row by row: for four sequences 01, 02, 03, 12, 13, 23. The
        // check below walks k in the same order, so both loop pairs must stay alike.
        std::vector<float> direct;
        float largest = 0.0f;
        for (size_t i = 0; i < n; ++i)
            for (size_t j = i + 1; j < n; ++j) {
                PairCounts counts;
                direct.push_back(modelDistance(
                    model, *estimator->countPair(static_cast<int32_t>(i), static_cast<int32_t>(j), counts),
                    c.type));
                // NO_ESTIMATE is not filtered out here, so this works only while its value is not
                // above the largest real distance.
                if (direct.back() > largest) largest = direct.back();
            }
        size_t k = 0;
        int saturated = 0;
        for (size_t i = 0; i < n; ++i) {
            EXPECT_EQ(reference[i][i], 0.0f);
            for (size_t j = i + 1; j < n; ++j, ++k) {
                const float expected = direct[k] == NO_ESTIMATE ? 2.0f * largest : direct[k];
                saturated += direct[k] == NO_ESTIMATE;
                // memcmp tells -0 from 0, which EXPECT_EQ on floats would not; Jukes-Cantor gives
                // -0 for two sequences without a difference.
                EXPECT_EQ(std::memcmp(&reference[i][j], &expected, sizeof(float)), 0) << i << ", " << j;
                EXPECT_EQ(std::memcmp(&reference[j][i], &reference[i][j], sizeof(float)), 0)
                    << i << ", " << j;
            }
        }
        // Makes sure that the replacement was really exercised. Under Kimura a pair without sites
        // is enough, but Jukes-Cantor gives -0 there, so its cases depend on the high divergence.
        EXPECT_GT(saturated, 0);

        // The shorter cases have at most 14 rows, so 20 threads also cover having more threads
        // than rows.
        for (int32_t threads : {2, 3, 20}) {
            SCOPED_TRACE(testing::Message() << threads << " threads");
            EXPECT_EQ(bitsOf(run(*store, threads, false)), bitsOf(reference));
        }
        // The plain DNA rule is not symmetric in general, but it is on these letters.
        for (int32_t threads : {1, 2, 3, 20}) {
            SCOPED_TRACE(testing::Message() << threads << " threads, disk");
            EXPECT_EQ(bitsOf(run(*store, threads, true)), bitsOf(reference));
        }
    }
}

TEST_F(DistanceMatrixBuilderTest, PlainAndFastEstimatorsAgreeOnAcgtAndGaps) {
    const GeneratedAlignment dna = generateAlignment(recipeOf(9, 777, 21, "ACGT", 0.6, "-", 0.2));
    // The temporary store lives to the end of the full expression, long enough for run() to copy
    // the matrix out.
    EXPECT_EQ(bitsOf(run(*makeAlignmentStore(dna, DNA, false), 3, false)),
              bitsOf(run(*makeAlignmentStore(dna, DNA, true), 3, false)));
    const GeneratedAlignment protein = generateAlignment(recipeOf(9, 777, 22, AMINO, 0.9, "-", 0.2));
    // Set after the DNA comparison, which therefore uses the default, Kimura; protein is compared
    // under Jukes-Cantor.
    options.evolutionModel = "jc";
    EXPECT_EQ(bitsOf(run(*makeAlignmentStore(protein, PROTEIN, false), 3, false)),
              bitsOf(run(*makeAlignmentStore(protein, PROTEIN, true), 3, false)));
}

TEST_F(DistanceMatrixBuilderTest, PairsWithoutEstimateGetTwiceTheLargestDistance) {
    // a and b differ in one of ten columns, A against C, which Kimura puts at about 0.108; c has
    // only gaps, so its pairs with a and b become about 0.217.
    const GeneratedAlignment alignment{{"a", "b", "c"}, {"AAAAAAAAAA", "AAAAAAAAAC", "----------"}};
    for (bool diskMode : {false, true}) {
        SCOPED_TRACE(diskMode ? "disk" : "memory");
        const Matrix m = run(*makeAlignmentStore(alignment, DNA, true), 2, diskMode);
        // Without this the next checks would also hold for a matrix of zeros.
        EXPECT_GT(m[0][1], 0.0f);
        EXPECT_EQ(m[0][2], 2.0f * m[0][1]);
        EXPECT_EQ(m[2][1], 2.0f * m[0][1]);
        EXPECT_EQ(m[2][2], 0.0f);
    }
}

TEST_F(DistanceMatrixBuilderTest, NoPositiveDistanceLeavesUnestimatedPairsAtZero) {
    // A bootstrap sample: an alignment of its own would be refused (below).
    const GeneratedAlignment alignment{{"a", "b", "c"}, {"W--", "-W-", "--W"}};
    for (bool diskMode : {false, true}) {
        SCOPED_TRACE(diskMode ? "disk" : "memory");
        auto store = makeAlignmentStore(alignment, PROTEIN, true);
        // Marks the store as a bootstrap sample, for which a lack of comparable sites is accepted.
        // The largest distance is then 0, and twice 0 leaves the pairs at 0.
        store->bootstrapSample = true;
        const Matrix m = run(*store, 3, diskMode);
        for (const auto& row : m)
            for (float d : row)
                EXPECT_EQ(d, 0.0f);
    }
}

TEST_F(DistanceMatrixBuilderTest, ReportsPairsWithoutAComparableSite) {
    // Such pairs once gave an all-zero tree with status 0 and no word.
    const GeneratedAlignment none{{"a", "b", "c"}, {"A---", "-C--", "----"}};
    // Only a and b share no column: a ends where b begins. The other five of the 4 * 3 / 2 = 6
    // pairs share two or four columns, so the run warns and goes on.
    const GeneratedAlignment some{{"a", "b", "c", "d"}, {"AC--", "--GT", "ACGT", "ACGA"}};
    for (bool diskMode : {false, true}) {
        SCOPED_TRACE(diskMode ? "disk" : "memory");
        for (bool fast : {false, true}) {
            expectFailure([&] { run(*makeAlignmentStore(none, DNA, fast), 2, diskMode); },
                          "ERROR: No two sequences of the alignment share a comparable site (a column where "
                          "both hold a residue), so no distance can be estimated.\n");
            testing::internal::CaptureStderr();
            run(*makeAlignmentStore(some, DNA, fast), 3, diskMode);
            EXPECT_EQ(
                testing::internal::GetCapturedStderr(),
                "WARNING: 1 of 6 pairs of sequences share no comparable site (a column where both hold a "
                "residue); their distances are not estimates.\n");
        }
    }
}

TEST_F(DistanceMatrixBuilderTest, SingleSequenceGivesZeroMatrix) {
    // One sequence has no pair at all, yet this is not refused like an alignment whose pairs share
    // no site; four threads meet a single row.
    const GeneratedAlignment alignment{{"only"}, {"ACGT"}};
    for (bool diskMode : {false, true}) {
        const Matrix m = run(*makeAlignmentStore(alignment, DNA, true), 4, diskMode);
        EXPECT_EQ(m, Matrix({{0.0f}}));
    }
}

// Disk mode computes both orders of a pair, memory mode mirrors the upper triangle.
TEST_F(DistanceMatrixBuilderTest, DiskModeGivesBothOrdersOfAPairOneDistance) {
    // U and lower case once made the plain calculator count (i, j) and (j, i) differently.
    const GeneratedAlignment alignment{{"a", "b"}, {"aaaaaaaaaa", "AAAAAAAAAU"}};
    auto store = makeAlignmentStore(alignment, DNA, false);
    const Matrix disk = run(*store, 2, true);
    // The tenth column, a against U, is the only one that differs beyond case, so the distance is
    // positive only if U counts as a residue and a mismatch.
    EXPECT_GT(disk[0][1], 0.0f);
    EXPECT_EQ(disk[1][0], disk[0][1]);
    const Matrix memory = run(*store, 2, false);
    EXPECT_EQ(memory[1][0], memory[0][1]);
    EXPECT_EQ(memory[0][1], disk[0][1]);
}

TEST_F(DistanceMatrixBuilderTest, WritesTheSameTextInBothModesAndLeavesNoCacheFile) {
    const GeneratedAlignment alignment = generateAlignment(recipeOf(6, 90, 31, "ACGT", 0.3, "-", 0.05));
    auto store = makeAlignmentStore(alignment, DNA, true);
    // run() is bypassed because it passes no output stream, so threads is set by hand.
    options.threads = 3;
    std::ostringstream expected;
    {
        auto result = buildDistanceMatrix(*store, options, false);
        writePhylipMatrix(expected, *result->names, result->rows);
    }
    for (bool diskMode : {false, true}) {
        SCOPED_TRACE(diskMode ? "disk" : "memory");
        std::ostringstream out;
        // With an output stream the matrix goes out as text and the result holds no store; in disk
        // mode its rows are empty as well, so the matrix cannot be read back from it.
        auto result = buildDistanceMatrix(*store, options, diskMode, standardErrorReporter(), &out);
        EXPECT_EQ(out.str(), expected.str());
        EXPECT_EQ(result->store, nullptr);
        EXPECT_EQ(result->rows.empty(), diskMode);
    }
    // By now each result has gone out of scope, so what is counted is what outlives the stage.
    DIR* dir = opendir(cache.path().c_str());
    ASSERT_NE(dir, nullptr);
    int entries = 0;
    while (dirent* entry = readdir(dir))
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) ++entries;
    closedir(dir);
    EXPECT_EQ(entries, 0);
}

// The writing thread fails while the workers wait for their ring buffers: they are stopped and
// joined before the failure leaves the stage (a worker left waiting would hang the test).
TEST_F(DistanceMatrixBuilderTest, FailedCacheWriteStopsAndJoinsEveryWorker) {
    auto store =
        makeAlignmentStore(generateAlignment(recipeOf(1000, 50, 51, "ACGT", 0.3, "-", 0.0)), DNA, true);
    options.threads = 3;
    // Rows of 4000 bytes; a soft file-size limit of 40 rows, as a disk filling up mid-run.
    const auto previousSignal = std::signal(SIGXFSZ, SIG_IGN);
    rlimit previous{};
    getrlimit(RLIMIT_FSIZE, &previous);
    rlimit limit = previous;
    // This allows 160000 of the 4000000 bytes, so the failure comes with most rows still to be
    // written. SIGXFSZ must be ignored by then: its default action ends the process, whereas now
    // the write returns an error.
    limit.rlim_cur = 40 * 4000;
    setrlimit(RLIMIT_FSIZE, &limit);
    expectFailure([&] { buildDistanceMatrix(*store, options, true); },
                  testing::MatchesRegex("Could not write cache file .*/quorvex-cache-.*: File too large\n"));
    setrlimit(RLIMIT_FSIZE, &previous);
    std::signal(SIGXFSZ, previousSignal);
    EXPECT_TRUE(std::filesystem::is_empty(cache.path()));
}

TEST_F(DistanceMatrixBuilderTest, StopRequestEndsTheStageWithAFailure) {
    auto store =
        makeAlignmentStore(generateAlignment(recipeOf(300, 50, 52, "ACGT", 0.3, "-", 0.0)), DNA, true);
    // Set before the stage starts, so neither mode may finish. options keeps only the address, so
    // stop has to outlive both calls.
    const std::atomic<bool> stop{true};
    options.threads = 3;
    options.stopRequest = &stop;
    for (bool diskMode : {false, true}) {
        SCOPED_TRACE(diskMode ? "disk" : "memory");
        expectFailure([&] { buildDistanceMatrix(*store, options, diskMode); },
                      "ERROR: The distance computation was stopped.\n");
    }
    EXPECT_TRUE(std::filesystem::is_empty(cache.path()));
}

TEST_F(DistanceMatrixBuilderTest, VerboseLinesNameFastdistAndModel) {
    auto store = makeAlignmentStore(GeneratedAlignment{{"a", "b"}, {"ACGT", "ACGA"}}, DNA, true);
    std::ostringstream lines;
    // The model is left at its default, and the verbose Reporter sends the lines to the stream,
    // where their order can be checked.
    buildDistanceMatrix(*store, options, false, Reporter(lines, true));
    EXPECT_EQ(lines.str(), "Fastdist is enabled\nUsing Kimura algorithm to calculate distances\n");
}

TEST_F(DistanceMatrixBuilderTest, UnknownModelFailsBeforeAnyDistance) {
    auto store = makeAlignmentStore(GeneratedAlignment{{"a", "b"}, {"ACGT", "ACGA"}}, DNA, true);
    options.evolutionModel = "K2P";
    // Still empty at the end, which shows that the model name is checked before the first output.
    std::ostringstream out;
    expectFailure([&] { buildDistanceMatrix(*store, options, false, standardErrorReporter(), &out); },
                  "ERROR: Unknown sequence evolution model\n");
    EXPECT_EQ(out.str(), "");
}
