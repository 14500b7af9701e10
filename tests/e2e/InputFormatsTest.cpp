// Every layout the readers accept, written as the tools of the field write it, gives exactly the
// tree of its plain one-line equivalent: alignments against a one-line Stockholm file, matrices
// against a square one-line matrix, also compressed, with a byte-order mark, or through a pipe.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#if __has_include(<zlib.h>)
#include <zlib.h>
// Lets writeGzip produce real files. Without the zlib header it writes nothing, so gzipSupported()
// has to be false in such a build, or the compressed runs would find no file.
#define QUORVEX_TEST_GZIP 1
#endif

#include "input/InputSource.hpp"
#include "tests/support/AlignmentGenerators.hpp"
#include "tests/support/MatrixGenerators.hpp"
#include "tests/support/RunCommand.hpp"
#include "tests/support/TemporaryDirectory.hpp"

namespace {

struct Fixture {
    std::string file;
    std::string text;
    std::vector<std::string> options; // besides the file name
};

// A test makes a reference with a plain run and gives its standard output to expectTreeOf(), which
// writes each fixture into dir and starts the program on it in up to five ways. The comparison is
// of exact text, so a fixture may change the layout but not the names, the order of taxa or the
// distances.
class InputFormatsTest : public testing::Test {
  protected:
    CommandResult run(std::vector<std::string> args) { return runCommand(QUORVEX_BINARY, args, dir.path()); }
    /// The file through a pipe on standard input, named "-".
    /// The file on standard input, named "-": through a pipe, or redirected (a regular file).
    CommandResult runPiped(const std::string& file, const std::vector<std::string>& options,
                           bool redirected = false, const std::vector<std::string>& environment = {}) {
        // Gives, for example, cat 'square.phy' | 'program' - '-s'. The single quotes protect
        // blanks, so neither names nor options may contain a single quote.
        std::string command =
            (redirected ? "" : "cat '" + file + "' | ") + "'" + std::string(QUORVEX_BINARY) + "' -";
        for (const auto& option : options)
            command += " '" + option + "'";
        if (redirected) command += " < '" + file + "'";
        // The shell reports the status of the last command in a pipeline, which is the program and
        // not cat.
        return runCommand("/bin/sh", {"-c", command}, dir.path(), environment);
    }
    void writeGzip(const std::string& name, const std::string& text) {
#ifdef QUORVEX_TEST_GZIP
        gzFile file = gzopen(dir.file(name).c_str(), "wb");
        ASSERT_NE(file, nullptr);
        ASSERT_EQ(gzwrite(file, text.data(), static_cast<unsigned>(text.size())),
                  static_cast<int>(text.size()));
        // Closing writes out what zlib still holds, so the file is complete before the program
        // opens it.
        ASSERT_EQ(gzclose(file), Z_OK);
#else
        (void)name;
        (void)text;
#endif
    }
    /// Runs every fixture plainly, gzip-compressed (under a name without .gz), with a byte-order
    /// mark and through a pipe, and expects the reference's standard output each time.
    void expectTreeOf(const std::string& referenceOut, const std::vector<Fixture>& fixtures) {
        for (const auto& f : fixtures) {
            SCOPED_TRACE(f.file);
            dir.write(f.file, f.text);
            std::vector<std::string> args = f.options;
            args.push_back(f.file);
            CommandResult r = run(args);
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.out, referenceOut);

            // The three bytes are the UTF-8 byte-order mark. The addition to the name goes in
            // front, which leaves the suffix as it was for a choice of format that looks at it.
            dir.write("bom-" + f.file, "\xEF\xBB\xBF" + f.text);
            args.back() = "bom-" + f.file;
            r = run(args);
            EXPECT_EQ(r.out, referenceOut) << "with a byte-order mark: " << r.err;

            if (gzipSupported()) {
                writeGzip("packed-" + f.file, f.text);
                args.back() = "packed-" + f.file;
                r = run(args);
                EXPECT_EQ(r.out, referenceOut) << "compressed: " << r.err;
            }

            // Read as "-" the input has no suffix, so its format has to come from the content or
            // from the options.
            r = runPiped(f.file, f.options);
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.out, referenceOut) << "through a pipe: " << r.err;

