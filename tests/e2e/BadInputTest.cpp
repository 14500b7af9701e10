// Runs the built executable on damaged and hostile input files through every variant that reads
// them: each run ends with its message and status (never a signal, a hang or a tree from garbage),
// and no cache file is left behind.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "tests/support/RunCommand.hpp"
#include "tests/support/TemporaryDirectory.hpp"

namespace {

// Generous: a sanitizer build on a busy machine is slow, but no case may come near it.
constexpr double TIMEOUT_SECONDS = 60;

// A symmetric matrix: the count line, then one line per taxon with its name and four distances.
// The damaged files are cut from this text at markers, so changing a number or name here can move
// a cut or change the expected messages.
const std::string MATRIX4 = "4\n"
                            "alpha 0.000000 0.300000 0.500000 0.600000\n"
                            "beta 0.300000 0.000000 0.400000 0.500000\n"
                            "gamma 0.500000 0.400000 0.000000 0.300000\n"
                            "delta 0.600000 0.500000 0.300000 0.000000\n";

// Keeps the text up to and including the first occurrence of the marker. The marker must occur in
// the text: otherwise npos plus its size wraps round to a small length.
std::string cutAfter(const std::string& text, const std::string& marker) {
    return text.substr(0, text.find(marker) + marker.size());
}

// Deterministic binary noise: every byte value, NULs included.
std::string garbage(size_t size) {
    // The fixed seed gives the same bytes in every run, which the messages expected for the
    // garbage files rely on. The size must be at least 1, since the first byte is overwritten
    // below.
    std::mt19937_64 random(20240611);
    std::string bytes(size, '\0');
    // Takes the top 8 of the 64 random bits for each byte.
    for (auto& b : bytes)
        b = static_cast<char>(random() >> 56);
    bytes[0] = '\xff'; // no count for atoi, no '>' for FASTA
    return bytes;
}

// One run with its complete expected result. Both output streams are compared for equality, so
// blanks and line ends in the texts count.
struct Case {
    std::string name;
    std::vector<std::string> args; // the options, then the input file (a name in the test folder)
    int status;
    std::string out;
    std::string err;
};

// Option sets put before a matrix file; the empty one leaves the choice of variant to the program.
// The disk variant is kept apart because its messages often differ.
const std::vector<std::string> MEMORY_VARIANTS[] = {{}, {"-s"}, {"-k", "50"}, {"-r"}};
// Here the disk variant is in the same list, as every damaged alignment is expected to give one
// message whatever the options.
const std::vector<std::string> ALIGNMENT_VARIANTS[] = {{}, {"-f"}, {"-o", "m"}, {"-d", "."}};

// Takes the options by value, so the shared tables stay as they are, and puts the input file last.
std::vector<std::string> with(std::vector<std::string> options, const std::string& file) {
    options.push_back(file);
    return options;
}

// Joins with single blanks: {"-k", "50", "a.phy"} becomes "-k 50 a.phy". Nothing is quoted, which
// is enough for a trace label.
std::string joined(const std::vector<std::string>& args) {
    std::string text;
    for (const auto& a : args)
        text += (text.empty() ? "" : " ") + a;
    return text;
}

// Writes the damaged inputs into a folder of its own for each test, since googletest builds a new
// fixture every time. Tests collect cases with matrixCase and alignmentCase, then hand them to
// check, which starts the program once per case.
class BadInputTest : public testing::Test {
  protected:
    void SetUp() override {
        // Far above the 255 characters that the expected messages name as the limit for a matrix
        // token.
        const std::string huge(10000, 'N');
        dir.write("empty.phy", "");
        // The three garbage files hold identical bytes, because the generator restarts from its
        // seed on each call. Only their names differ, so they can be taken for different formats.
        dir.write("garbage.bin", garbage(3000));
        dir.write("garbage.sth", garbage(3000));
        dir.write("garbage.fa", garbage(3000));
        // Directories stand where an input file is expected; the one with the .sth ending is used
        // for the alignment cases.
        std::filesystem::create_directory(dir.file("folder"));
        std::filesystem::create_directory(dir.file("folder.sth"));
        // Four cuts into the matrix: after two full distances of the last row, inside its second
        // distance, inside its name, and after the third row. The marker of the last cut first
        // matches at the end of the gamma row, the first row to end in 0.300000.
        dir.write("cut-line.phy", cutAfter(MATRIX4, "delta 0.600000 0.500000"));
        dir.write("cut-number.phy", cutAfter(MATRIX4, "delta 0.600000 0.50"));
        dir.write("cut-name.phy", cutAfter(MATRIX4, "\nde"));
        dir.write("cut-row.phy", cutAfter(MATRIX4, "0.300000\n"));
        dir.write("count-only.phy", "4\n");
        dir.write("count-0.phy", "0\nA 0\n");
        dir.write("count-minus-5.phy", "-5\nA 0 1\nB 1 0\n");
        // One more than 2147483647, the largest 32-bit signed integer.
        dir.write("count-2p31.phy", "2147483648\nA 0 1\nB 1 0\n");
        dir.write("long-name.phy", "2\n" + huge + " 0 1\nB 1 0\n");
        dir.write("long-distance.phy", "2\nA 0 1\nB " + huge + " 0\n");
        dir.write("extra-distance.phy", "2\nA 0 1 1\nB 1 0\n");
        dir.write("not-finite.phy", "2\nA 0 1\nB nan 0\n");
        // The explicit length of 3 keeps the NUL bytes; without it the string would end at the
        // first one and be empty.
        dir.write("nul-count.phy", std::string("\0\0\n", 3) + "A 0\n");
        dir.write("empty.sth", "");
        dir.write("no-end.sth", "# STOCKHOLM 1.0\na ACGT\nb ACGA\n");
        // Ends after one slash, half of the // that closes a Stockholm alignment.
        dir.write("cut-name.sth", "a ACGT\nb ACGA\n/");
        dir.write("one.sth", "a ACGT\n//\n");
        dir.write("none.sth", "# STOCKHOLM 1.0\n//\n");
        // Three ways to have no residues: nothing, a blank or a tab after the name.
        dir.write("names-only.sth", "a\nb \nc\t\n//\n");
        dir.write("blank-first.sth", "a ACGT\n ACGA\n//\n");
        dir.write("empty.fa", "");
        dir.write("mixed.fa", ">a\nACGT\n>b\nACG\n>c\nACGT\n");
        dir.write("no-residues.fa", ">a\nACGT\n>b\n>c\nACGT\n");
        dir.write("residues-first.fa", "ACGT\n>a\nACGT\n>b\nACGA\n");
        dir.write("one.fa", ">a\nACGT\n");
    }

