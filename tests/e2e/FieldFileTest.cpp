// Files as the tools of the field write them, each once given a wrong answer with status 0: the
// built executable must now give the sound result (tree, refusal or warning) for every one.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/RunCommand.hpp"
#include "tests/support/TemporaryDirectory.hpp"
#include "tests/support/TreeCompare.hpp"

namespace {

// Bounds each run, so that input without end, such as /dev/zero, ends in a reported failure and
// does not stall the suite.
constexpr double TIMEOUT_SECONDS = 60;

// When sameTreeAs is set, out is not looked at, and the expected tree comes from a second run of
// the program.
struct Row {
    const char* fault;
    std::vector<std::string> args; // options, then the input file (a name in the test folder)
    int status;
    std::string out;
    std::string err;                  // exact, or what standard error begins with when errStart is set
    bool errStart = false;            // the progress display follows a warning on successful runs
    const char* sameTreeAs = nullptr; // instead of out: the tree this other command line writes
};

// A 3 x 3 matrix whose row B, column A (line 3 of the file) holds token.
std::string matrixWith(const std::string& token) {
    // With 0.3 as token the matrix is symmetric and gives the edges A 0.1, B 0.2 and C 0.3; for A
    // that is (0.3 + 0.4 - 0.5) / 2.
    return "3\nA 0 0.3 0.4\nB " + token + " 0 0.5\nC 0.4 0.5 0\n";
}

std::string notANumber(const std::string& token) {
    return "ERROR: Line 3 of the distance matrix holds a distance that is not a number: \"" + token + "\".\n";
}

std::string diskFailure(const std::string& file) {
    return "Could not read distance matrix in file " + file + "\n";
}

// Splits on blanks, without any quoting, so an argument that holds a blank cannot be written this
// way. Runs of blanks give no empty words.
std::vector<std::string> split(const std::string& line) {
    std::vector<std::string> words;
    size_t at = 0;
    while (at < line.size()) {
        // After the last blank find returns npos, which min turns into the length of the line; at
        // then passes the end and the loop stops. In "-s a" the ends are 2 and 4.
        const size_t end = std::min(line.find(' ', at), line.size());
        if (end > at) words.push_back(line.substr(at, end - at));
        at = end + 1;
    }
    return words;
}

// Tests write their input files into dir, collect the runs as rows and hand them to check(), which
// starts the program once per row, and twice for a row whose tree comes from another command line.
// Tests that look for a piece of the output call run() directly.
class FieldFileTest : public testing::Test {
  protected:
    CommandResult run(const std::vector<std::string>& args) {
        return runCommand(QUORVEX_BINARY, args, dir.path(), {}, TIMEOUT_SECONDS);
    }

    void check(const std::vector<Row>& rows) {
        for (const Row& row : rows) {
            std::string line;
            for (const auto& a : row.args)
                line += " " + a;
            SCOPED_TRACE(std::string(row.fault) + ": quorvex" + line);
            const CommandResult r = run(row.args);
            // A failed ASSERT leaves check() at once, so the rows after a timeout are not run,
            // though the test that called it goes on.
            ASSERT_FALSE(r.timedOut);
            EXPECT_EQ(r.status, row.status);
            if (row.sameTreeAs != nullptr) {
                const CommandResult reference = run(split(row.sameTreeAs));
                ASSERT_EQ(reference.status, 0) << reference.err;
                EXPECT_TRUE(sameUnrootedTree(r.out, reference.out));
            } else {
                EXPECT_EQ(r.out, row.out);
            }
            // An empty err together with errStart matches whatever was printed, so rows written
            // that way say nothing about standard error.
            if (row.errStart)
                EXPECT_EQ(r.err.substr(0, row.err.size()), row.err);
            else
                EXPECT_EQ(r.err, row.err);
        }
    }

    TemporaryDirectory dir;
};

} // namespace

