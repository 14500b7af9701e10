/*
 * Checks how the store decides the sequence type, normalises residues, packs them into 128-bit
 * blocks and draws bootstrap columns. makeStore adds all rows and then calls decideSequenceType,
 * after which the residues are available either as text or as bit planes, depending on
 * fastDistance. siteCode reads single sites back out of a plane, so the packed form can be
 * compared site by site with the letters that went in. The bootstrap tests use the recorded column
 * draws to predict each sampled site, either from the input rows or from a second store that is
 * never resampled.
 */
#include "input/dataloader.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

// The s-bit code of site k of an encoded plane, read through the word layout.
uint32_t siteCode(const BlockSequence& plane, size_t k, unsigned bitsPerSite) {
    // With 2 bits a word holds 16 sites, so site 70 is in word 70 / 16 = 4, which is word 0 of
    // block 1, at shift 2 * (70 % 16) = 12. With 8 bits a word holds 4 sites. The width must
    // divide 32 and be less than 32, since a shift of 1u by 32 is undefined. Nothing checks k, so
    // callers keep it below the sites of the plane.
    const size_t perWord = 32 / bitsPerSite;
    const size_t word = k / perWord;
    return (plane[word / 4].words[word % 4] >> (bitsPerSite * (k % perWord))) & ((1u << bitsPerSite) - 1);
}

std::unique_ptr<dataloader> makeStore(bool fast, SequenceType type, const std::vector<std::string>& rows) {
    // The form and any given type are set before the first row is added. Rows are named "0", "1"
    // and so on, which keeps the names distinct.
    auto store = std::make_unique<dataloader>();
    store->fastDistance = fast;
    store->sequenceType = type;
    for (size_t i = 0; i < rows.size(); ++i)
        store->addSequence(std::to_string(i), rows[i]);
    // Comes after the last row because the decision weighs the letters of the whole alignment. The
    // getters for residues, blocks and filler are read only after this call.
    store->decideSequenceType();
    return store;
}

std::string textOf(const TextSequence& sequence) {
    return std::string(sequence.begin(), sequence.end());
}

} // namespace

TEST(dataloaderTest, DecidesTheTypeFromTheLettersOfTheWholeAlignment) {
    struct Row {
        const char* name;
        std::vector<std::string> rows;
        SequenceType given;
        SequenceType expected;
    };
    const std::string dna(60, 'A');
    std::string withR = dna;
    withR[0] = 'R';
    // 10 ambiguity codes among 100 letters.
    std::vector<std::string> codesFirst(10, "ACGTACGTAC");
    codesFirst[0] = "RYKMSWRYKM";
    // The bound of 90 % is inclusive and counts letters over all rows. ACGTACGTAR with ACGTACGTAY
    // has 18 nucleotides in 20 letters, exactly 90 %, and is DNA; a further R makes it 17 in 20,
    // or 85 %, and so PROTEIN. Gaps, symbols and digits stay out of both counts, and an alignment
    // without letters falls to DNA. A type that was given wins over the letters, even for MKLVWWE
    // given as DNA.
    const Row rows[] = {
        {"nucleotides and gaps", {"ACGTN-ACGT", "acgu..acgt"}, UNKNOWN, DNA},
        {"symbols and digits are no letters", {"ACGU.?*!0129-A", "ACGU.?*!0129-A"}, UNKNOWN, DNA},
        {"protein letters", {"MKLVWWE", "MKLVWWQ"}, UNKNOWN, PROTEIN},
        // An ambiguity code in the first sequence once made a nucleotide alignment protein.
        {"an R in the first sequence", {withR, dna}, UNKNOWN, DNA},
        {"a first sequence of ambiguity codes", codesFirst, UNKNOWN, DNA},
        {"exactly 90 % nucleotides", {"ACGTACGTAR", "ACGTACGTAY"}, UNKNOWN, DNA},
        {"less than 90 % nucleotides", {"ACGTACGTRR", "ACGTACGTAY"}, UNKNOWN, PROTEIN},
        {"protein in a later sequence", {"ACGTACGT", "MKLVWWEQ"}, UNKNOWN, PROTEIN},
        {"no letters at all", {"----", "...."}, UNKNOWN, DNA},
        {"-t p", {"ACGTACGT", "ACGTACGT"}, PROTEIN, PROTEIN},
        {"-t d", {"MKLVWWE", "MKLVWWE"}, DNA, DNA},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        for (bool fast : {false, true}) {
            auto store = makeStore(fast, row.given, row.rows);
            EXPECT_EQ(store->sequenceType, row.expected);
            EXPECT_EQ(store->getSequenceCount(), row.rows.size());
            // Only the form that was asked for is filled, so the count is taken from that one.
            EXPECT_EQ(fast ? store->getBitSequences().size() : store->getSequences().size(), row.rows.size());
        }
    }
}

