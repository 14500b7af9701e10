/*
 * Builds trees from distance matrices and from alignments, and checks that the variants agree,
 * that two computations can run at once, and that bad input is refused. Two helpers carry data the
 * same way: input becomes a matrix, joinMatrix turns it into a tree, and the tree is written as
 * Newick text. Both create their own reporter and progress meter for a call, so the captured text
 * belongs to one computation. The tests then compare the returned Built values, as exact text or
 * as unrooted trees.
 */
#include "api/Quorvex.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "tests/support/AlignmentGenerators.hpp"
#include "tests/support/ExpectFailure.hpp"
#include "tests/support/MatrixGenerators.hpp"
#include "tests/support/TemporaryDirectory.hpp"
#include "tests/support/TreeCompare.hpp"

namespace {

// What one computation gives: its Newick line and everything its reporter received (verbose
// lines and the progress display).
struct Built {
    std::string newick;
    std::string reported;
    std::shared_ptr<JoinTree> tree;
};
using Computation = std::function<Built()>;

// The reporter is verbose and writes to a local stream, so the progress display can be compared as
// text. The last argument of matrixFromValues is true for the MemoryEfficient variant alone, so
// the form of the matrix follows the variant that will join it.
Built treeOfValues(const GeneratedMatrix& matrix, const TreeOptions& options) {
    std::ostringstream lines;
    const Reporter reporter(lines, true);
    ProgressMeter progress(reporter);
    auto tree = joinMatrix(matrixFromValues(matrix.cells.data(), matrix.n, matrix.names,
                                            options.variant == Variant::MemoryEfficient),
                           options, progress);
    std::ostringstream newick;
    writeNewick(*tree, newick);
    return {newick.str(), lines.str(), std::move(tree)};
}

Built treeOfAlignment(const GeneratedAlignment& alignment, const DistanceOptions& distances,
                      const TreeOptions& options) {
    std::ostringstream lines;
    const Reporter reporter(lines, true);
    ProgressMeter progress(reporter);
    // The store stays in a local until the function returns, so it outlives both the matrix
    // calculation that reads it and the joining.
    auto store = alignmentFromSequences(alignment.names, alignment.sequences, distances);
    auto tree = joinMatrix(
        matrixFromAlignment(*store, distances, options.variant == Variant::MemoryEfficient, reporter),
        options, progress);
    std::ostringstream newick;
    writeNewick(*tree, newick);
    return {newick.str(), lines.str(), std::move(tree)};
}

TreeOptions optionsFor(Variant variant, int32_t columns, int32_t threads,
                       const std::string& cacheDirectory = "") {
    TreeOptions options;
    options.variant = variant;
    options.sortedColumns = columns;
    options.cacheDirectory = cacheDirectory;
    options.join.threads = threads;
    return options;
}

// Two computations at once in one process give what each gives alone, byte for byte: nothing
// is shared between them (settings, streams, the progress display, cache files).
TEST(QuorvexTest, TwoTreesAtOnceGiveTheLoneRunsTrees) {
    TemporaryDirectory cache;
    const GeneratedMatrix large = treeLikeMatrix(1100, 41, 0.1);
    const GeneratedMatrix small = uniformRandomMatrix(300, 42);
    AlignmentRecipe recipe;
    recipe.count = 200;
    recipe.length = 400;
    recipe.seed = 43;
    recipe.treeLike = true;
    const GeneratedAlignment alignment = generateAlignment(recipe);
    DistanceOptions distances;
    distances.threads = 2;

    // The lambdas capture by reference and build their options on every call, so the inputs and
    // the cache directory must outlive the loop. The first pair sets a value matrix beside an
    // alignment, the second a Disk run beside a Naive one; no pair runs the same variant twice.
    const std::pair<Computation, Computation> pairs[] = {
        {[&] { return treeOfValues(large, optionsFor(Variant::Sorted, 1, 2)); },
         [&] { return treeOfAlignment(alignment, distances, optionsFor(Variant::MemoryEfficient, 20, 2)); }},
        {[&] { return treeOfValues(small, optionsFor(Variant::Disk, 30, 1, cache.path())); },
         [&] { return treeOfValues(large, optionsFor(Variant::Naive, 1, 1)); }},
    };
    for (const auto& [first, second] : pairs) {
        // Both lone runs finish before the thread starts, so the reference results come from
        // computations with nothing beside them.
        const Built firstAlone = first();
        const Built secondAlone = second();
        Built firstBeside, secondBeside;
        std::thread other([&] { secondBeside = second(); });
        firstBeside = first();
        // The other thread writes secondBeside, so the join has to come before the first read of
        // it; comparing earlier would be a data race.
        other.join();
        // Each reporter got its own computation's progress display.
        EXPECT_NE(firstAlone.reported.find("100.00% \r"), std::string::npos);
        // Finding the final progress mark also shows that the captured text is not empty, without
        // which the equality checks on it could pass with nothing reported.
        EXPECT_NE(secondAlone.reported.find("100.00% \r"), std::string::npos);
        EXPECT_EQ(firstBeside.newick, firstAlone.newick);
        EXPECT_EQ(firstBeside.reported, firstAlone.reported);
        EXPECT_EQ(secondBeside.newick, secondAlone.newick);
        EXPECT_EQ(secondBeside.reported, secondAlone.reported);
    }
}

// The same tree whichever way the matrix reaches the joiner.
TEST(QuorvexTest, VariantsAgreeOnAnAdditiveMatrix) {
    TemporaryDirectory cache;
    const GeneratedMatrix matrix = treeLikeMatrix(40, 7);
    const Built sorted = treeOfValues(matrix, optionsFor(Variant::Sorted, 1, 1));
    for (const TreeOptions& options :
         {optionsFor(Variant::Naive, 1, 1), optionsFor(Variant::MemoryEfficient, 5, 1),
          optionsFor(Variant::Disk, 5, 1, cache.path())}) {
        SCOPED_TRACE(static_cast<int>(options.variant));
        // The trees are compared by structure with 1e-4 as the tolerance argument, not as text as
        // in the test above. The temporary Built lives to the end of the expression, so the
        // dereferenced tree stays valid during the comparison.
        EXPECT_TRUE(sameUnrootedTree(*treeOfValues(matrix, options).tree, *sorted.tree, 1e-4));
    }
}

TEST(QuorvexTest, RefusesMatricesTheJoinersCannotTake) {
    const std::vector<std::string> two = {"a", "b"};
    const float square[] = {0, 1, 1, 0};
    const float infinite[] = {0, 1.0f / 0.0f, 1.0f / 0.0f, 0};
    const float one[] = {0};
    expectFailure([&] { matrixFromValues(square, 2, {"a"}, false); },
                  "ERROR: The matrix needs one name per row.\n");
    expectFailure([&] { matrixFromValues(infinite, 2, two, false); },
                  "ERROR: The matrix holds a distance that is not a finite number.\n");
    ProgressMeter progress;
    // One name for one row and a distance of 0 satisfy the two matrix rules above, so what is
    // refused here is the number of taxa.
    expectFailure([&] { joinMatrix(matrixFromValues(one, 1, {"a"}, false), TreeOptions{}, progress); },
                  "ERROR: At least 2 taxa are needed to build a tree.\n");
    expectFailure([&] { alignmentFromSequences(two, {"ACGT"}, DistanceOptions{}); },
                  "ERROR: The alignment needs one name per sequence.\n");
}

} // namespace