            r = runPiped(f.file, f.options, true);
            EXPECT_EQ(r.out, referenceOut) << "redirected from the file: " << r.err;
        }
    }
    TemporaryDirectory dir;
};

// A name that fills the width or exceeds it still gets one blank, so name and data stay apart.
// With width 10, "sq s0" gets five blanks and a name of 10 characters gets one.
std::string padded(const std::string& name, size_t width) {
    return name + std::string(width > name.size() ? width - name.size() : 1, ' ');
}

/// A matrix as PHYLIP's dnadist writes it: names padded to 10 columns, values of 9 characters
/// after a blank, `perLine` values per line, continuation lines indented by 10 blanks; rows of
/// the lower triangle hold the values left of the diagonal, or up to it with `diagonal`.
std::string phylipText(const GeneratedMatrix& m, size_t perLine, bool lower, bool diagonal) {
    std::string text = "    " + std::to_string(m.n) + "\n";
    for (int32_t i = 0; i < m.n; ++i) {
        text += padded(m.names[static_cast<size_t>(i)], 10);
        // Row i of a lower triangle holds i values, or i + 1 with the diagonal, so without it the
        // first row is a name alone. For a square matrix diagonal has no effect.
        const int32_t count = lower ? i + (diagonal ? 1 : 0) : m.n;
        for (int32_t j = 0; j < count; ++j) {
            // Breaks before values 7, 14 and so on when perLine is 7, so 12 values are split as 7
            // and 5; value 0 stays on the line of its name.
            if (j != 0 && j % static_cast<int32_t>(perLine) == 0) text += "\n" + std::string(10, ' ');
            char value[32];
            std::snprintf(value, sizeof value, " %9.6f", static_cast<double>(m.at(i, j)));
            text += value;
        }
        text += "\n";
    }
    return text;
}

GeneratedAlignment smallAlignment() {
    // A fixed seed gives the same sequences in every run. The length of 45 is no multiple of the
    // block widths used below: width 20 ends with a block of 5 and width 16 with one of 13.
    AlignmentRecipe recipe;
    recipe.count = 7;
    recipe.length = 45;
    recipe.seed = 15;
    recipe.treeLike = true;
    recipe.extra = "-";
    recipe.extraRate = 0.05;
    return generateAlignment(recipe);
}

/// Lines of `width` residues per block, each sequence's line beginning with lead(i, block).
template <class Lead>
std::string blocks(const GeneratedAlignment& a, size_t width, const std::string& between, Lead lead) {
    std::string text;
    // lead receives the offset of the block's first residue: with 45 residues and width 16 these
    // are 0, 16 and 32, so zero marks the first block. substr shortens the last block by itself.
    // All sequences are taken to be as long as the first.
    for (size_t start = 0; start < a.sequences.front().size(); start += width) {
        if (start != 0) text += between;
        for (size_t i = 0; i < a.names.size(); ++i)
            text += lead(i, start) + a.sequences[i].substr(start, width) + "\n";
    }
    return text;
}

} // namespace