TEST_F(FieldFileTest, ReadersRefuseOrKeepWhatTheyOnceMisread) {
    // Five of these tokens must be refused; 0.3 makes the sound matrix that later rows use as
    // reference.
    for (const char* token : {"NA", "?", "0,300000", "1.0D-01", "1e", "0.3"})
        dir.write(std::string("token-") + token + ".phy", matrixWith(token));
    // Spells the same distances as token-0.3.phy with signs, exponents and missing leading zeros.
    dir.write("plus.phy", "3\nA 0 +0.3 .4\nB 3e-1 0 0.5\nC 4e-1 +.5 0\n");
    dir.write("diagonal.phy", "3\nA 1 0.3 0.4\nB 0.3 1 0.5\nC 0.4 0.5 1\n");
    dir.write("repeated.phy", "3\nPan 0 0.3 0.4\nHomo 0.3 0 0.5\nPan 0.4 0.5 0\n");
    dir.write("repeated.fa", ">seq1\nACGT\n>seq2\nACGA\n>seq1\nACTA\n");
    dir.write("repeated.sth", "s1 ACGT\ns2 ACGA\ns1 ACTA\n//\n");
    // The literals are split after the escapes because a hexadecimal escape takes in every
    // hexadecimal digit that follows, and the name continues with 1. The two names differ in one
    // byte, a9 against a8, so dropping the bytes from 0x80 up would make them equal.
    dir.write("accents.phy", "3\nPan_\xc3\xa9"
                             "1 0 0.3 0.4\nPan_\xc3\xa8"
                             "1 0.3 0 0.5\nC 0.4 0.5 0\n");
    dir.write("hybrid.fa", ">Populus_\xc3\x97_canadensis\nACGTACGT\n>Populus_\xc3\x97_jackii\nACGTACGA\n"
                           ">Salix\nACGAACGA\n");
    dir.write("escape.sth", "a ACGT\nb\x1b[31m ACGA\nc ACTA\n//\n");
    // The length is given because the text holds zero bytes: two lines of seven characters and
    // four zeros make 18.
    dir.write("nul.sth", std::string("a ACGT\nb ACGA\n\0\0\0\0", 18));
    dir.write("del.fa", ">a\nACGT\n>b\x7f\nACGA\n>c\nACTA\n");
    dir.write("endless.fa", ">" + std::string(70000, 'x') + "\nACGT\n>b\nACGA\n");

    std::vector<Row> rows;
    // Distance tokens that are not entirely a number, in both matrix readers.
    for (const char* token : {"NA", "?", "0,300000", "1.0D-01", "1e"}) {
        const std::string file = std::string("token-") + token + ".phy";
        rows.push_back({"a distance that is no number", {file}, 1, "", notANumber(token)});
        rows.push_back({"a distance that is no number",
                        {"-d", ".", file},
                        1,
                        "",
                        notANumber(token) + diskFailure(file)});
    }
    rows.push_back({"forms atof reads whole", {"plus.phy"}, 0, "", "", true, "token-0.3.phy"});
    rows.push_back({"forms atof reads whole", {"-d", ".", "plus.phy"}, 0, "", "", true, "token-0.3.phy"});
    // A similarity matrix passed by mistake.
    const std::string diagonal =
        "ERROR: Line 2 of the distance matrix gives 'A' the non-zero distance \"1\" to itself.\n";
    rows.push_back({"a non-zero diagonal", {"diagonal.phy"}, 1, "", diagonal});
    rows.push_back({"a non-zero diagonal", {"-k", "50", "diagonal.phy"}, 1, "", diagonal});
    rows.push_back(
        {"a non-zero diagonal", {"-d", ".", "diagonal.phy"}, 1, "", diagonal + diskFailure("diagonal.phy")});
    // The same leaf twice in a tree.
    const std::string twice = "ERROR: Lines 2 and 4 of the distance matrix both give the name 'Pan'.\n";
    rows.push_back({"a repeated name", {"-s", "repeated.phy"}, 1, "", twice});
    rows.push_back(
        {"a repeated name", {"-d", ".", "repeated.phy"}, 1, "", twice + diskFailure("repeated.phy")});
    rows.push_back(
        {"a repeated name", {"repeated.fa"}, 1, "", "ERROR: Sequences 0 and 2 are both named 'seq1'.\n"});
    rows.push_back(
        {"a repeated name", {"repeated.sth"}, 1, "", "ERROR: Sequences 0 and 2 are both named 's1'.\n"});
    // Bytes from 0x80 up stay in names.
    rows.push_back({"non-ASCII names",
                    {"-s", "accents.phy"},
                    0,
                    "('Pan_\xc3\xa9"
                    "1':0.1,'Pan_\xc3\xa8"
                    "1':0.2,'C':0.3);\n",
                    "",
                    true});
    rows.push_back({"non-ASCII names", {"-d", ".", "accents.phy"}, 0, "", "", true, "-s accents.phy"});
    // Control bytes and names without end in alignment names.
    rows.push_back({"a control byte in a name",
                    {"escape.sth"},
                    1,
                    "",
                    "ERROR: The name of sequence 1 holds the control byte 27.\n"});
    // Two complete lines come before the zeros, so the name in error belongs to sequence 2.
    rows.push_back({"a control byte in a name",
                    {"nul.sth"},
                    1,
                    "",
                    "ERROR: The name of sequence 2 holds the control byte 0.\n"});
    rows.push_back({"a control byte in a name",
                    {"del.fa"},
                    1,
                    "",
                    "ERROR: The name of sequence 1 holds the control byte 127.\n"});
    rows.push_back({"a name without end",
                    {"endless.fa"},
                    1,
                    "",
                    "ERROR: The name of sequence 0 is longer than 65536 bytes.\n"});
    // Read as Stockholm, /dev/zero once grew one name until memory ran out.
    rows.push_back({"a name without end",
                    {"-i", "sth", "/dev/zero"},
                    1,
                    "",
                    "ERROR: The name of sequence 0 holds the control byte 0.\n"});
    check(rows);

    const CommandResult hybrid = run({"hybrid.fa"});
    EXPECT_EQ(hybrid.status, 0) << hybrid.err;
    EXPECT_NE(hybrid.out.find("'Populus_\xc3\x97_canadensis':"), std::string::npos) << hybrid.out;
    EXPECT_NE(hybrid.out.find("'Populus_\xc3\x97_jackii':"), std::string::npos) << hybrid.out;
}

