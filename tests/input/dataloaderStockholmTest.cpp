/*
 * Loads Stockholm alignments from disk and checks the names, residues, length and type they yield,
 * and the exact message when a file is refused. Most tests go through loadFile, which sets the
 * form and type on a new store before it calls load, then compare what the store's getters return.
 * Fixture files are read in text and bit form and with both kinds of line end, while small texts
 * written to a temporary directory cover single layout rules. Tables of rows drive these tests,
 * and SCOPED_TRACE names the row in a failure.
 */
#include "input/dataloaderStockholm.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "tests/support/ExpectFailure.hpp"
#include "tests/support/TemporaryDirectory.hpp"

namespace {

std::unique_ptr<dataloaderStockholm> loadFile(const std::string& path, bool fast,
                                              SequenceType type = UNKNOWN) {
    // Form and type are set before load, which does the reading and the encoding in one call. With
    // UNKNOWN the type is decided from the residues, and the caller can read the result from
    // sequenceType afterwards.
    auto store = std::make_unique<dataloaderStockholm>();
    store->fastDistance = fast;
    store->sequenceType = type;
    store->load(path);
    return store;
}

std::vector<std::string> texts(const dataloader& store) {
    // Copies the residues into plain strings so that they compare with literals. This reads the
    // text form only: a store loaded with fastDistance on keeps its residues as bits and would
    // give an empty list.
    std::vector<std::string> result;
    for (const auto& sequence : store.getSequences())
        result.emplace_back(sequence.begin(), sequence.end());
    return result;
}

std::string withCarriageReturns(const std::string& text) {
    std::string result;
    for (char c : text) {
        // The return goes in before the line feed, so "a\n" becomes "a\r\n". Input must have bare
        // line feeds, since one that already ends in CR LF would get a second return.
        if (c == '\n') result += '\r';
        result += c;
    }
    return result;
}

const std::string dataDirectory = QUORVEX_TEST_DATA;

} // namespace

TEST(dataloaderStockholmTest, ReadsTheRealFixturesInBothForms) {
    struct Row {
        const char* file;
        uint32_t count;
        const char* firstName;
        const char* lastName;
        uint32_t length;
        SequenceType type;
    };
    const Row rows[] = {
        {"cysprot.sth", 7, "CATH_HUMAN/1-335", "CYS1_DICDI/1-343", 393, PROTEIN},
        {"trna5.sth", 5, "tRNA1", "tRNA5", 74, DNA},
    };
    TemporaryDirectory dir;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.file);
        const std::string path = dataDirectory + "/" + row.file;
        auto text = loadFile(path, false);
        auto bits = loadFile(path, true);
        // The same file with CR LF line ends reads the same.
        auto crlf = loadFile(dir.write("crlf.sth", withCarriageReturns(readWholeFile(path))), false);
        // Reads the file written for the store above, so this load has to come after that write.
        auto crlfBits = loadFile(dir.file("crlf.sth"), true);
        for (const dataloader* store : {text.get(), bits.get(), crlf.get(), crlfBits.get()}) {
            EXPECT_EQ(store->getSequenceCount(), row.count);
            // Stops here on a wrong count, because front() and back() below are undefined on an
            // empty list.
            ASSERT_EQ(store->getSequenceNames()->size(), row.count);
            EXPECT_EQ(store->getSequenceNames()->front(), row.firstName);
            EXPECT_EQ(store->getSequenceNames()->back(), row.lastName);
            EXPECT_EQ(store->getSequenceLength(), row.length);
            // Both fixtures are loaded with UNKNOWN, so this checks the type that load worked out
            // and wrote back into the field.
            EXPECT_EQ(store->sequenceType, row.type);
        }
        EXPECT_EQ(*crlf->getSequenceNames(), *text->getSequenceNames());
        EXPECT_EQ(texts(*crlf), texts(*text));
        EXPECT_EQ(texts(*text).size(), row.count);
        // Has to hold before the loops index by sequence. The planes are then compared word by
        // word, four 32-bit words to a block and filler blocks included, so a stray return stored
        // as a site would show.
        ASSERT_EQ(bits->getBitSequences().size(), row.count);
        for (uint32_t j = 0; j < row.count; ++j) {
            for (uint32_t b = 0; b < bits->getBlockCount(); ++b) {
                for (int w = 0; w < 4; ++w) {
                    ASSERT_EQ(bits->getBitSequences()[j][b].words[w],
                              crlfBits->getBitSequences()[j][b].words[w]);
                }
            }
        }
    }
}