TEST_F(InputFormatsTest, AlignmentsInEveryLayoutGiveTheTreeOfTheOneLineFile) {
    const GeneratedAlignment a = smallAlignment();
    const size_t n = a.names.size();
    const size_t length = a.sequences.front().size();
    writeStockholmFile(dir.file("plain.sth"), a);
    const CommandResult reference = run({"plain.sth"});
    ASSERT_EQ(reference.status, 0) << reference.err;

    // Names are repeated in each block, and annotation lines stand before, between and after the
    // blocks; the reader has to pass over them without taking them for sequences.
    std::string interleavedStockholm =
        "# STOCKHOLM 1.0\n#=GF ID generated\n#=GS s0 DE first\n\n" +
        blocks(a, 20, "#=GC SS_cons ....\n\n", [&](size_t i, size_t) { return padded(a.names[i], 8); }) +
        "#=GR s1 PP 9999\n//\n";
    std::string fasta;
    for (size_t i = 0; i < n; ++i)
        fasta +=
            ">" + a.names[i] + "\n" + a.sequences[i].substr(0, 30) + "\n" + a.sequences[i].substr(30) + "\n";

    const std::string header = std::to_string(n) + " " + std::to_string(length) + "\n";
    const std::string relaxedSequential =
        blocks(a, length, "", [&](size_t i, size_t) { return a.names[i] + "  "; });
    std::string strictSequential; // names padded to 10 columns, residues wrapped and grouped
    for (size_t i = 0; i < n; ++i)
        strictSequential += padded("sq " + a.names[i], 10) + a.sequences[i].substr(0, 10) + " " +
                            a.sequences[i].substr(10, 15) + "\n" + a.sequences[i].substr(25) + "\n";
    // The first block alone has names; later ones begin with three blanks, so their lines belong
    // to sequences by position in the block.
    const std::string strictNames = blocks(a, 16, "\n", [&](size_t i, size_t start) {
        return start == 0 ? padded("sq " + a.names[i], 10) : std::string("   ");
    });
    const std::string relaxedInterleaved = blocks(
        a, 16, "\n", [&](size_t i, size_t start) { return start == 0 ? a.names[i] + " " : std::string(); });

    // The same text appears under several suffixes, so the result must not depend on which
    // accepted suffix a file has; forced.txt names the format by option.
    expectTreeOf(reference.out,
                 {{"interleaved.sto", interleavedStockholm, {}},
                  {"interleaved.txt", interleavedStockholm, {}},
                  {"aligned.afa", fasta, {}},
                  {"aligned.FAS", fasta, {}},
                  {"aligned.aln", fasta, {}},
                  {"relaxed.phy", header + relaxedSequential, {}},
                  {"relaxed-tab.phylip",
                   std::to_string(n) + "\t" + std::to_string(length) + "\n" + relaxedSequential,
                   {}},
                  {"relaxed-interleaved.phy", header + relaxedInterleaved, {}},
                  {"forced.txt", header + relaxedInterleaved, {"-i", "pa"}}});

    // Strict names hold blanks, so their trees name the leaves "sq s0" and so on.
    std::string strictReference = reference.out;
    // The quotes in the search text keep 's1' from matching inside a longer name. The replacement
    // does not contain the text searched for, so going on from at + 1 comes to an end.
    for (size_t i = n; i-- > 0;) {
        const std::string from = "'" + a.names[i] + "'";
        for (size_t at = strictReference.find(from); at != std::string::npos;
             at = strictReference.find(from, at + 1))
            strictReference.replace(at, from.size(), "'sq " + a.names[i] + "'");
    }
    expectTreeOf(strictReference, {{"strict.phy", header + strictSequential, {}},
                                   {"strict-interleaved.phy", header + strictNames, {}}});
}

