/*
 * Checks the block-wise DNA and protein pair counters against plain loops that look at one site at
 * a time. compareAllPairs builds a store and one estimator from a generated alignment and compares
 * every pair with the scalar rule, while countOnce serves the short cases with counts worked out
 * by hand. Long alignments also check how many steps each level of the counting cascade makes. The
 * last tests check which estimator class is created for a store and that an unknown sequence type
 * is refused.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "distance/DistanceEstimate.hpp"
#include "distance/bitDistanceGap.hpp"
#include "distance/bitDistanceProtein.hpp"
#include "distance/simpleDistanceCalculator.hpp"
#include "tests/support/AlignmentGenerators.hpp"
#include "tests/support/ExpectFailure.hpp"

namespace {
// The DNA counts in scalar terms, from the residues as read: a site counts when both hold A, C,
// G, T or U (read as T) in either case; a transition is A/G or C/T, a transversion any other
// difference.
PairCounts scalarDnaCounts(const std::string& a, const std::string& b) {
    // The codes are chosen so that the two bases of a transition differ in the lowest bit alone: A
    // ^ G is 0 ^ 1 = 1 and T ^ C is 2 ^ 3 = 1, while A ^ T is 2 and A ^ C is 3. A negative code
    // marks a site to skip and must be sorted out before the XOR.
    auto code = [](char c) -> int {
        switch (c) {
        case 'A':
        case 'a':
            return 0;
        case 'G':
        case 'g':
            return 1;
        case 'T':
        case 't':
        case 'U':
        case 'u':
            return 2;
        case 'C':
        case 'c':
            return 3;
        default:
            return -1;
        }
    };
    PairCounts counts;
    // The loop runs over the length of a, so b must be at least as long.
    for (size_t k = 0; k < a.size(); ++k) {
        const int x = code(a[k]);
        const int y = code(b[k]);
        if (x < 0 || y < 0) continue;
        ++counts.sites;
        if ((x ^ y) == 1)
            ++counts.transitions;
        else if (x != y)
            ++counts.transversions;
    }
    return counts;
}

// The protein counts in scalar terms: '-', '.', '?', B, J, X, Z (either case) are gaps; a site
// counts when neither is a gap, and differs when the letters differ in any case.
PairCounts scalarProteinCounts(const std::string& a, const std::string& b) {
    // Characters outside this list, such as N, U or *, are compared like residues.
    auto gap = [](char c) { return std::string("-.?BJXZbjxz").find(c) != std::string::npos; };
    auto upper = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; };
    PairCounts counts;
    for (size_t k = 0; k < a.size(); ++k) {
        if (gap(a[k]) || gap(b[k])) continue;
        ++counts.sites;
        // Protein has no transversions, so differences are counted as transitions and the other
        // field stays 0.
        if (upper(a[k]) != upper(b[k])) ++counts.transitions;
    }
    return counts;
}

void expectSameCounts(const PairCounts& got, const PairCounts& expected) {
    EXPECT_EQ(got.transitions, expected.transitions);
    EXPECT_EQ(got.transversions, expected.transversions);
    EXPECT_EQ(got.sites, expected.sites);
}

// Every ordered pair, the diagonal included, against the scalar rule. The estimator instance is
// reused for all pairs, as a worker thread does.
void compareAllPairs(const GeneratedAlignment& alignment, SequenceType type) {
    auto store = makeAlignmentStore(alignment, type, true);
    auto estimator = createEstimator(*store);
    const auto n = static_cast<int32_t>(alignment.sequences.size());
    for (int32_t i = 0; i < n; ++i) {
        for (int32_t j = 0; j < n; ++j) {
            SCOPED_TRACE(testing::Message() << "pair " << i << ", " << j);
            const std::string& a = alignment.sequences[static_cast<size_t>(i)];
            const std::string& b = alignment.sequences[static_cast<size_t>(j)];
            // Starts from 7 in every field so that an estimator which added to the old contents,
            // or left a field unset, would be noticed.
            PairCounts counts{7, 7, 7};
            estimator->countPair(i, j, counts);
            expectSameCounts(counts, type == DNA ? scalarDnaCounts(a, b) : scalarProteinCounts(a, b));
        }
    }
}

// Lengths just below, at and just above the points where blocks and steps fill up. The step counts
// tested below fit DNA blocks of 64 sites taken 6 at a time, which is 384 sites, and protein
// blocks of 16 sites taken 8 at a time, which is 128. The last length ends in a partly filled
// block for both.
const int32_t cascadeLengths[] = {1, 63, 64, 65, 127, 128, 129, 383, 384, 385, 3001};

// Both sequences must have the same length, and the counts are those of the ordered pair a, b.
PairCounts countOnce(const std::string& a, const std::string& b, SequenceType type) {
    auto store = makeAlignmentStore(GeneratedAlignment{{"a", "b"}, {a, b}}, type, true);
    auto estimator = createEstimator(*store);
    PairCounts counts;
    estimator->countPair(0, 1, counts);
    return counts;
}
} // namespace

TEST(bitDistanceGapTest, ClassifiesTransitionsAndTransversions) {
    // Column by column: A/G and C/T are the 2 transitions, A/C, A/T, G/C and G/T the 4
    // transversions, and no site is skipped.
    expectSameCounts(countOnce("ACAAGG", "GTCTCT", DNA), PairCounts{2, 4, 6});
}

// In the first pair 7 of 12 columns hold a base on both sides: a/A, c/C, g/G, t/A, A/U, u/c and
// U/T. The second pair has no such column, so even its site count is 0.
TEST(bitDistanceGapTest, OnlyAcgtAndUInEitherCaseCount) {
    // U is T: U against A is a transversion, u against C a transition.
    expectSameCounts(countOnce("acgtNU.-ANuU", "ACGANNNAU-cT", DNA), PairCounts{1, 2, 7});
    expectSameCounts(countOnce("----", "ACGT", DNA), PairCounts{0, 0, 0});
}

TEST(bitDistanceGapTest, MatchesScalarRuleOverBlockBoundaries) {
    for (int32_t length : cascadeLengths) {
        SCOPED_TRACE(testing::Message() << "length " << length);
        AlignmentRecipe recipe;
        recipe.count = 5;
        recipe.length = length;
        recipe.seed = 100 + static_cast<uint64_t>(length);
        recipe.letters = "ACGTACGTacgt";
        recipe.divergence = 0.4;
        // Mixes U, which counts as T, with characters that make a site drop out.
        recipe.extra = "NnUu.-RYX?";
        recipe.extraRate = 0.15;
        compareAllPairs(generateAlignment(recipe), DNA);
    }
}

// More than 6 * 8 * 128 blocks: level 3 runs two level-2 steps.
TEST(bitDistanceGapTest, MatchesScalarRuleBeyondOneLevel2Step) {
    AlignmentRecipe recipe;
    recipe.count = 3;
    recipe.length = 400000;
    recipe.seed = 7;
    recipe.divergence = 0.5;
    recipe.extra = "-N";
    recipe.extraRate = 0.1;
    const GeneratedAlignment alignment = generateAlignment(recipe);
    auto store = makeAlignmentStore(alignment, DNA, true);
    // Built as the concrete class, not through createEstimator, because the step counts are read
    // from it.
    bitDistanceGap estimator(*store);
    // 400000 sites make 6250 blocks of 64. Rounded up, 6250 / 6 is 1042, 6250 / 48 is 131 and 6250
    // / 6144 is 2.
    EXPECT_EQ(estimator.getLevel0Steps(), 1042u);
    EXPECT_EQ(estimator.getLevel1Steps(), 131u);
    EXPECT_EQ(estimator.getLevel2Steps(), 2u);
    EXPECT_EQ(estimator.getTopPasses(), 2u);
    compareAllPairs(alignment, DNA);
}

TEST(bitDistanceGapTest, StepCountsOfAShortAlignment) {
    auto store = makeAlignmentStore(
        GeneratedAlignment{{"a", "b"}, {std::string(100, 'A'), std::string(100, 'C')}}, DNA, true);
    bitDistanceGap estimator(*store);
    EXPECT_EQ(estimator.getLevel0Steps(), 1u); // B = 7
    EXPECT_EQ(estimator.getLevel1Steps(), 1u);
    EXPECT_EQ(estimator.getLevel2Steps(), 1u);
    EXPECT_EQ(estimator.getTopPasses(), 2u); // one spare pass when G2 is not a multiple of 32768
}

TEST(bitDistanceProteinTest, GapLettersAreNotCompared) {
    // Seven of the eight columns hold a gap character, so only the final A/A is a site.
    expectSameCounts(countOnce("XZBJ?.-A", "AAAAAAAA", PROTEIN), PairCounts{0, 0, 1});
    expectSameCounts(countOnce("xzbjW", "AAAAW", PROTEIN), PairCounts{0, 0, 1});
}

TEST(bitDistanceProteinTest, LetterCaseDoesNotMatter) {
    // a/A, K/K and w/W are equal once case is ignored; q/E is the one difference among 4 sites.
    expectSameCounts(countOnce("aKwq", "AKWE", PROTEIN), PairCounts{1, 0, 4});
}

TEST(bitDistanceProteinTest, IdenticalWithoutGapsCountsEverySite) {
    // 256 is one more than an 8-bit count can hold, so a count that wrapped around would show up
    // as 0.
    expectSameCounts(countOnce(std::string(256, 'W'), std::string(256, 'W'), PROTEIN), PairCounts{0, 0, 256});
}

TEST(bitDistanceProteinTest, MatchesScalarRuleOverBlockBoundaries) {
    for (int32_t length : cascadeLengths) {
        SCOPED_TRACE(testing::Message() << "length " << length);
        AlignmentRecipe recipe;
        recipe.count = 5;
        recipe.length = length;
        recipe.seed = 200 + static_cast<uint64_t>(length);
        recipe.letters = "ACDEFGHIKLMNPQRSTVWY";
        recipe.divergence = 0.5;
        // Holds gap characters in both cases, and also lower-case residues, N, U and *, which must
        // still be compared.
        recipe.extra = "-.?XZBJxzbjacdNU*";
        recipe.extraRate = 0.15;
        compareAllPairs(generateAlignment(recipe), PROTEIN);
    }
}

// More than 8 * 31 * 128 blocks: level 2 makes two passes.
TEST(bitDistanceProteinTest, MatchesScalarRuleBeyondOneLevel2Pass) {
    AlignmentRecipe recipe;
    recipe.count = 3;
    recipe.length = 520000;
    recipe.seed = 9;
    recipe.letters = "ACDEFGHIKLMNPQRSTVWY";
    recipe.divergence = 0.5;
    recipe.extra = "-X";
    recipe.extraRate = 0.1;
    const GeneratedAlignment alignment = generateAlignment(recipe);
    auto store = makeAlignmentStore(alignment, PROTEIN, true);
    bitDistanceProtein estimator(*store);
    // 520000 sites make 32500 blocks of 16. Rounded up, 32500 / 8 is 4063, 32500 / 248 is 132 and
    // 32500 / 31744 is 2.
    EXPECT_EQ(estimator.getLevel0Steps(), 4063u);
    EXPECT_EQ(estimator.getLevel1Steps(), 132u);
    EXPECT_EQ(estimator.getLevel2Steps(), 2u);
    EXPECT_EQ(estimator.getTopPasses(), 1u);
    compareAllPairs(alignment, PROTEIN);
}

TEST(DistanceEstimateTest, CreatesTheEstimatorOfTheForm) {
    const GeneratedAlignment dna{{"a", "b"}, {"ACGT", "ACGA"}};
    const GeneratedAlignment protein{{"a", "b"}, {"WKLM", "WKLA"}};
    // The last argument of makeAlignmentStore decides the form: true leads to a bit estimator,
    // false to simpleDistanceCalculator for DNA and protein alike. Store and estimator are
    // temporaries that live until the end of the full expression, which is enough because only the
    // result of the cast is tested.
    EXPECT_NE(dynamic_cast<bitDistanceGap*>(createEstimator(*makeAlignmentStore(dna, DNA, true)).get()),
              nullptr);
    EXPECT_NE(
        dynamic_cast<bitDistanceProtein*>(createEstimator(*makeAlignmentStore(protein, PROTEIN, true)).get()),
        nullptr);
    EXPECT_NE(
        dynamic_cast<simpleDistanceCalculator*>(createEstimator(*makeAlignmentStore(dna, DNA, false)).get()),
        nullptr);
    EXPECT_NE(dynamic_cast<simpleDistanceCalculator*>(
                  createEstimator(*makeAlignmentStore(protein, PROTEIN, false)).get()),
              nullptr);
}

TEST(DistanceEstimateTest, RejectsUnknownSequenceType) {
    auto store = makeAlignmentStore(GeneratedAlignment{{"a", "b"}, {"ACGT", "ACGA"}}, DNA, true);
    // The type is changed after the store was built as valid DNA, so the failure comes from
    // createEstimator and not from building the store.
    store->sequenceType = 7;
    expectFailure([&] { createEstimator(*store); }, "ERROR: Unknown sequence type \"7\"\n");
}
