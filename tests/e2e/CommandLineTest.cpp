// Runs the built executable on small files and compares status, standard output and standard error.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/RunCommand.hpp"
#include "tests/support/TemporaryDirectory.hpp"
#include "tests/support/TreeCompare.hpp"

namespace {
// The first line gives the number of taxa, and each later line a name and its distances to A, B
// and C. It is symmetric with a zero diagonal, so a case built on it fails for its options and not
// for its content.
const std::string MATRIX3 = "3\nA 0 1 2\nB 1 0 3\nC 2 3 0\n";

struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err; // exact, or the start of stderr when errPrefix is set
    bool errPrefix = false;
};

// Every test gets a fresh folder filled by SetUp, and run() starts the program with that folder as
// its working folder, so plain names in the argument lists resolve there. Tables of expected
// results go through check(); tests that compare trees or parts of the output call run()
// themselves.
class CommandLineTest : public testing::Test {
  protected:
    // Googletest calls this before each test. The six files made here are counted by the test that
    // looks for left-over cache files, so a file added here changes that number too.
    void SetUp() override {
        dir.write("m.phy", MATRIX3);
        dir.write("one.phy", "1\nA 0\n");
        dir.write("zero.phy", "0\n");
        dir.write("words.phy", "abc\nA 0\n");
        dir.write("aln.phy", "3 4\nA ACGT\nB ACGT\nC ACGT\n");
        dir.write("IN.STH", MATRIX3);
    }
    // The program runs inside dir, so a relative value of the macro would be looked up there and
    // not where the tests were started.
    std::string data(const std::string& name) { return std::string(QUORVEX_TEST_DATA) + "/" + name; }
    CommandResult run(const std::vector<std::string>& args) {
        return runCommand(QUORVEX_BINARY, args, dir.path());
    }
    void check(const std::vector<Case>& cases) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            const CommandResult r = run(c.args);
            EXPECT_EQ(r.status, c.status);
            EXPECT_EQ(r.out, c.out);
            if (c.errPrefix)
                EXPECT_EQ(r.err.substr(0, c.err.size()), c.err);
            else
                EXPECT_EQ(r.err, c.err);
        }
    }
    TemporaryDirectory dir;
};
} // namespace