TEST(dataloaderTest, TextFormNormalisesPerType) {
    struct Row {
        const char* name;
        SequenceType type;
        const char* residues;
        const char* stored;
    };
    // Bytes are replaced one for one and never dropped, so each stored text is as long as its
    // input. The type matters: N is a gap in DNA but a residue in protein, and U turns into T in
    // DNA but stays U in protein.
    const Row rows[] = {
        {"dna keeps ACGT in upper case and U as T", DNA, "ACGTUacgtu", "ACGTTACGTT"},
        {"dna turns everything else into gaps", DNA, "N.-?XnRY*1", "----------"},
        {"protein gap letters", PROTEIN, "-.?BJXZbjxz", "-----------"},
        {"protein keeps the rest in upper case", PROTEIN, "ACGTUNMKLW*acnu", "ACGTUNMKLW*ACNU"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto store = makeStore(false, row.type, {row.residues, row.residues});
        ASSERT_EQ(store->getSequences().size(), 2u);
        EXPECT_EQ(textOf(store->getSequences()[0]), row.stored);
        EXPECT_EQ(textOf(store->getSequences()[1]), row.stored);
        EXPECT_TRUE(store->getBitSequences().empty());
        // Gaps count towards the length, as the columns must stay lined up between sequences.
        EXPECT_EQ(store->getSequenceLength(), std::string(row.residues).size());
    }
}

TEST(dataloaderTest, BlockCountAndFillerFollowTheLength) {
    struct Row {
        SequenceType type;
        size_t length;
        uint32_t blocks;
        int32_t filler;
    };
    // A block holds 64 DNA sites or 16 protein sites. The counts here fit length / 64 + 6 for DNA
    // and length / 16 + 8 for protein, and the filler is what the blocks hold beyond the length.
    // DNA of length 100 gives 1 + 6 = 7 blocks, 448 sites and 348 filler; protein of length 15
    // gives 0 + 8 = 8 blocks, 128 sites and 113 filler. Lengths 63 and 64, and 15 and 16, lie on
    // the two sides of a step.
    const Row rows[] = {
        {DNA, 100, 7, 348},    {DNA, 64, 7, 384},     {DNA, 63, 6, 321},
        {DNA, 0, 6, 384},      {DNA, 1000, 21, 344},  {PROTEIN, 100, 14, 124},
        {PROTEIN, 16, 9, 128}, {PROTEIN, 15, 8, 113}, {PROTEIN, 0, 8, 128},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::to_string(row.type) + " L=" + std::to_string(row.length));
        const std::string residues(row.length, 'A');
        auto store = makeStore(true, row.type, {residues, residues});
        EXPECT_EQ(store->getBlockCount(), row.blocks);
        EXPECT_EQ(store->getFillerLength(), row.filler);
        ASSERT_EQ(store->getBitSequences().size(), 2u);
        for (const auto& sequence : store->getBitSequences()) {
            EXPECT_EQ(sequence.size(), row.blocks);
            // Every sequence must start at an address that is a multiple of 16, which aligned
            // 128-bit loads need.
            EXPECT_EQ(reinterpret_cast<uintptr_t>(sequence.data()) % 16, 0u);
        }
        // DNA needs a second plane for each sequence to mark its gaps. Protein has none, since a
        // gap there is the byte '-' itself.
        EXPECT_EQ(store->getGapMasks().size(), row.type == DNA ? 2u : 0u);
        EXPECT_TRUE(store->getSequences().empty());
    }
}

