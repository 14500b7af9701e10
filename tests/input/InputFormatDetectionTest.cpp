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
    const Row rows[] = {
        {"count alone", "7\nA 0\n", "pd"},
        {"count with blanks", "   7   \nA 0\n", "pd"},
        {"count and length", "7 120\nA ACGT\n", "pa"},
        {"vertical tab separates", "7\v120\n", "pa"},
        {"horizontal tab does not", "7\t120\n", "pd"},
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

TEST(InputFormatDetectionTest, UnreadableFileFails) {
    expectFailure([] { inspectInputFile("/nonexistent/quorvex/in"); },
                  "Could not read file: /nonexistent/quorvex/in\n");
}