TEST_F(CommandLineTest, RejectsBadCommandLines) {
    const std::string help = "Quorvex neighbour-joining. An implementation";
    // The rows also fix which answer wins when several could apply: --help beside the unknown
    // --bogus gives the help, and -h is found inside the group -vh. Each row ends with status 1
    // and nothing on standard output.
    check({
        {"no argument shows help", {}, 1, "", help, true},
        {"help inside a group", {"-vh", "m.phy"}, 1, "", help, true},
        {"long help with bad options", {"--bogus", "--help"}, 1, "", help, true},
        {"no input file", {"-v"}, 1, "", "ERROR: An input file must be specified!\n"},
        {"two input files", {"a", "b"}, 1, "", "ERROR: Only one input file can be specified!\n"},
        {"stray value after unknown option",
         {"-z", "foo", "m.phy"},
         1,
         "",
         "ERROR: One or more options were not recognised!\n"},
        {"unknown long option with a value",
         {"--seeds", "5", "m.phy"},
         1,
         "",
         "ERROR: One or more options were not recognised!\n"},
        {"the help's long name of -x is not an option",
         {"--output-file", "o", "m.phy"},
         1,
         "",
         "ERROR: One or more options were not recognised!\n"},
        {"flag in both forms",
         {"-v", "--verbose", "m.phy"},
         1,
         "",
         "ERROR: One or more options were not recognised!\n"},
        {"double dash", {"--", "m.phy"}, 1, "", "ERROR: One or more options were not recognised!\n"},
        {"unopenable output file",
         {"-x", "no/such/dir/out", "m.phy"},
         1,
         "",
         "Could not open the output file \"no/such/dir/out\"\n"},
        {"unknown input format", {"-i", "xyz", "m.phy"}, 1, "", "Unkown input format xyz\n"},
        {"a matrix read as a phylip alignment",
         {"-i", "pa", "m.phy"},
         1,
         "",
         "ERROR: The first line of the PHYLIP alignment must give the number of sequences and the alignment "
         "length.\n"},
        {"bootstrap on a matrix",
         {"-b", "0", "m.phy"},
         1,
         "",
         "ERROR: Cannot perform bootstrapping with a distance matrix input.\n"},
        {"matrix to matrix",
         {"-o", "m", "m.phy"},
         1,
         "",
         "ERROR: Both input and output format is a distance matrix.\n"},
        {"zero memory",
         {"-m", "0", "m.phy"},
         1,
         "",
         "Could not read memory size. Please state the amount of available memory using the '-m'option.\n"},
        {"percentage above 100",
         {"-k", "150", "m.phy"},
         1,
         "",
         "The memory use percentage must be >=0 and <=100 \n"},
        {"missing input file", {"none.phy"}, 1, "", "Could not read file: none.phy\n"},
        {"upper-case suffix goes to inspection",
         {"-k", "-5", "IN.STH"},
         1,
         "",
         "ERROR: Option -k needs a value.\n"},
        {"one taxon", {"one.phy"}, 1, "", "ERROR: At least 2 taxa are needed to build a tree.\n"},
        {"count of zero",
         {"zero.phy"},
         1,
         "",
         "ERROR: The first line of the distance matrix must hold the number of taxa.\n"},
        {"count that is no number",
         {"words.phy"},
         1,
         "",
         "ERROR: The first line of the distance matrix must hold the number of taxa.\n"},
    });
}

TEST_F(CommandLineTest, OptionValuesConvertWhollyOrAreRefused) {
    const auto invalid = [](const std::string& value, const std::string& option) {
        return "ERROR: Invalid value \"" + value + "\" for option " + option + ".\n";
    };
    // x.sth does not exist, so its rows also show that option values are judged before the input
    // is opened. 2147483648 is 2^31, one more than a 32-bit int can hold. In -xv the letter after
    // x is another option, so -x has no value although out follows. The forms -i and
    // --input-format count as one option given twice.
    check({
        {"bootstrap word", {"-b", "abc", "x.sth"}, 1, "", invalid("abc", "-b")},
        {"bootstrap beyond int", {"-b", "2147483648", "x.sth"}, 1, "", invalid("2147483648", "-b")},
        {"cores word", {"-c", "abc", "m.phy"}, 1, "", invalid("abc", "-c")},
        {"cores with a tail", {"-c", "4x", "m.phy"}, 1, "", invalid("4x", "-c")},
        {"memory with a tail", {"-m", "12abc", "m.phy"}, 1, "", invalid("12abc", "-m")},
        {"memory fraction", {"--memory-size", "1.5", "m.phy"}, 1, "", invalid("1.5", "--memory-size")},
        {"memory empty", {"-m", "", "m.phy"}, 1, "", invalid("", "-m")},
        {"trailing output file", {"m.phy", "-x"}, 1, "", "ERROR: Option -x needs a value.\n"},
        {"trailing cache directory",
         {"m.phy", "--quorvex-disk"},
         1,
         "",
         "ERROR: Option --quorvex-disk needs a value.\n"},
        {"trailing bootstrap", {"x.sth", "-b"}, 1, "", "ERROR: Option -b needs a value.\n"},
        {"value is the next option", {"-xv", "out", "m.phy"}, 1, "", "ERROR: Option -x needs a value.\n"},
        {"output file twice",
         {"-x", "a", "-x", "b", "m.phy"},
         1,
         "",
         "ERROR: Option -x is given more than once.\n"},
        {"value option in both forms",
         {"-i", "sth", "--input-format", "fa", "m.phy"},
         1,
         "",
         "ERROR: Option -i is given more than once.\n"},
    });
    // What still converts: leading blanks and a sign, and -k's leading integer.
    const std::string tree = run({"m.phy"}).out;
    // These lists must all reach a tree. A flag repeated in the same form, -v -v, is accepted
    // here, whereas -v together with --verbose is refused as a bad command line.
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"-c", " 2", "m.phy"}, {"-c", "+2", "m.phy"}, {"-k", "50abc", "m.phy"}, {"-v", "-v", "m.phy"}}) {
        SCOPED_TRACE(args[1]);
        const CommandResult r = run(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(sameUnrootedTree(r.out, tree)) << r.out;
    }
}

