/*
 * Loads FASTA files and checks the names, residues, alignment length and sequence type that come
 * out, or the message of the failure. loadFile sets the options of a new store before calling
 * load, and the tests then read the result through the getters. Residues are kept either as text
 * or, with fastDistance, as blocks of words; texts() shows the first form, and the fixture test
 * compares the second word by word. Malformed files are tried in both forms and must fail alike.
 */
#include "input/dataloaderFasta.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/ExpectFailure.hpp"
#include "tests/support/TemporaryDirectory.hpp"

namespace {

// Both options are set before load because they steer it: fastDistance picks the form of the
// residues, and a type other than UNKNOWN spares the file from having its type decided by its
// content.
std::unique_ptr<dataloaderFasta> loadFile(const std::string& path, bool fast, SequenceType type = UNKNOWN) {
    auto store = std::make_unique<dataloaderFasta>();
    store->fastDistance = fast;
    store->sequenceType = type;
    store->load(path);
    return store;
}

std::vector<std::string> texts(const dataloader& store) {
    std::vector<std::string> result;
    for (const auto& sequence : store.getSequences())
        result.emplace_back(sequence.begin(), sequence.end());
    return result;
}

const std::string dataDirectory = QUORVEX_TEST_DATA;

} // namespace

TEST(dataloaderFastaTest, ReadsTheRealFixtureInBothFormsAndWithCrLf) {
    const std::string path = dataDirectory + "/protein204.fa";
    std::string crlfText;
    // Makes a second copy of the fixture with a carriage return before each line feed. Its names
    // and residues must come out the same, so the two files can be compared directly.
    for (char c : readWholeFile(path)) {
        if (c == '\n') crlfText += '\r';
        crlfText += c;
    }
    TemporaryDirectory dir;
    const std::string crlfPath = dir.write("crlf.fa", crlfText);
    auto text = loadFile(path, false);
    auto bits = loadFile(path, true);
    auto crlf = loadFile(crlfPath, false);
    auto crlfBits = loadFile(crlfPath, true);
    for (const dataloader* store : {text.get(), bits.get(), crlf.get(), crlfBits.get()}) {
        EXPECT_EQ(store->getSequenceCount(), 204u);
        ASSERT_EQ(store->getSequenceNames()->size(), 204u);
        EXPECT_EQ(store->getSequenceNames()->front(), "N3289");
        EXPECT_EQ(store->getSequenceNames()->back(), "N157");
        EXPECT_EQ(store->getSequenceLength(), 197u);
        EXPECT_EQ(store->sequenceType, PROTEIN);
    }
    EXPECT_EQ(texts(*text).size(), 204u);
    EXPECT_EQ(texts(*crlf), texts(*text));
    EXPECT_EQ(*crlf->getSequenceNames(), *text->getSequenceNames());
    // 197 / 16 is cut to 12, so 20 blocks are expected for each sequence.
    EXPECT_EQ(bits->getBlockCount(), 197u / 16 + 8);
    for (size_t j = 0; j < 204; ++j) {
        for (uint32_t b = 0; b < bits->getBlockCount(); ++b) {
            for (int w = 0; w < 4; ++w) {
                ASSERT_EQ(bits->getBitSequences()[j][b].words[w], crlfBits->getBitSequences()[j][b].words[w]);
            }
        }
    }
}

TEST(dataloaderFastaTest, ReadsRecordLayouts) {
    struct Row {
        const char* name;
        std::string text;
        std::vector<std::string> names;
        std::vector<std::string> sequences; // text form, read as protein so residues stay visible
    };
    // A name ends at a tab or line end and keeps its spaces, even leading and trailing ones. Bytes
    // from 0x80 up are kept in names but skipped among residues, so "G\x80T \xff" is read as "GT".
    // '>' and ';' have a special meaning only at the start of a line.
    const Row rows[] = {
        {"residues over several lines", ">a\nAC\n\nGT\n\n>b\nA\nCGA\n", {"a", "b"}, {"ACGT", "ACGA"}},
        {"last line without line feed", ">a\nACGT\n>b\nACGA", {"a", "b"}, {"ACGT", "ACGA"}},
        {"names keep their spaces", ">a one two \nAC\n> b\nGT\n", {"a one two ", " b"}, {"AC", "GT"}},
        {"crlf ends the name before the carriage return",
         ">a x\r\nAC\r\n>b\r\nGT\r\n",
         {"a x", "b"},
         {"AC", "GT"}},
        {"comments between residue lines", ";top\n>a\nA\n;note\nC\n>b\n;x\nGT\n", {"a", "b"}, {"AC", "GT"}},
        {"'>' and ';' inside a line are residues", ">a\nA>;C\n>b\n;c\nAC;>\n", {"a", "b"}, {"A>;C", "AC;>"}},
        {"blanks and control bytes are skipped",
         ">a\n A C\t\x01\n>b\nG\x80T \xff\n",
         {"a", "b"},
         {"AC", "GT"}},
        {"a tab ends the name and the rest of the header",
         ">a\tQQQQ\nAC\n>b\nGT\n",
         {"a", "b"},
         {"AC", "GT"}},
        {"names keep bytes from 0x80 up",
         ">ab\xc3\xa9 cd\nAC\n>b\nGT\n",
         {"ab\xc3\xa9 cd", "b"},
         {"AC", "GT"}},
        {"empty name", ">\nAC\n>b\nGT\n", {"", "b"}, {"AC", "GT"}},
        {"blank lines before the first header", "\n  \n>a\nAC\n>b\nGT\n", {"a", "b"}, {"AC", "GT"}},
    };
    TemporaryDirectory dir;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto store = loadFile(dir.write("in.fa", row.text), false, PROTEIN);
        EXPECT_EQ(*store->getSequenceNames(), row.names);
        EXPECT_EQ(texts(*store), row.sequences);
        EXPECT_EQ(store->getSequenceCount(), row.sequences.size());
    }
}