    // The runs start in the fixture's folder, so bare file names and "-d ." refer to it, and check
    // finds leftover cache files there.
    CommandResult run(const std::vector<std::string>& args) {
        return runCommand(QUORVEX_BINARY, args, dir.path(), {}, TIMEOUT_SECONDS);
    }

    // Runs the cases in order. Differences in status or output are recorded and the loop goes on,
    // but a timeout leaves the function at once, so a hanging program does not cost the full limit
    // for every remaining case.
    void check(const std::vector<Case>& cases) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name + ": quorvex " + joined(c.args));
            const CommandResult r = run(c.args);
            ASSERT_FALSE(r.timedOut);
            EXPECT_EQ(r.status, c.status);
            EXPECT_EQ(r.out, c.out);
            EXPECT_EQ(r.err, c.err);
            // Looks through the folder after each case, so a leftover file is reported under the
            // run that made it. rfind with position 0 can only match at the start, so npos means
            // that the name does not begin with the cache prefix.
            for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
                EXPECT_EQ(entry.path().filename().string().rfind("quorvex-cache", 0), std::string::npos)
                    << entry.path();
        }
    }

    /// The same outcome through every in-memory variant, and the disk variant's own.
    void matrixCase(std::vector<Case>& cases, const std::string& name, const std::string& file,
                    const std::string& memoryErr, const std::string& diskErr,
                    const std::string& memoryOut = "") {
        // One call adds five cases: four in-memory runs with a shared message and one disk run
        // with its own. All expect status 1, and memoryOut applies only to the in-memory runs.
        for (const auto& options : MEMORY_VARIANTS)
            cases.push_back({name, with(options, file), 1, memoryOut, memoryErr});
        cases.push_back({name, with({"-d", "."}, file), 1, "", diskErr});
    }

    // Adds one case per alignment variant, each with status 1, nothing on standard output and the
    // same message.
    void alignmentCase(std::vector<Case>& cases, const std::string& name, const std::string& file,
                       const std::string& err) {
        for (const auto& options : ALIGNMENT_VARIANTS)
            cases.push_back({name, with(options, file), 1, "", err});
    }

    TemporaryDirectory dir;
};

