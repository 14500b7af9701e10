/*
 * Pins the distance formulas to exact single-precision results and checks how a model is chosen
 * from its name. The case table gives counts and an expected float, which one test compares with
 * modelDistance through bitsOf. Two more tests hold the protein lookup table to known entries and
 * to a distance that does not fall as differences grow. The rest call chooseEvolutionModel with
 * accepted and refused names, reading verbose lines from a string stream.
 */
#include "distance/EvolutionModels.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "tests/support/ExpectFailure.hpp"
#include <sstream>

namespace {
// counts gives the two kinds of difference and then the compared sites. KimDna, with 10 and 5 in
// 100 sites, has p = 0.1 and q = 0.05, and -ln(1 - 2p - q) / 2 - ln(1 - 2q) / 4 is about 0.1702.
// sequenceType is 0 in the DNA cases and 1 in the protein ones.
struct ModelCase {
    const char* name;
    EvolutionModel model;
    int32_t sequenceType;
    PairCounts counts;
    float expected; // compared bit for bit, so the sign of a zero counts
};

// Makes 0 and -0 compare as different, which == on floats does not.
uint32_t bitsOf(float value) {
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

// Under Jukes-Cantor one difference in four DNA sites gives -3/4 ln(1 - (1/4) / (3/4)), about
// 0.3041. Protein has 19/20 in place of 3/4, so it saturates at a proportion of 0.95 instead of
// 0.75. With no difference, -3/4 ln 1 yields -0.
constexpr auto JC = EvolutionModel::JukesCantor;
constexpr auto KIM = EvolutionModel::Kimura;

// Expected values were computed independently, with every single-precision rounding point of
// the models applied by hand; several of them differ in the last bit from an all-double
// computation.
const ModelCase modelCases[] = {
    {"JcIdenticalDnaIsNegativeZero", JC, 0, {0, 0, 10}, -0.0f},
    {"JcNoSitesIsNegativeZero", JC, 0, {0, 0, 0}, -0.0f},
    {"JcThreeOfFourDifferentSaturates", JC, 0, {3, 0, 4}, NO_ESTIMATE},
    {"JcOneOfFour", JC, 0, {1, 0, 4}, 0x1.3765b0p-2f},
    {"JcDnaRoundsProportionToFloat", JC, 0, {3, 0, 7}, 0x1.455cc6p-1f},
    {"JcDnaRoundsProportionToFloatAgain", JC, 0, {7, 0, 11}, 0x1.6a513ep+0f},
    {"JcSumsBothKinds", JC, 0, {10, 7, 1000}, 0x1.19bbb2p-6f},
    {"JcLargeCounts", JC, 0, {123456789, 98765432, 999999937}, 0x1.0ddfa4p-2f},
    {"JcProteinNoSites", JC, 1, {0, 0, 0}, -0.0f},
    {"JcProteinHalf", JC, 1, {50, 0, 100}, 0x1.6b71f2p-1f},
    // 0.95 in single precision is just below 0.95, so x stays below 1.
    {"JcProteinSingleRoundedJustBelowSaturation", JC, 1, {95, 0, 100}, 0x1.148b3cp+4f},
    {"JcProteinSaturated", JC, 1, {96, 0, 100}, NO_ESTIMATE},
    {"KimIdenticalDnaIsNegativeZero", KIM, 0, {0, 0, 10}, -0.0f},
    {"KimDnaNoSites", KIM, 0, {0, 0, 0}, NO_ESTIMATE},
    {"KimDna", KIM, 0, {10, 5, 100}, 0x1.5c87f2p-3f},
    {"KimDnaRoundsSharesToFloat", KIM, 0, {2, 1, 11}, 0x1.69b698p-2f},
    {"KimDnaRoundsSharesToFloatAgain", KIM, 0, {1, 4, 97}, 0x1.b5d100p-5f},
    // With single-precision shares w falls just below 0; in double it would be a tiny positive.
    {"KimDnaThirdsSaturate", KIM, 0, {1, 1, 3}, NO_ESTIMATE},
    {"KimDnaTwoPEqualsOne", KIM, 0, {50, 0, 100}, NO_ESTIMATE},
    {"KimDnaQHalf", KIM, 0, {0, 50, 100}, NO_ESTIMATE},
    {"KimDnaTwoPPlusQAboveOne", KIM, 0, {40, 21, 100}, NO_ESTIMATE},
    {"KimDnaNearSaturation", KIM, 0, {33333, 33333, 100000}, 0x1.820b04p+2f},
    {"KimDnaLargeCounts", KIM, 0, {123456789, 98765432, 999999937}, 0x1.11811ep-2f},
    {"KimProteinIdenticalIsPositiveZero", KIM, 1, {0, 0, 5}, 0.0f},
    {"KimProteinNoSites", KIM, 1, {0, 0, 0}, NO_ESTIMATE},
    {"KimProteinHalf", KIM, 1, {50, 0, 100}, 0x1.98d600p-1f},
    {"KimProteinSquareInSingle", KIM, 1, {1, 0, 7}, 0x1.4579eep-3f},
    {"KimProteinSquareInSingleAgain", KIM, 1, {2, 0, 11}, 0x1.ab9720p-3f},
    {"KimProteinOneThird", KIM, 1, {1, 0, 3}, 0x1.c1e956p-2f},
    {"KimProteinJustBelowTable", KIM, 1, {7499, 0, 10000}, 0x1.fbb218p+0f},
    {"KimProteinTableFirst", KIM, 1, {75, 0, 100}, 1.95f},
    {"KimProteinTableIndex50", KIM, 1, {80, 0, 100}, 2.46f},
    {"KimProteinTableIndex179", KIM, 1, {929, 0, 1000}, 9.45f},
    // 0.93 in single precision lies above 0.93.
    {"KimProteinPointNineThreeIsTen", KIM, 1, {93, 0, 100}, 10.0f},
    {"KimProteinAboveTable", KIM, 1, {94, 0, 100}, 10.0f},
};
} // namespace

TEST(EvolutionModelsTest, DistancesAreBitExact) {
    for (const ModelCase& c : modelCases) {
        SCOPED_TRACE(c.name);
        const float got = modelDistance(c.model, c.counts, c.sequenceType);
        // std::hexfloat prints both values without rounding, so a difference in the last bit is
        // visible in the message.
        EXPECT_EQ(bitsOf(got), bitsOf(c.expected)) << std::hexfloat << got << " expected " << c.expected;
    }
}

TEST(EvolutionModelsTest, KimuraProteinTableEndsAndIsIncreasing) {
    // Entries are distances times 100, and the index is (p - 0.75) * 1000: p = 0.80 reads entry
    // 50, 246, and gives 2.46; p = 0.929 reads entry 179, 945, and gives 9.45.
    EXPECT_EQ(KimuraProteinTable.front(), 195);
    EXPECT_EQ(KimuraProteinTable[50], 246);
    EXPECT_EQ(KimuraProteinTable[179], 945);
    EXPECT_EQ(KimuraProteinTable.back(), 988);
    for (size_t k = 1; k < KimuraProteinTable.size(); ++k)
        EXPECT_GE(KimuraProteinTable[k], KimuraProteinTable[k - 1]) << k;
}

// Every single-precision proportion from 0.75 up to 0.93 lands on a table entry inside the
// table, and the distance never decreases with p.
TEST(EvolutionModelsTest, KimuraProteinTableRangeIsCoveredMonotonically) {
    float previous = 0.0f;
    // Steps of 0.0001 in p, about ten for each table entry, so a slip in rounding the index would
    // show as a falling distance. The walk goes on to 0.94, past the table, where the distance
    // stays at 10.
    for (uint64_t differences = 7500; differences <= 9400; ++differences) {
        const float d = kimuraDistance(PairCounts{differences, 0, 10000}, 1);
        ASSERT_GE(d, previous) << differences;
        ASSERT_LE(d, 10.0f);
        previous = d;
    }
}

TEST(EvolutionModelsTest, ChoosesModelFromItsName) {
    std::ostringstream lines;
    const Reporter quiet(lines, false);
    EXPECT_EQ(chooseEvolutionModel("jc", quiet), EvolutionModel::JukesCantor);
    EXPECT_EQ(chooseEvolutionModel("kim", quiet), EvolutionModel::Kimura);
    // An empty name is accepted and means the default model.
    EXPECT_EQ(chooseEvolutionModel("", quiet), EvolutionModel::Kimura);
    EXPECT_EQ(lines.str(), "");
}

TEST(EvolutionModelsTest, VerboseNamesTheModel) {
    std::ostringstream lines;
    const Reporter verbose(lines, true);
    chooseEvolutionModel("jc", verbose);
    chooseEvolutionModel("", verbose);
    EXPECT_EQ(lines.str(),
              "Using JC algorithm to calculate distances\nUsing Kimura algorithm to calculate distances\n");
}

TEST(EvolutionModelsTest, RejectsOtherModelTexts) {
    // Names must match exactly: other case, a longer or shorter word and a leading blank are all
    // refused.
    for (const char* text : {"JC", "Kim", "kimura", "j", " kim"}) {
        SCOPED_TRACE(text);
        expectFailure([&] { chooseEvolutionModel(text); }, "ERROR: Unknown sequence evolution model\n");
    }
}