TEST(dataloaderTest, DnaPlanesHoldTwoBitCodesAndValidity) {
    // 70 sites: crosses a word, a block, and leaves filler in the last data word.
    std::string residues = "AGTCagtcNnUu-.?XRY";
    while (residues.size() < 70)
        residues += "GATTACA";
    // The 18 leading characters plus eight times GATTACA make 74, cut here to 70. Sites 64 to 69
    // then share word 4 with filler sites 70 to 79.
    residues.resize(70);
    // Each pair is the nucleotide code and the validity code. A has code 0, the same as a gap, so
    // only the validity plane tells the two apart.
    const std::map<char, std::pair<uint32_t, uint32_t>> expected = {
        {'A', {0, 1}}, {'G', {1, 1}}, {'T', {2, 1}}, {'C', {3, 1}}, {'a', {0, 1}},
        {'g', {1, 1}}, {'t', {2, 1}}, {'c', {3, 1}}, {'U', {2, 1}}, {'u', {2, 1}},
    };
    auto store = makeStore(true, DNA, {residues, std::string(70, '-')});
    const BlockSequence& nucleotides = store->getBitSequences()[0];
    const BlockSequence& validity = store->getGapMasks()[0];
    // Runs over the whole plane, 7 blocks or 448 sites, so the filler past site 69 is checked too.
    const size_t sites = 64 * size_t{store->getBlockCount()};
    for (size_t k = 0; k < sites; ++k) {
        SCOPED_TRACE("site " + std::to_string(k));
        // Stands for every character not in the map, such as N or '-', and for filler: both planes
        // hold 0 there.
        std::pair<uint32_t, uint32_t> codes{0, 0};
        if (k < residues.size()) {
            auto found = expected.find(residues[k]);
            if (found != expected.end()) codes = found->second;
        }
        EXPECT_EQ(siteCode(nucleotides, k, 2), codes.first);
        EXPECT_EQ(siteCode(validity, k, 2), codes.second);
    }
    // The least significant pair is site 0: "AGTC" gives 00 01 10 11 from the bottom.
    EXPECT_EQ(nucleotides[0].words[0] & 0xFFu, 0b11100100u);
    // The second sequence is gaps only, so its mask must be zero throughout, filler included.
    for (const auto& block : store->getGapMasks()[1]) {
        for (uint32_t word : block.words)
            EXPECT_EQ(word, 0u);
    }
}

TEST(dataloaderTest, ProteinBytesAreNormalisedWithGapFiller) {
    const std::string residues = "MKxB.?Jz-WAcgtUN*Le"; // 19 sites: the last word is shared with filler
    auto store = makeStore(true, PROTEIN, {residues, residues});
    const BlockSequence& bytes = store->getBitSequences()[0];
    const std::string expected = "MK-------WACGTUN*LE";
    ASSERT_EQ(expected.size(), residues.size());
    // 19 sites take 19 / 16 + 8 = 9 blocks, or 144 sites. Word 4 holds the last three residues and
    // one filler byte, so a word left partly unfilled would show at site 19.
    const size_t sites = 16 * size_t{store->getBlockCount()};
    for (size_t k = 0; k < sites; ++k) {
        SCOPED_TRACE("site " + std::to_string(k));
        const char want = k < expected.size() ? expected[k] : '-';
        // The cast keeps the comparison unsigned, as siteCode returns a value from 0 to 255 while
        // plain char may be signed.
        EXPECT_EQ(siteCode(bytes, k, 8), static_cast<unsigned char>(want));
    }
    // Least significant byte first within a word.
    EXPECT_EQ(bytes[0].words[0],
              uint32_t{'M'} | uint32_t{'K'} << 8 | uint32_t{'-'} << 16 | uint32_t{'-'} << 24);
    EXPECT_TRUE(store->getGapMasks().empty());
}

TEST(dataloaderTest, GivenTypeDecidesTheEncoding) {
    // ACGT alone would be taken for DNA. With PROTEIN given it takes one byte a site and 8 blocks,
    // and site 2 reads back as the letter G.
    auto protein = makeStore(true, PROTEIN, {"ACGT", "ACGT"});
    EXPECT_EQ(protein->getBlockCount(), 8u);
    EXPECT_EQ(siteCode(protein->getBitSequences()[0], 2, 8), uint32_t{'G'});
    EXPECT_TRUE(protein->getGapMasks().empty());

    // Given as DNA, M, K and L turn into gaps with validity 0, and only the A at site 3 is valid.
    auto dna = makeStore(true, DNA, {"MKLA", "MKLA"});
    EXPECT_EQ(dna->getBlockCount(), 6u);
    for (size_t k = 0; k < 3; ++k)
        EXPECT_EQ(siteCode(dna->getGapMasks()[0], k, 2), 0u);
    EXPECT_EQ(siteCode(dna->getGapMasks()[0], 3, 2), 1u);
}