TEST_F(FieldFileTest, AnAsymmetricMatrixGivesOneTreeInEveryVariant) {
    // Row E's values above the diagonal disagree with column E below it; every variant builds
    // from the values below the diagonal, and those that read both triangles say so once.
    const std::string lower = "5\nA 0 5 9 9 8\nB 5 0 10 10 9\nC 9 10 0 8 7\nD 9 10 8 0 3\nE 8 9 7 3 0\n";
    // Below the diagonal the two matrices agree; above it this one has other values, for example 1
    // for A and B where the lower triangle has 5.
    const std::string skewed = "5\nA 0 1 2 2 1\nB 5 0 1 9 2\nC 9 10 0 3 4\nD 9 10 8 0 1\nE 8 9 7 3 0\n";
    dir.write("lower.phy", lower);
    dir.write("skewed.phy", skewed);
    const std::string warning = "WARNING: The distance matrix is not symmetric: line 2 gives 'A' and 'B' the "
                                "distance 1, line 3 gives 5; the values below the diagonal are used.\n";
    std::vector<Row> rows;
    // Each option text ends in a blank so that a file name can follow, and the comparison with "-k
    // 50 " below has to keep that blank to match.
    for (const char* options : {"", "-r ", "-s ", "-d . ", "-k 50 "}) {
        const std::string line = std::string(options) + "skewed.phy";
        // The reference is run with the same option and compared as text, so even the order in
        // which the tree is written has to agree.
        const CommandResult reference = run(split(std::string(options) + "lower.phy"));
        ASSERT_EQ(reference.status, 0);
        // The lower-triangle variant never holds both triangles, so it has nothing to compare.
        rows.push_back({"an asymmetric matrix", split(line), 0, reference.out,
                        std::string(options) == "-k 50 " ? "" : warning, true});
    }
    check(rows);
}

