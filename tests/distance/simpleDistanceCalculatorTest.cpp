/*
 * Checks pair counting on short pairs that can be worked out by hand. Each table row fills a new
 * store with two sequences, a calculator is built on that store, and its three counts for indexes
 * 0 and 1 are compared with the row. The sequence type is set before the sequences are added,
 * because letters are normalised differently for DNA and protein.
 */
#include "distance/simpleDistanceCalculator.hpp"

#include <gtest/gtest.h>

#include <string>

#include "input/dataloader.hpp"

namespace {
struct PlainCase {
    const char* name;
    SequenceType type;
    const char* first;
    const char* second;
    // For ACGT- against GTGA-, A/G and C/T are transitions, G/G is equal, T/A is a transversion
    // and the shared gap is skipped: 2, 1 and 4 sites. Protein rows expect their differences here.
    uint64_t transitions;
    uint64_t transversions;
    uint64_t sites;
};

// The rows follow the store's normalisation: N and '.' become '-' for DNA; '.', X, B become
// '-' for protein; letters are stored in upper case and U as T, so every rule is symmetric.
const PlainCase plainCases[] = {
    {"DnaTransitionsAndTransversion", DNA, "ACGT-", "GTGA-", 2, 1, 4},
    {"DnaGapInEitherIsSkipped", DNA, "A-CG", "-AAG", 0, 1, 2},
    {"DnaUAgainstAIsTransversion", DNA, "U", "A", 0, 1, 1},
    {"DnaAAgainstUIsTransversion", DNA, "A", "U", 0, 1, 1},
    {"DnaUAgainstCIsTransition", DNA, "uU", "CT", 1, 0, 2},
    {"DnaLowerAgainstUpperIsTheSame", DNA, "a", "A", 0, 0, 1},
    {"DnaUpperAgainstLowerIsTransversion", DNA, "G", "c", 0, 1, 1},
    {"DnaLowerCaseTransition", DNA, "ac", "gt", 2, 0, 2},
    {"DnaNAndDotAreSkipped", DNA, "NA.C", "AAAC", 0, 0, 2},
    {"DnaGapsOnly", DNA, "----", "----", 0, 0, 0},
    {"ProteinDotAndGapSkipped", PROTEIN, "AC.-Y", "AD-KY", 1, 0, 3},
    {"ProteinXAndBAreSkipped", PROTEIN, "XBW", "AAW", 0, 0, 1},
    {"ProteinCaseDoesNotMatter", PROTEIN, "aKq", "AKE", 1, 0, 3},
    {"ProteinGapsOnly", PROTEIN, "---", "---", 0, 0, 0},
};
} // namespace

TEST(simpleDistanceCalculatorTest, CountsByGapAndLetterRules) {
    for (const PlainCase& c : plainCases) {
        SCOPED_TRACE(c.name);
        dataloader store;
        store.sequenceType = c.type;
        store.fastDistance = false;
        store.addSequence("a", c.first);
        store.addSequence("b", c.second);
        simpleDistanceCalculator calculator(store);
        // No row expects a 9, so a count left untouched or added to is noticed.
        PairCounts counts{9, 9, 9};
        EXPECT_EQ(calculator.countPair(0, 1, counts), &counts);
        EXPECT_EQ(counts.transitions, c.transitions);
        EXPECT_EQ(counts.transversions, c.transversions);
        EXPECT_EQ(counts.sites, c.sites);
    }
}