TEST(dataloaderStockholmTest, ReadsLineLayouts) {
    struct Row {
        const char* name;
        std::string text;
        std::vector<std::string> names;
        std::vector<std::string> sequences; // text form, read as protein so residues stay visible
    };
    // Residue bytes are filtered, not only split at blanks: 0x01, 0x80 and 0xff vanish from "ACG",
    // while 0x7f stays in "G\x7fT". The literal is split after \x01 because the C that follows
    // would otherwise be read as part of the hex escape. In the row with another order, b comes
    // first in the second block, yet a still ends as ACGT + C and b as TTTT + G.
    const Row rows[] = {
        {"last line without line feed", "a ACGT\nb ACGA\n//", {"a", "b"}, {"ACGT", "ACGA"}},
        {"text after the end marker",
         "a AC\nb GT\n//\nc ACGTACGT\n# STOCKHOLM 1.0\nd Q\n//\n",
         {"a", "b"},
         {"AC", "GT"}},
        {"markup anywhere",
         "# STOCKHOLM 1.0\n#=GF ID x\na AC\n#=GR a PP 99\nb GT\n#=GC SS_cons ..\n//\n",
         {"a", "b"},
         {"AC", "GT"}},
        {"residue groups are joined",
         "a ACGT ACGT\nb  AC\tGTAC  GT\t\n//\n",
         {"a", "b"},
         {"ACGTACGT", "ACGTACGT"}},
        {"tab after the name", "a\tACGT\nb \t ACGA\n//\n", {"a", "b"}, {"ACGT", "ACGA"}},
        {"names keep punctuation", "x/1-20 AC\nQ.9|z:2 GT\n//\n", {"x/1-20", "Q.9|z:2"}, {"AC", "GT"}},
        {"single slash starts a name", "/a AC\n/ GT\n//\n", {"/a", "/"}, {"AC", "GT"}},
        {"names keep bytes from 0x80 up",
         "Populus_\xc3\x97_a AC\nPopulus_\xc3\x97_b GT\n//\n",
         {"Populus_\xc3\x97_a", "Populus_\xc3\x97_b"},
         {"AC", "GT"}},
        {"empty lines are skipped", "\n# x\n\na AC\n\n\nb GT\n\n//\n", {"a", "b"}, {"AC", "GT"}},
        {"blank-only lines are skipped", "a AC\n  \t \nb GT\n \n//\n", {"a", "b"}, {"AC", "GT"}},
        {"crlf with empty lines", "# x\r\n\r\na AC\r\nb GT\r\n\r\n//\r\n", {"a", "b"}, {"AC", "GT"}},
        {"non-residue bytes are skipped",
         "a A\x01"
         "C\x80\xff"
         "G\n"
         "b G\x7fT\n//\n",
         {"a", "b"},
         {"ACG", "G\x7fT"}},
        {"empty sequences", "a \nb\t\n//\n", {"a", "b"}, {"", ""}},
        // Interleaved as HMMER and Rfam write it: residues joined over the blocks by name.
        {"interleaved, blocks of equal width",
         "# STOCKHOLM 1.0\n#=GS a DE x\na AC\nb GT\n#=GC SS_cons ..\n\na GG\nb TT\n\na CC\nb AA\n//\n",
         {"a", "b"},
         {"ACGGCC", "GTTTAA"}},
        {"interleaved, shorter last block, other order in a block",
         "a ACGT\nb TTTT\n\n#=GR a PP 99\nb G\na C\n//\n",
         {"a", "b"},
         {"ACGTC", "TTTTG"}},
        {"new names after a blank line are new sequences", "a AC\n\nb GT\n//\n", {"a", "b"}, {"AC", "GT"}},
    };
    TemporaryDirectory dir;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // One file name serves every row, so each load has to be over before the next row is
        // written.
        auto store = loadFile(dir.write("in.sth", row.text), false, PROTEIN);
        EXPECT_EQ(*store->getSequenceNames(), row.names);
        EXPECT_EQ(texts(*store), row.sequences);
        EXPECT_EQ(store->getSequenceCount(), row.sequences.size());
    }
}