TEST_F(FieldFileTest, AnAdditiveMatrixIsReproducedByEveryVariant) {
    // The edge between the last two nodes was once written with half its length.
    struct Additive {
        const char* file;
        std::string matrix;
        std::string tree;
    };
    // The distances are sums of edges in the expected tree. In six.phy A to C is .1 + .2 + .15 +
    // .15 = .6, and A to E is .1 + .2 + .1 + .1 = .5, so neighbour joining has to find these edges
    // again. With two taxa the distance 0.5 is shared as 0.25 and 0.25.
    const Additive cases[] = {
        {"six.phy",
         "6\nA 0 .3 .6 .7 .5 .7\nB .3 0 .7 .8 .6 .8\nC .6 .7 0 .4 .5 .7\nD .7 .8 .4 0 .6 .8\n"
         "E .5 .6 .5 .6 0 .4\nF .7 .8 .7 .8 .4 0\n",
         "(('A':.1,'B':.2):.2,('C':.15,'D':.25):.15,('E':.1,'F':.3):.1);"},
        {"three.phy", "3\nA 0 0.3 0.4\nB 0.3 0 0.5\nC 0.4 0.5 0\n", "('A':0.1,'B':0.2,'C':0.3);"},
        {"two.phy", "2\nA 0 0.5\nB 0.5 0\n", "('A':0.25,'B':0.25);"},
    };
    for (const auto& c : cases) {
        dir.write(c.file, c.matrix);
        for (const char* options : {"", "-r ", "-s ", "-k 50 ", "-d . "}) {
            SCOPED_TRACE(std::string("quorvex ") + options + c.file);
            const CommandResult r = run(split(std::string(options) + c.file));
            EXPECT_EQ(r.status, 0) << r.err;
            // This has to be a comparison of trees, because six.phy's expected text writes .1
            // where the program writes 0.1.
            EXPECT_TRUE(sameUnrootedTree(r.out, c.tree));
        }
    }
    const CommandResult two = run({"-s", "two.phy"});
    EXPECT_EQ(two.out, "('A':0.25,'B':0.25);\n");
}