TEST_F(CommandLineTest, HelpNamesOnlyOptionsThatExist) {
    const std::string help = run({"-h"}).err;
    size_t named = 0;
    std::vector<size_t>
        optionLines; // an option line starts with its short form or, without one, its long form
    // Each offset kept is that of the newline before an option line. The patterns are four
    // characters (newline, two blanks, a dash) and nine (newline, six blanks, two dashes); the
    // lengths passed to compare must match them, or the comparison can never be equal.
    for (size_t at = help.find('\n'); at != std::string::npos; at = help.find('\n', at + 1))
        if (help.compare(at, 4, "\n  -") == 0 || help.compare(at, 9, "\n      --") == 0)
            optionLines.push_back(at);
    for (const size_t at : optionLines) {
        // The long name runs from the first double dash after the newline to the next blank. This
        // relies on every option line having a long name, because the search would otherwise run
        // on into a later line.
        const size_t start = help.find("--", at);
        const size_t end = help.find(' ', start);
        const std::string option = help.substr(start, end - start);
        SCOPED_TRACE(option);
        // The help marks an option that takes a value with ARG right after its long name. Such an
        // option is given 1; the run may still fail on that value, so the status is not looked at.
        const bool takesValue = help.compare(end, 4, " ARG") == 0;
        std::vector<std::string> args = {option};
        if (takesValue) args.push_back("1");
        args.push_back("m.phy");
        const CommandResult r = run(args);
        EXPECT_EQ(r.err.find("not recognised"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("needs a value"), std::string::npos) << r.err;
        ++named;
    }
    // Without this count the test would pass if the search found no option line at all, as the
    // loop would then check nothing. Adding or removing an option in the help means changing the
    // number.
    EXPECT_EQ(named, 18u); // every option the program reads
}

TEST_F(CommandLineTest, VerboseBannerStatesTheRealWordSize) {
    // The unknown format xyz ends the run with status 1 after the banner. With 8-byte pointers the
    // expected line reads 64 bit, so the tests and the program must be built for the same word
    // size.
    const CommandResult r = run({"-v", "-i", "xyz", "m.phy"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.substr(0, r.err.find("Using")),
              "Quorvex v. 2.2.1\n" + std::to_string(sizeof(void*) * 8) + " bit system detected.\n");
}

namespace {
const std::string PRIMATES_TREE = "(('Mouse':0.57646,'Bovine':0.66204):0.30172,((('Human':0.10776,'Chimp':0."
                                  "14924):0.048088,'Gorilla':0.12276):"
                                  "0.038216,'Orang':0.21738):0.037141,'Gibbon':0.31418);\n";
} // namespace

TEST_F(CommandLineTest, WritesTheTreeOfAMatrixWithEveryVariant) {
    const CommandResult plain = run({data("primates7.phy")});
    EXPECT_EQ(plain.status, 0);
    EXPECT_EQ(plain.out, PRIMATES_TREE);
    // Nine is the length of the expected ending: seven characters of percentage, a blank and the
    // carriage return.
    EXPECT_EQ(plain.err.substr(plain.err.size() - 9), "100.00% \r"); // the progress display only
    // The order of joins may differ between these variants, so they are compared as trees, where
    // the plain run is compared as text.
    const std::vector<std::vector<std::string>> variants = {
        {"-s"}, {"-r"}, {"-k", "50"}, {"-k", "0"}, {"-d", "."}, {"-m", "1"}, {"-g", "-c", "2"}};
    for (const auto& options : variants) {
        SCOPED_TRACE(options.front());
        std::vector<std::string> args = options;
        args.push_back(data("primates7.phy"));
        const CommandResult r = run(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(sameUnrootedTree(r.out, PRIMATES_TREE));
    }
    // The disk variant's cache files in the working folder are gone after the run.
    size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path()))
        ++entries;
    // Six is the number of files SetUp writes. This test adds none and reads its matrix from the
    // data folder, so a seventh entry would be a file the program left behind.
    EXPECT_EQ(entries, 6u);
}

TEST_F(CommandLineTest, OutputFileHoldsOnlyTheResult) {
    const CommandResult r = run({"--outfile", "out.tre", "-v", data("primates7.phy")});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(readWholeFile(dir.file("out.tre")), PRIMATES_TREE);
    EXPECT_EQ(r.err.substr(r.err.size() - 2), "\r\n"); // verbose runs end with an empty line
}

TEST_F(CommandLineTest, AlignmentsGiveTreesMatricesAndSupport) {
    const CommandResult sth = run({data("trna5.sth")});
    EXPECT_EQ(sth.status, 0);
    EXPECT_EQ(sth.out.substr(0, 3), "(((");
    const CommandResult fasta = run({data("protein204.fa")});
    EXPECT_EQ(fasta.status, 0);
    // Every name is written between two quotes, so 204 sequences give 408 of them. The count holds
    // as long as no name contains a quote itself, since that would be doubled.
    EXPECT_EQ(std::count(fasta.out.begin(), fasta.out.end(), '\''), 2 * 204);

    // -o m ignores -b.
    const CommandResult matrix = run({"-o", "m", "-b", "10", data("cysprot.sth")});
    EXPECT_EQ(matrix.status, 0);
    EXPECT_EQ(matrix.out.substr(0, 3), "\t7\n");
    EXPECT_EQ(std::count(matrix.out.begin(), matrix.out.end(), '\n'), 8);

    // Every variant from an alignment gives the same tree; the disk path also for the matrix. The
    // last edge is written at half its length, so variants that end on another pair differ there:
    // the topology is compared here, the lengths in the joiners' own tests.
    for (const std::vector<std::string>& options :
         std::vector<std::vector<std::string>>{{"-k", "50"}, {"-d", "."}, {"-s"}, {"-f"}, {"-c", "3"}}) {
        SCOPED_TRACE(options.front());
        std::vector<std::string> args = options;
        args.push_back(data("protein204.fa"));
        const CommandResult r = run(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(sameUnrootedTree(r.out, fasta.out, 1.0));
    }
    EXPECT_EQ(run({"-o", "m", "-d", ".", data("cysprot.sth")}).out, matrix.out);

    // Zero replicates is a valid request for an alignment, unlike the same option with a matrix.
    // The tree is then the ordinary one with an empty line before it.
    const CommandResult noSamples = run({"-b", "0", data("trna5.sth")});
    EXPECT_EQ(noSamples.status, 0);
    EXPECT_EQ(noSamples.out, "\n" + sth.out);

    const CommandResult samples = run({"-b", "4", "-x", "boot.tre", data("cysprot.sth")});
    EXPECT_EQ(samples.status, 0);
    EXPECT_EQ(samples.out, "\n");
    const std::string annotated = readWholeFile(dir.file("boot.tre"));
    // Four replicates can give a cluster 0, 25, 50, 75 or 100 percent, so a label of 100 means
    // that all four held it.
    EXPECT_NE(annotated.find(")100:"), std::string::npos) << annotated; // the two CATH sequences always pair
}