TEST(dataloaderStockholmTest, VerboseSummary) {
    auto store = std::make_unique<dataloaderStockholm>();
    store->fastDistance = true;
    std::ostringstream lines;
    // The store holds only a pointer to the reporter, which writes into the stream, so both have
    // to stay alive through load.
    const Reporter verbose(lines, true);
    store->reporter = &verbose;
    store->load(dataDirectory + "/trna5.sth");
    EXPECT_EQ(lines.str(), "Input type determined as DNA.\nNumber of sequences: 5\nSequence length: 74\n");
}

TEST(dataloaderStockholmTest, RefusesMalformedFiles) {
    const std::string lengthTwo = " while the preceding sequences in the alignment has length ";
    const std::string noEnd =
        "Stream ended unexpectedly. Did not find '//' marking the end of the alignment\n";
    struct Row {
        const char* name;
        std::string text;
        std::string message;
    };
    const Row rows[] = {
        {"no end marker", "a ACGT\nb ACGT\n", noEnd},
        {"empty file", "", noEnd},
        {"a single slash at the end", "a ACGT\nb ACGT\n/", noEnd},
        {"comment without line feed", "a ACGT\nb ACGT\n# end", noEnd},
        {"second line shorter", "a ACGT\nb ACG\n//\n", "ERROR: Sequence 1 has length 3" + lengthTwo + "4.\n"},
        {"interleaved block lacking a sequence", "a ACGT\nb ACGT\n\na AC\n//\n",
         "ERROR: Sequence 1 has length 4" + lengthTwo + "6.\n"},
        {"interleaved block with a name the first lacks", "a AC\nb AC\n\na AC\nc AC\n//\n",
         "ERROR: Line 5 of the alignment continues the sequence 'c', which the first block does not hold.\n"},
        {"name without residues", "a ACGT\nb\n//\n", "ERROR: Sequence 1 has length 0" + lengthTwo + "4.\n"},
        {"one sequence", "a ACGT\n//\n",
         "Found 1 sequences in the input file. At least 2 sequences are needed to build a tree.\n"},
        {"no sequence", "# STOCKHOLM 1.0\n//\n",
         "Found 0 sequences in the input file. At least 2 sequences are needed to build a tree.\n"},
        {"line beginning with a blank", "a ACGT\n ACGT\n//\n",
         "ERROR: Line 2 of the alignment begins with a blank, so its sequence has no name.\n"},
        {"same name twice", "a AC\nb AC\na GT\n//\n", "ERROR: Sequences 0 and 2 are both named 'a'.\n"},
        {"same name twice, interleaved", "a AC\na GT\n\na CC\na TT\n//\n",
         "ERROR: Sequences 0 and 1 are both named 'a'.\n"},
        {"a terminal escape in a name", "a AC\nb\x1b[31m GT\n//\n",
         "ERROR: The name of sequence 1 holds the control byte 27.\n"},
        {"NUL bytes for a name", std::string("a AC\n\0\0\0 GT\n//\n", 16),
         "ERROR: The name of sequence 1 holds the control byte 0.\n"},
        {"a name without end", "a AC\n" + std::string(70000, 'n') + " GT\n//\n",
         "ERROR: The name of sequence 1 is longer than 65536 bytes.\n"},
    };
    TemporaryDirectory dir;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string path = dir.write("in.sth", row.text);
        // Text and bit form must refuse a file with the same words, whichever way the residues
        // would be stored.
        for (bool fast : {false, true}) {
            expectFailure([&] { loadFile(path, fast); }, row.message);
        }
    }
    expectFailure([&] { loadFile(dir.file("missing.sth"), true); },
                  "ERROR: Could not read file: " + dir.file("missing.sth") + "\n");
    // A directory exists, unlike the missing file above, but must end in the same message and not
    // as an empty alignment.
    expectFailure([&] { loadFile(dir.path(), true); }, "ERROR: Could not read file: " + dir.path() + "\n");
}