// The blank before the line end is part of the message. The in-memory reader's similar text ends
// in a taxon name instead, so it is written out where it is needed.
const std::string SIZE = "Matrix doesn't match the stated size \n";
// Gives the path of a prepared file in the test data, outside the fixture's folder. Messages
// repeat the path as it was passed, so the same string serves as argument and in the expected
// text.
std::string badFile(const std::string& name) {
    return std::string(QUORVEX_TEST_DATA) + "/bad/" + name;
}
// The closing line that disk runs print after their specific message, for instance after SIZE.
// Runs that fail with NO_COUNT end without it.
std::string couldNotRead(const std::string& file) {
    return "Could not read distance matrix in file " + file + "\n";
}
// Expected from the in-memory and disk variants alike for an empty file or a count of 0 or -5. The
// next message is expected only for the count of 2^31.
const std::string NO_COUNT = "ERROR: The first line of the distance matrix must hold the number of taxa.\n";
const std::string DISK_NO_COUNT =
    "ERROR: The first line of the distance matrix must give the number of taxa, at least 2.\n";

} // namespace

// Gathers all matrix cases in one list and runs them at the end. Cases whose message is the same
// for every in-memory variant go through matrixCase; the others are listed one by one.
TEST_F(BadInputTest, DamagedMatricesEndWithTheirMessage) {
    std::vector<Case> cases;
    for (const auto& options : MEMORY_VARIANTS) {
        cases.push_back({"empty file", with(options, "empty.phy"), 1, "", NO_COUNT});
        cases.push_back({"a count of 0", with(options, "count-0.phy"), 1, "", NO_COUNT});
        cases.push_back({"a count of -5", with(options, "count-minus-5.phy"), 1, "", NO_COUNT});
        cases.push_back({"NUL bytes for a count", with(options, "nul-count.phy"), 1, "", NO_COUNT});
        cases.push_back({"a directory", with(options, "folder"), 1, "", "Could not read file: folder\n"});
    }
    // The disk runs give the same message as the in-memory ones here, without the line from
    // couldNotRead, so matrixCase with its usual pair of texts is not used.
    cases.push_back({"empty file", {"-d", ".", "empty.phy"}, 1, "", NO_COUNT});
    cases.push_back({"a count of 0", {"-d", ".", "count-0.phy"}, 1, "", NO_COUNT});
    cases.push_back({"a count of -5", {"-d", ".", "count-minus-5.phy"}, 1, "", NO_COUNT});
    cases.push_back({"a directory", {"-d", ".", "folder"}, 1, "", "Could not read file: folder\n"});

    matrixCase(cases, "cut in the middle of a line", "cut-line.phy",
               "ERROR: Line 5 of the distance matrix holds 2 distances instead of 4.\n",
               SIZE + couldNotRead("cut-line.phy"));
    // The cut leaves 0.50, which is still a valid number. The damage shows only in the number of
    // distances, so the message equals that of the previous case.
    matrixCase(cases, "cut in the middle of a number", "cut-number.phy",
               "ERROR: Line 5 of the distance matrix holds 2 distances instead of 4.\n",
               SIZE + couldNotRead("cut-number.phy"));
    matrixCase(cases, "cut in the middle of a name", "cut-name.phy",
               "ERROR: Line 5 of the distance matrix holds 0 distances instead of 4.\n",
               SIZE + couldNotRead("cut-name.phy"));
    matrixCase(cases, "cut after a row", "cut-row.phy",
               "ERROR: The distance matrix ends after 3 of its 4 rows.\n",
               SIZE + couldNotRead("cut-row.phy"));
    // The file is the digit 4 and a line end, which makes the 2 bytes of the message.
    matrixCase(cases, "a count line only", "count-only.phy",
               "ERROR: The distance matrix file holds 2 bytes, too few for 4 taxa.\n",
               SIZE + couldNotRead("count-only.phy"));
    matrixCase(cases, "a name of 10,000 characters", "long-name.phy",
               "ERROR: Line 2 of the distance matrix holds a token longer than 255 characters.\n",
               "ERROR: A name or distance on data line 1 of the matrix is longer than 255 characters.\n" +
                   couldNotRead("long-name.phy"));
    matrixCase(cases, "a distance of 10,000 characters", "long-distance.phy",
               "ERROR: Line 3 of the distance matrix holds a token longer than 255 characters.\n",
               "ERROR: A name or distance on data line 2 of the matrix is longer than 255 characters.\n" +
                   couldNotRead("long-distance.phy"));
    matrixCase(
        cases, "a distance that is no number", "not-finite.phy",
        "ERROR: Line 3 of the distance matrix holds a distance that is not a finite number: \"nan\".\n",
        "ERROR: The distance nan on data line 2 of the matrix is not a finite number.\n" +
            couldNotRead("not-finite.phy"));
    // The one message the in-memory reader writes to standard output, when that is a terminal
    // (see ExtraDistanceMessageStaysOutOfRedirectedOutput); here it is a pipe.
    matrixCase(cases, "one distance too many", "extra-distance.phy",
               "Matrix doesn't match the stated size A\n", SIZE + couldNotRead("extra-distance.phy"));

    // A huge count with a few bytes behind it is refused before anything of that size exists.
    // Left to the automatic choice such a count goes to the disk variant.
    const std::string countBeyondFile = badFile("count-beyond-file.phy");
    // The byte count is the size of the prepared file, so editing that file means changing this
    // text too.
    const std::string tooFew2e9 =
        "ERROR: The distance matrix file holds 23 bytes, too few for 2000000000 taxa.\n";
    cases.push_back({"a count of 2e9", {countBeyondFile}, 1, "", SIZE + couldNotRead(countBeyondFile)});
    cases.push_back(
        {"a count of 2e9", {"-d", ".", countBeyondFile}, 1, "", SIZE + couldNotRead(countBeyondFile)});
    cases.push_back({"a count of 2e9", {"-s", countBeyondFile}, 1, "", tooFew2e9});
    // With -r the memory warning comes first and the refusal by file size follows, so both must
    // appear in this order.
    cases.push_back(
        {"a count of 2e9",
         {"-r", countBeyondFile},
         1,
         "",
         "WARNING: There's not enough memory to use Quorvex. Consider using another algorithm.\n" +
             tooFew2e9});

    // Finite distances whose sums overflow single precision would give infinities and NaN.
    const std::string overflowing = badFile("overflowing-distances.phy");
    // A single 3e+38 still fits in a float, whose largest value is about 3.4e+38, but the sum of
    // two, 6e+38, does not. The printed limit belongs to 5 taxa, so the prepared file must keep
    // that many.
    const std::string tooLarge =
        "ERROR: The distance matrix holds a distance of magnitude 3e+38, beyond the 2.26855e+37 "
        "that sums over 5 taxa allow in single precision.\n";
    matrixCase(cases, "distances whose sums overflow", overflowing, tooLarge, tooLarge);
    // The message names 2147483647 although the file says 2147483648. The 23 bytes are 11 for the
    // count line and 6 for each of the two rows, line ends included.
    const std::string tooFew2p31 =
        "ERROR: The distance matrix file holds 23 bytes, too few for 2147483647 taxa.\n";
    // Without options the expected message is that of the disk variant, the same as with -d below.
    cases.push_back(
        {"a count of 2^31", {"count-2p31.phy"}, 1, "", DISK_NO_COUNT + couldNotRead("count-2p31.phy")});
    cases.push_back({"a count of 2^31",
                     {"-d", ".", "count-2p31.phy"},
                     1,
                     "",
                     DISK_NO_COUNT + couldNotRead("count-2p31.phy")});
    cases.push_back({"a count of 2^31", {"-s", "count-2p31.phy"}, 1, "", tooFew2p31});
    cases.push_back(
        {"a count of 2^31",
         {"-k", "50", "count-2p31.phy"},
         1,
         "",
         "WARNING: Not enough memory for 50% of the sorted matrix. Reduce the size of the sorted matrix or "
         "use QuorvexDisk.\n" +
             tooFew2p31});
    check(cases);
}