namespace {

// Alignment whose columns are all different, so a sample column shows which column it came from.
std::vector<std::string> distinctColumns(size_t length, const std::string& alphabet, size_t rows) {
    std::vector<std::string> sequences(rows, std::string(length, ' '));
    for (size_t column = 0; column < length; ++column) {
        // Writes the column number in base alphabet.size(), lowest digit in row 0. With "ACGT-"
        // and three rows, column 23 is 3 + 4 * 5, which gives T, '-' and A from the top. Columns
        // differ only while length is at most alphabet.size() to the power of rows: 75 columns fit
        // in 5 * 5 * 5 = 125.
        size_t value = column;
        for (size_t row = 0; row < rows; ++row) {
            sequences[row][column] = alphabet[value % alphabet.size()];
            value /= alphabet.size();
        }
    }
    return sequences;
}

} // namespace

TEST(dataloaderTest, TextSamplesTakeWholeLoadedColumns) {
    const auto rows = distinctColumns(57, "ACDEFGHIKLMNPQRSTVWY", 3);
    auto store = makeStore(false, PROTEIN, rows);
    store->setRandomSeed(7);
    store->prepareBootstrap();
    // Taken before the first sample and compared after each one: resampling must overwrite the
    // residues in place, so that pointers to them stay valid.
    const char* firstData = store->getSequences()[0].data();
    for (int sample = 0; sample < 3; ++sample) {
        SCOPED_TRACE("sample " + std::to_string(sample));
        store->resampleColumns();
        const auto& draws = store->getLastColumnDraws();
        ASSERT_EQ(draws.size(), rows[0].size());
        for (size_t column = 0; column < draws.size(); ++column) {
            // An assertion that stops the test, because the draw is used as an index into the
            // loaded rows just below.
            ASSERT_LT(draws[column], rows[0].size());
            for (size_t j = 0; j < rows.size(); ++j) {
                // Always from the alignment as loaded, never from the previous sample.
                EXPECT_EQ(store->getSequences()[j][column], rows[j][draws[column]]);
            }
        }
        EXPECT_EQ(store->getSequences()[0].data(), firstData);
    }
    EXPECT_EQ(store->getSequenceNames()->size(), 3u);
}

TEST(dataloaderTest, BitSamplesTakeWholeLoadedColumnsAndKeepFiller) {
    struct Row {
        SequenceType type;
        std::string alphabet;
        size_t length;
    };
    // Neither length fills its last data word. 75 DNA sites put 11 into the word for sites 64 to
    // 79, and 21 protein sites put one into the word for sites 20 to 23, so a sample that spills
    // into filler or fails to restore it is caught.
    const Row cases[] = {{DNA, "ACGT-", 75}, {PROTEIN, "ACDEFGHIKLMNPQRSTVWY", 21}};
    for (const auto& row : cases) {
        SCOPED_TRACE(row.type);
        const auto rows = distinctColumns(row.length, row.alphabet, 3);
        auto store = makeStore(true, row.type, rows);
        // Never resampled, so it keeps the loaded codes after the planes of the other store are
        // overwritten.
        auto reference = makeStore(true, row.type, rows);
        const unsigned bits = row.type == PROTEIN ? 8 : 2;
        const size_t sites = (32 / bits) * 4 * size_t{store->getBlockCount()};
        // Filler must look like gaps: the byte '-' for protein, and code 0 with validity 0 for
        // DNA.
        const uint32_t filler = row.type == PROTEIN ? uint32_t{'-'} : 0;
        store->setRandomSeed(11);
        store->prepareBootstrap();
        const Block128* firstData = store->getBitSequences()[0].data();
        for (int sample = 0; sample < 3; ++sample) {
            SCOPED_TRACE("sample " + std::to_string(sample));
            store->resampleBitColumns();
            const auto& draws = store->getLastColumnDraws();
            ASSERT_EQ(draws.size(), row.length);
            for (size_t j = 0; j < rows.size(); ++j) {
                const BlockSequence& sampled = store->getBitSequences()[j];
                const BlockSequence& loaded = reference->getBitSequences()[j];
                for (size_t k = 0; k < sites; ++k) {
                    const uint32_t want = k < row.length ? siteCode(loaded, draws[k], bits) : filler;
                    ASSERT_EQ(siteCode(sampled, k, bits), want) << "sequence " << j << " site " << k;
                    // The mask must follow the same draws as the codes. A and '-' share code 0, so
                    // a mask left unsampled would turn one into the other without changing the
                    // nucleotide plane.
                    if (row.type == DNA) {
                        const uint32_t valid =
                            k < row.length ? siteCode(reference->getGapMasks()[j], draws[k], 2) : 0;
                        ASSERT_EQ(siteCode(store->getGapMasks()[j], k, 2), valid)
                            << "sequence " << j << " site " << k;
                    }
                }
            }
            EXPECT_EQ(store->getBitSequences()[0].data(), firstData);
        }
    }
}