TEST(dataloaderFastaTest, DecidesTheTypeOnTheWholeAlignment) {
    // An ambiguity code in the first record leaves the alignment DNA.
    TemporaryDirectory dir;
    auto store = loadFile(dir.write("in.fa", ">a\nacgR\nN-\n>b\nacguac\n>c\nACGTAC\n>d\nACGTAC\n"), false);
    EXPECT_EQ(store->sequenceType, DNA);
    // Lower case is raised and U becomes T, so "acguac" gives "ACGTAC". R and N become gaps, so
    // the first record, "acgR" and "N-" over two lines, gives "ACG---".
    EXPECT_EQ(texts(*store), (std::vector<std::string>{"ACG---", "ACGTAC", "ACGTAC", "ACGTAC"}));
}

TEST(dataloaderFastaTest, RefusesMalformedFiles) {
    const std::string lengthTwo = " while the preceding sequences in the alignment which have length ";
    struct Row {
        const char* name;
        std::string text;
        std::string message;
    };
    // Sequences are numbered from 0 and lines from 1. Length is summed over a record's lines, so
    // "A" and "CG" make 3 against the 2 before them. The text with a NUL is given its length of
    // 13, since the string would otherwise end at that byte. The endless name has 65537 bytes, one
    // more than allowed.
    const Row rows[] = {
        {"second record shorter", ">a\nACGT\n>b\nACG\n",
         "ERROR: Sequence 1 has length 3" + lengthTwo + "4.\n"},
        {"third record longer", ">a\nAC\n>b\nAC\n>c\nA\nCG\n",
         "ERROR: Sequence 2 has length 3" + lengthTwo + "2.\n"},
        {"header without residues", ">a\nACGT\n>b\n\n>c\nACGT\n",
         "ERROR: Sequence 1 ('b') has no residues.\n"},
        {"last header without residues", ">a\nACGT\n>b x\n", "ERROR: Sequence 1 ('b x') has no residues.\n"},
        {"first header without residues", ">a\n>b\nACGT\n", "ERROR: Sequence 0 ('a') has no residues.\n"},
        {"one record", ">a\nACGT\n",
         "Found 1 sequences in the input file. At least 2 sequences are needed to build a tree.\n"},
        {"no record", ";only a comment\n",
         "Found 0 sequences in the input file. At least 2 sequences are needed to build a tree.\n"},
        {"residues before the first header", "\nACGT\n>a\nACGT\n",
         "ERROR: Line 2 holds residues before the first header line (a line beginning with '>').\n"},
        {"same name twice", ">a x\nAC\n>b\nAC\n>a x\nGT\n",
         "ERROR: Sequences 0 and 2 are both named 'a x'.\n"},
        {"DEL in a name", ">a\nAC\n>b\x7f\nGT\n",
         "ERROR: The name of sequence 1 holds the control byte 127.\n"},
        {"NUL in a name", std::string(">a\nAC\n>b\0\nGT\n", 13),
         "ERROR: The name of sequence 1 holds the control byte 0.\n"},
        {"a name without end", ">" + std::string(65537, 'n') + "\nAC\n>b\nGT\n",
         "ERROR: The name of sequence 0 is longer than 65536 bytes.\n"},
    };
    TemporaryDirectory dir;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string path = dir.write("in.fa", row.text);
        // The message must not depend on the form in which residues are stored.
        for (bool fast : {false, true}) {
            expectFailure([&] { loadFile(path, fast); }, row.message);
        }
    }
    expectFailure([&] { loadFile(dir.file("missing.fa"), true); },
                  "ERROR: Could not read file: " + dir.file("missing.fa") + "\n");
    // A directory exists but cannot be read as a file, and it must give the same message as a
    // missing one.
    expectFailure([&] { loadFile(dir.path(), true); }, "ERROR: Could not read file: " + dir.path() + "\n");
}