// Feeds the same noise to the matrix, Stockholm and FASTA readers and expects a plain refusal with
// status 1 from each.
TEST_F(BadInputTest, BinaryGarbageEndsWithAMessage) {
    std::vector<Case> cases;
    // Inspection sees two tokens on the first line, but they are no PHYLIP alignment header;
    // read as a matrix there is no count.
    for (const auto& options : MEMORY_VARIANTS)
        cases.push_back(
            {"as found", with(options, "garbage.bin"), 1, "",
             "ERROR: The first line of the PHYLIP alignment must give the number of sequences and "
             "the alignment length.\n"});
    for (const auto& options : MEMORY_VARIANTS) {
        // Works on a copy, since the option table is constant, and adds "-i pd" so that the file
        // is read as a matrix and not by inspection.
        auto args = options;
        args.insert(args.end(), {"-i", "pd"});
        cases.push_back({"as a matrix", with(args, "garbage.bin"), 1, "", NO_COUNT});
    }
    cases.push_back({"as a matrix", {"-i", "pd", "-d", ".", "garbage.bin"}, 1, "", NO_COUNT});
    // The reported byte 17 comes from the noise itself, so it depends on the seed and on how
    // garbage draws its bytes.
    alignmentCase(cases, "as Stockholm", "garbage.sth",
                  "ERROR: The name of sequence 0 holds the control byte 17.\n");
    alignmentCase(cases, "as FASTA", "garbage.fa",
                  "ERROR: Line 1 holds residues before the first header line (a line beginning with '>').\n");
    check(cases);
}

