/*
 * Writes small files and checks the format code that detection returns for each: "pd", "pa", "fa"
 * or "sth". inspectInputFile is tested alone on the first line, where a second token turns "pd"
 * into "pa". detectInputFormat is then tested on the order of its evidence: a Stockholm or '>'
 * opening beats the file suffix, and the suffix beats the first line.
 */
#include "input/InputFormatDetection.hpp"

#include <gtest/gtest.h>

#include "tests/support/ExpectFailure.hpp"
#include "tests/support/TemporaryDirectory.hpp"

TEST(InputFormatDetectionTest, TellsMatrixFromAlignmentByTheFirstLine) {
    struct Row {
        const char* name;
        std::string head;
        const char* format;
    };
    // Blanks before or after a lone count do not make a second token, and only the first line
    // counts. In the last row the 5 follows 255 digits and a blank, so it is byte 257 and goes
    // unseen.
    const Row rows[] = {
        {"count alone", "7\nA 0\n", "pd"},
        {"count with blanks", "   7   \nA 0\n", "pd"},
        {"count and length", "7 120\nA ACGT\n", "pa"},
        {"vertical tab separates", "7\v120\n", "pa"},
        {"horizontal tab separates", "7\t120\n", "pa"},
        {"byte-order mark before the header",
         "\xEF\xBB\xBF"
         "7 120\n",
         "pa"},
        {"empty first line", "\n7 120\n", "pd"},
        {"written matrix form", "\t7\nA\t0.000000 \n", "pd"},
        {"long line without blank", std::string(300, '9') + " 5\n", "pd"},
        {"short file", "7 1", "pa"},
        {"empty file", "", "pd"},
        {"second token beyond 256 bytes", std::string(255, '9') + " 5", "pd"},
    };
    TemporaryDirectory dir;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(inspectInputFile(dir.write("in", row.head)), row.format);
    }
}

TEST(InputFormatDetectionTest, ContentBeforeSuffixBeforeFirstLine) {
    struct Row {
        const char* file;
        std::string head;
        const char* format;
    };
    // "s1 ACGT" and "a AC" have two tokens and would give "pa" by their first line, so "fa" and
    // "sth" there come from the suffix. Case is ignored and .gz is looked through, but "a.sth.txt"
    // and the dotless "fasta" fall back to the first line.
    const Row rows[] = {
        {"a.phy", "# STOCKHOLM 1.0\na AC\n", "sth"},
        {"a.fa", "\xEF\xBB\xBF# STOCKHOLM 1.0\n", "sth"},
        {"a.aln", "\n  >s1\nACGT\n", "fa"},
        {"a.sth", ">s1\nACGT\n", "fa"},
        {"a.sto", "a AC\n//\n", "sth"},
        {"a.STK", "a AC\n//\n", "sth"},
        {"a.afa.gz", "s1 ACGT\n", "fa"},
        {"a.FNA", "s1 ACGT\n", "fa"},
        {"a.phy", "2 4\na ACGT\n", "pa"},
        {"a.sth.txt", "2\na 0 1\n", "pd"},
        {"fasta", "2\na 0 1\n", "pd"},
    };
    TemporaryDirectory dir;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.file);
        EXPECT_EQ(detectInputFormat(dir.write(row.file, row.head)), row.format);
    }
}

TEST(InputFormatDetectionTest, UnreadableFileFails) {
    expectFailure([] { inspectInputFile("/nonexistent/quorvex/in"); },
                  "Could not read file: /nonexistent/quorvex/in\n");
}