TEST_F(FieldFileTest, QuotesInNamesAreDoubled) {
    // 'seq1 5' UTR' could not be read back: the quote ended the name.
    dir.write("utr.fa", ">seq1 5' UTR\nACGTACGT\n>seq2\nACGTACGA\n>seq3\nACGAACGA\n");
    const CommandResult r = run({"utr.fa"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The whole header line is the name, blanks included, and its one quote is written twice
    // between the outer quotes.
    EXPECT_NE(r.out.find("'seq1 5'' UTR':"), std::string::npos) << r.out;
}

TEST_F(FieldFileTest, AlignmentsAreReadWhateverTheirLettersLookLike) {
    const std::vector<std::string> dna = {"ACGTACGTTGCAACGTACGATGCA", "ACGTACGTTGCAACGAACGATGCT",
                                          "ACGAACGTTGCTACGAACGTTGCT", "TCGAACGATGCTACGAACGTTCCT",
                                          "TCGAACGATGCTTCGAACCTTCCA"};
    auto fasta = [](const std::vector<std::string>& rows) {
        std::string text;
        for (size_t i = 0; i < rows.size(); ++i)
            text += ">s" + std::to_string(i) + "\n" + rows[i] + "\n";
        return text;
    };
    auto transformed = [&](auto change) {
        std::vector<std::string> rows = dna;
        for (auto& row : rows)
            for (char& c : row)
                c = change(c);
        return rows;
    };
    dir.write("dna.fa", fasta(dna));
    dir.write("rna.fa", fasta(transformed([](char c) { return c == 'T' ? 'U' : c; })));
    // Adds 32 to each character, which is right for upper-case letters only, so dna must hold no
    // gaps.
    dir.write("lower.fa", fasta(transformed([](char c) { return static_cast<char>(c - 'A' + 'a'); })));
    std::vector<std::string> ambiguous = dna;
    // s0 now begins ACGR where it began ACGT.
    ambiguous[0][3] = 'R';
    dir.write("ambiguous.fa", fasta(ambiguous));
    // a has residues in columns 0 and 1, b in 2 and 3, c in 4 and 5 and d in none, so no column is
    // shared by two of them.
    dir.write("gaps.fa", ">a\nAC------\n>b\n--GT----\n>c\n----AC--\n>d\n--------\n");
    // s0 and s1 have no column in common, while s2 shares six with each, which gives the 1 of 3
    // pairs in the warning.
    dir.write("apart.fa", fasta({"ACGTAC------", "------ACGTAC", "ACGTACACGTAC"}));

    std::vector<Row> rows;
    // U once dropped its sites, and lower case under -f gave an all-zero matrix.
    rows.push_back({"RNA", {"rna.fa"}, 0, "", "", true, "dna.fa"});
    rows.push_back({"RNA", {"-f", "rna.fa"}, 0, "", "", true, "dna.fa"});
    rows.push_back({"lower case", {"-f", "lower.fa"}, 0, "", "", true, "dna.fa"});
    rows.push_back({"lower case", {"lower.fa"}, 0, "", "", true, "dna.fa"});
    // One R in the first sequence once made the alignment protein.
    rows.push_back({"an ambiguity code first", {"ambiguous.fa"}, 0, "", "", true, "-t d ambiguous.fa"});
    for (const char* word : {"dna", "DNA", "nt"})
        rows.push_back({"a -t word of another tool",
                        {"-t", word, "dna.fa"},
                        1,
                        "",
                        std::string("ERROR: Unknown alignment type \"") + word +
                            "\" for option -t: use d (DNA) or p (protein).\n"});
    // No comparable site once gave an all-zero tree, silently.
    const std::string none = "ERROR: No two sequences of the alignment share a comparable site (a column "
                             "where both hold a residue), so no distance can be estimated.\n";
    rows.push_back({"no comparable site", {"gaps.fa"}, 1, "", none});
    rows.push_back({"no comparable site", {"-f", "-d", ".", "gaps.fa"}, 1, "", none});
    rows.push_back({"no comparable site", {"-o", "m", "gaps.fa"}, 1, "", none});
    // The reference is the command itself, so the row fixes the status, the warning and that two
    // runs agree, not a particular tree.
    rows.push_back({"a pair without a comparable site",
                    {"apart.fa"},
                    0,
                    "",
                    "WARNING: 1 of 3 pairs of sequences share no comparable site (a column where both hold a "
                    "residue); their distances are not estimates.\n",
                    true,
                    "apart.fa"});
    check(rows);

    const CommandResult verbose = run({"-v", "ambiguous.fa"});
    EXPECT_NE(verbose.err.find("Input type determined as DNA.\n"), std::string::npos);
}

TEST_F(FieldFileTest, SupportIsTheWholePercentRoundedDown) {
    // With seed 52, 29 of the 100 replicates hold the cluster (s6, s4): once written 28.
    dir.write(
        "boot.fa",
        ">s0\nTCATCACAGTCTACACTGCTCACTCCCACCCCGGCAGCTG\n>s1\nGGAACACAGTGTACACTCCTTATTCCAACCCCGGTCCTTT\n"
        ">s2\nGGATCACAGTCTACACTGCGCACTCCAACCCTGGCCGCTG\n>s3\nGGTTCACATTCTTCCCTGCTCCGTCCAACCCCGGCCCTTG\n"
        ">s4\nGTATCACAATCTACACTGCTCAGTCCGACCTAGGGTCGTG\n>s5\nGGATCACCGTCTACACTGCTCTCTCCAACCCCGGCTCCTG\n"
        ">s6\nTGATCCCAGTCTAAACGGCCCCATCCATCTTCGGGGCCTG\n>s7\nGGATCACAATAAACACTACTCACTCTATCGCCGGCCCCTG\n");
    // The seed fixes what the replicates draw, so the count of 29 stays the same from run to run.
    const CommandResult r = run({"-b", "100", "--seed", "52", "boot.fa"});
    EXPECT_EQ(r.status, 0) << r.err;
    // In double arithmetic 0.29 * 100 is 28.999999999999996, and cutting off its fraction gives
    // 28. A count of 29 in 100 therefore tells a percentage computed that way from one taken from
    // whole numbers.
    EXPECT_NE(r.out.find("('s6':0.3295,'s4':0.19036)29:"), std::string::npos) << r.out;
}