TEST_F(BadInputTest, DamagedAlignmentsEndWithTheirMessage) {
    std::vector<Case> cases;
    // Shared by a complete alignment without its end mark, one that stops after a single slash,
    // and an empty file.
    const std::string noEnd =
        "Stream ended unexpectedly. Did not find '//' marking the end of the alignment\n";
    alignmentCase(cases, "Stockholm without //", "no-end.sth", noEnd);
    alignmentCase(cases, "Stockholm cut in a name", "cut-name.sth", noEnd);
    alignmentCase(cases, "an empty Stockholm file", "empty.sth", noEnd);
    alignmentCase(cases, "a directory named .sth", "folder.sth", "ERROR: Could not read file: folder.sth\n");
    alignmentCase(cases, "a single Stockholm sequence", "one.sth",
                  "Found 1 sequences in the input file. At least 2 sequences are needed to build a tree.\n");
    alignmentCase(cases, "no Stockholm sequence", "none.sth",
                  "Found 0 sequences in the input file. At least 2 sequences are needed to build a tree.\n");
    // All three names are present, so the number of sequences is enough; what is refused is an
    // alignment of length 0.
    alignmentCase(cases, "Stockholm names without residues", "names-only.sth",
                  "ERROR: The sequences of the alignment hold no residues.\n");
    alignmentCase(cases, "a Stockholm line beginning with a blank", "blank-first.sth",
                  "ERROR: Line 2 of the alignment begins with a blank, so its sequence has no name.\n");
    // Sequences are counted from 0, so sequence 1 is the second record, b, whose ACG has 3
    // residues against the 4 of a.
    alignmentCase(cases, "FASTA with mixed lengths", "mixed.fa",
                  "ERROR: Sequence 1 has length 3 while the preceding sequences in the alignment which have "
                  "length 4.\n");
    alignmentCase(cases, "an empty FASTA file", "empty.fa",
                  "Found 0 sequences in the input file. At least 2 sequences are needed to build a tree.\n");
    alignmentCase(cases, "a single FASTA record", "one.fa",
                  "Found 1 sequences in the input file. At least 2 sequences are needed to build a tree.\n");
    alignmentCase(cases, "a FASTA header without residues", "no-residues.fa",
                  "ERROR: Sequence 1 ('b') has no residues.\n");
    alignmentCase(cases, "FASTA residues before the first header", "residues-first.fa",
                  "ERROR: Line 1 holds residues before the first header line (a line beginning with '>').\n");
    check(cases);
}

TEST_F(BadInputTest, SkippedBytesAndLongAlignmentNamesKeepTheirDefinedMeaning) {
    // NUL and other control bytes inside a matrix line are skipped, and names of an alignment have
    // no length limit: these runs succeed with the tree of the clean file.
    dir.write("clean.phy", MATRIX4);
    // Puts three control bytes in front of a distance in the beta row and a NUL in front of the
    // name gamma. Both strings are built with an explicit length or count, as a plain literal
    // would end at its NUL.
    std::string withNul = MATRIX4;
    withNul.insert(withNul.find("0.400000"), std::string("\0\x01\x7f", 3));
    withNul.insert(withNul.find("gamma"), std::string(1, '\0'));
    dir.write("nul.phy", withNul);
    for (const auto& options : {std::vector<std::string>{}, {"-s"}, {"-k", "50"}, {"-r"}, {"-d", "."}}) {
        const CommandResult clean = run(with(options, "clean.phy"));
        // Makes sure that the clean run printed a tree. Without this, two runs that both print
        // nothing would compare as equal.
        ASSERT_EQ(clean.out.substr(0, 2), "((");
        const CommandResult r = run(with(options, "nul.phy"));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, clean.out);
    }

    // Longer than the 255 characters allowed in a matrix, to show that the limit does not apply to
    // names in an alignment.
    const std::string longName(10000, 'N');
    dir.write("long.sth", longName + " ACGTACGT\nb ACGTACGA\nc ACGAACGA\n//\n");
    dir.write("long.fa", ">" + longName + "\nACGTACGT\n>b\nACGTACGA\n>c\nACGAACGA\n");
    for (const char* file : {"long.sth", "long.fa"}) {
        const CommandResult r = run({file});
        EXPECT_EQ(r.status, 0) << r.err;
        // Searches for the whole quoted name followed by a colon, so a shortened name would not
        // match.
        EXPECT_NE(r.out.find("'" + longName + "':"), std::string::npos) << file;
    }
}