TEST(dataloaderTest, ColumnDrawsAreUniformAndFollowTheSeed) {
    for (uint32_t length : {7u, 20u}) {
        SCOPED_TRACE(length);
        auto store = makeStore(false, PROTEIN, {std::string(length, 'M'), std::string(length, 'K')});
        store->setRandomSeed(20240601);
        std::vector<uint64_t> counts(length, 0);
        // 40000 / 7 = 5714 samples and 40000 / 20 = 2000, so both lengths make about 40000 draws
        // in total. The seed is fixed, which makes the statistic the same on each run.
        const int samples = 40000 / static_cast<int>(length);
        for (int sample = 0; sample < samples; ++sample) {
            store->resampleColumns();
            for (uint32_t draw : store->getLastColumnDraws())
                ++counts[draw];
        }
        const double expected = samples; // samples * length draws spread over length columns
        double chiSquare = 0;
        for (uint64_t count : counts)
            chiSquare += (count - expected) * (count - expected) / expected;
        // 0.1% critical values for 6 and 19 degrees of freedom.
        EXPECT_LT(chiSquare, length == 7 ? 22.46 : 43.82);
    }

    auto first = makeStore(false, DNA, {std::string(30, 'A'), std::string(30, 'C')});
    auto second = makeStore(false, DNA, {std::string(30, 'A'), std::string(30, 'C')});
    first->setRandomSeed(5);
    second->setRandomSeed(5);
    first->resampleColumns();
    second->resampleColumns();
    EXPECT_EQ(first->getLastColumnDraws(), second->getLastColumnDraws());
    // Seeding again on a used store, with another value, must lead to other columns. Only the
    // draws are compared, as the residues of these rows are the same in each column.
    second->setRandomSeed(6);
    second->resampleColumns();
    EXPECT_NE(first->getLastColumnDraws(), second->getLastColumnDraws());
}

TEST(dataloaderTest, SampleOfAReplicateDependsOnTheSeedAndTheReplicateAlone) {
    for (bool fast : {false, true}) {
        SCOPED_TRACE(fast ? "bit form" : "text form");
        const auto rows = distinctColumns(70, "ACGT", 4);
        auto source = makeStore(fast, DNA, rows);
        // Built from the same rows and never handed to drawSample, to show at the end whether the
        // source was changed.
        auto reference = makeStore(fast, DNA, rows);
        auto forward = source->makeSampleStore();
        auto backward = source->makeSampleStore();
        std::vector<std::vector<uint32_t>> draws;
        for (uint64_t r = 0; r < 3; ++r) {
            // The sample store takes the columns from the source, while seed 7 and replicate r fix
            // which ones are drawn.
            forward->drawSample(*source, 7, r);
            draws.push_back(forward->getLastColumnDraws());
            if (!fast) {
                for (size_t j = 0; j < rows.size(); ++j)
                    for (size_t k = 0; k < rows[j].size(); ++k)
                        ASSERT_EQ(forward->getSequences()[j][k], rows[j][draws.back()[k]]);
            } else {
                for (size_t j = 0; j < rows.size(); ++j)
                    for (size_t k = 0; k < rows[j].size(); ++k)
                        ASSERT_EQ(siteCode(forward->getBitSequences()[j], k, 2),
                                  siteCode(reference->getBitSequences()[j], draws.back()[k], 2));
            }
        }
        EXPECT_NE(draws[0], draws[1]);
        EXPECT_NE(draws[1], draws[2]);
        // In another order, on another store: the same columns for the same replicate.
        for (uint64_t r : {2u, 0u, 1u}) {
            // Replicates come as 2, 0, 1 here. If a generator carried its state from one call to
            // the next, the draws would depend on this order and differ from those of the forward
            // store.
            backward->drawSample(*source, 7, r);
            EXPECT_EQ(backward->getLastColumnDraws(), draws[r]) << "replicate " << r;
        }
        // The same replicate number under another seed must give other columns, so both values
        // take part in the draw.
        backward->drawSample(*source, 8, 0);
        EXPECT_NE(backward->getLastColumnDraws(), draws[0]);
        // The source keeps the alignment as loaded.
        EXPECT_EQ(source->getSequences(), reference->getSequences());
        EXPECT_EQ(source->getBitSequences().size(), reference->getBitSequences().size());
        // getSequenceNames returns a pointer, so this compares addresses: the sample store uses
        // the source's own name list and no copy of it.
        EXPECT_EQ(forward->getSequenceNames(), source->getSequenceNames());
    }
}