TEST_F(InputFormatsTest, RefusesPhylipAlignmentsThatFitNoLayout) {
    struct Row {
        const char* name;
        std::string text;
        std::string err;
    };
    const Row rows[] = {
        {"no length", "2\nA ACGT\nB ACGT\n",
         "ERROR: The first line of the PHYLIP alignment must give the number of sequences and the alignment "
         "length.\n"},
        {"too few lines", "3 4\nA ACGT\nB ACGT\n",
         "ERROR: The PHYLIP alignment holds 2 sequence lines, fewer than the 3 sequences its first line "
         "states.\n"},
        {"a short sequence", "2 4\nA ACGT\nB ACG\n",
         "ERROR: Sequence 1 ('B') of the PHYLIP alignment has 3 residues, not the 4 its first line "
         "states.\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        dir.write("in.phy", row.text);
        const CommandResult r = run({"-i", "pa", "in.phy"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, row.err);
    }
}

TEST_F(InputFormatsTest, MatricesInEveryLayoutGiveTheTreeOfTheSquareFile) {
    const GeneratedMatrix m = treeLikeMatrix(12, 1515, 0.05);
    dir.write("square.phy", phylipText(m, 12, false, false));
    std::filesystem::create_directory(dir.file("cache"));
    // Each variant gets its own reference, since variants may write the same tree in another order
    // and expectTreeOf compares text.
    const std::vector<std::vector<std::string>> variants = {{}, {"-s"}, {"-k", "50"}, {"-d", "cache"}};
    for (const auto& variant : variants) {
        SCOPED_TRACE(variant.empty() ? "default" : variant.front());
        std::vector<std::string> args = variant;
        args.push_back("square.phy");
        const CommandResult reference = run(args);
        ASSERT_EQ(reference.status, 0) << reference.err;
        // The longest lower row has 11 values, or 12 with the diagonal; it is written as 7 and 4,
        // as 5, 5 and 2, or on one line.
        expectTreeOf(reference.out, {{"wrapped.phy", phylipText(m, 7, false, false), variant},
                                     {"lower.phy", phylipText(m, 7, true, false), variant},
                                     {"lower-diagonal.phy", phylipText(m, 5, true, true), variant},
                                     {"lower-one-line.dist", phylipText(m, 12, true, false), variant}});
    }
}

TEST_F(InputFormatsTest, MatricesThatFitNoLayoutKeepTheirMessages) {
    struct Row {
        const char* name;
        std::string text;
        std::string memoryErr;
    };
    const Row rows[] = {
        {"a short row not continued", "3\nA 0 1\nB 1 0 2\nC 2 2 0\n",
         "ERROR: Line 2 of the distance matrix holds 2 distances instead of 3.\n"},
        {"a wrapped row still short", "3\nA 0\n  1\nB 1 0 2\nC 1 2 0\n",
         "ERROR: Line 3 of the distance matrix holds 2 distances instead of 3.\n"},
        {"a one-value first row the next row does not bear out", "3\nA 0\nB 1 0 2\nC 1 2 0\n",
         "ERROR: Line 2 of the distance matrix holds 1 distances instead of 3.\n"},
        {"a triangle row too long", "3\nA\nB 1\nC 1 2 3\n",
         "ERROR: Line 4 of the distance matrix holds 3 distances instead of 2.\n"},
        {"a triangle cut short", "3\nAlpha\nBeta 1.0\n",
         "ERROR: The distance matrix ends after 2 of its 3 rows.\n"},
    };
    std::filesystem::create_directory(dir.file("cache"));
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        dir.write("in.phy", row.text);
        for (const auto& variant : std::vector<std::vector<std::string>>{{"-r"}, {"-k", "50"}}) {
            std::vector<std::string> args = variant;
            args.push_back("in.phy");
            const CommandResult r = run(args);
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, row.memoryErr);
        }
        // With -d the same pair of messages covers every row, so memoryErr plays no part here.
        const CommandResult disk = run({"-d", "cache", "in.phy"});
        EXPECT_EQ(disk.status, 1);
        EXPECT_EQ(disk.err,
                  "Matrix doesn't match the stated size \nCould not read distance matrix in file in.phy\n");
    }
}

TEST_F(InputFormatsTest, StandardInputNeedsARoomForItsCopy) {
    dir.write("m.phy", "2\nA 0 1\nB 1 0\n");
    // TMPDIR names a folder that does not exist, so the copy of the piped input cannot be made.
    // The program must say so and stop without writing a tree.
    const CommandResult r = runPiped("m.phy", {}, false, {"TMPDIR=/nonexistent/quorvex"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "ERROR: Could not keep standard input in a temporary file in /nonexistent/quorvex.\n");
}