// Expects one message from all variants for each file, with the disk variant adding its closing
// line.
TEST_F(BadInputTest, IdenticalRowsWithANonZeroDiagonalAreRefused) {
    // Three equal rows, two of them with a non-zero diagonal: the disk variant once hid one row
    // under two groups and then wrote nothing (status 0) or crashed. Their stray tokens are no
    // numbers, so every variant now refuses them before a tree is built.
    const std::pair<const char*, const char*> files[] = {{"identical-rows-empty-tree.phy", "\".\""},
                                                         {"identical-rows-crash.phy", "\"1.23)5\""}};
    // The token includes the double quotes that the message prints around it.
    for (const auto& [file, token] : files) {
        const std::string message =
            std::string("ERROR: Line 2 of the distance matrix holds a distance that is not a number: ") +
            token + ".\n";
        // A new list for each file, so that check does not repeat the runs of the file before.
        std::vector<Case> cases;
        matrixCase(cases, file, badFile(file), message, message + couldNotRead(badFile(file)));
        check(cases);
    }
}

// Takes away read permission after writing the files and expects each variant to report this with
// status 1.
TEST_F(BadInputTest, UnreadableFileEndsWithAMessage) {
    if (geteuid() == 0) GTEST_SKIP() << "running as root: a file without read permission is still readable";
    const std::string path = dir.write("locked.phy", MATRIX4);
    const std::string sth = dir.write("locked.sth", "a AC\nb AC\n//\n");
    // Mode 0 shuts out the owner as well. If chmod failed, the files would still be readable and
    // the expected messages would not come, so the test stops here.
    ASSERT_EQ(chmod(path.c_str(), 0), 0);
    ASSERT_EQ(chmod(sth.c_str(), 0), 0);
    std::vector<Case> cases;
    for (const auto& options : MEMORY_VARIANTS)
        cases.push_back({"matrix", with(options, "locked.phy"), 1, "", "Could not read file: locked.phy\n"});
    cases.push_back(
        {"matrix", {"-i", "pd", "-d", ".", "locked.phy"}, 1, "", "Could not read file: locked.phy\n"});
    // The alignment message begins with "ERROR: ", while the matrix message above does not.
    alignmentCase(cases, "Stockholm", "locked.sth", "ERROR: Could not read file: locked.sth\n");
    check(cases);
}

TEST_F(BadInputTest, ExtraDistanceMessageStaysOutOfRedirectedOutput) {
    // On a terminal the message keeps its place on standard output; redirected (the table
    // above) it goes to standard error. script(1) gives the run a terminal.
    if (access("/usr/bin/script", X_OK) != 0) GTEST_SKIP() << "script(1) is not installed";
    // A command line for the shell: the single quotes keep a program path with blanks in one
    // piece, and standard error is discarded so that the message can only arrive through standard
    // output.
    const std::string command = "'" + std::string(QUORVEX_BINARY) + "' extra-distance.phy 2>/dev/null";
    // The -e option makes script return the status of the command, which the check for 1 needs; -q
    // drops script's own start and end notes, and the typescript goes to /dev/null.
    const CommandResult r = runCommand("/usr/bin/script", {"-qec", command, "/dev/null"}, dir.path());
    EXPECT_EQ(r.status, 1);
    // Searches instead of comparing the whole output, because a terminal normally turns each line
    // end into a carriage return and a line feed.
    EXPECT_NE(r.out.find("Matrix doesn't match the stated size A"), std::string::npos) << r.out;
}
