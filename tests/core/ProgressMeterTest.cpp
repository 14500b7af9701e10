/*
 * Checks the text and the numbers of the progress meter. Fractions are mapped onto the currently
 * open interval, which is the full range of 0 to 100 until one is opened inside it, and the result
 * is written to standard error, which the tests capture.
 */
#include "core/ProgressMeter.hpp"
#include "tests/support/ExpectFailure.hpp"

#include <gtest/gtest.h>

#include <iostream>
#include <sstream>

namespace {
// Captures what the meter writes to standard error and restores the stream afterwards.
class ErrorCapture {
  public:
    // Members are initialised in the order of their declaration, so text must stay declared before
    // old: its buffer is used to initialise old.
    ErrorCapture() : old(std::cerr.rdbuf(text.rdbuf())), oldFlags(std::cerr.flags()) {}
    ~ErrorCapture() {
        // Must happen before text is destroyed, or std::cerr would keep pointing to a dead buffer.
        std::cerr.rdbuf(old);
        std::cerr.flags(oldFlags);
        std::cerr.precision(6);
    }
    std::string str() const { return text.str(); }

  private:
    std::ostringstream text;
    std::streambuf* old;
    std::ios::fmtflags oldFlags;
};
} // namespace

TEST(ProgressMeterTest, ReportsFixedTwoDecimalsWithCarriageReturn) {
    ErrorCapture capture;
    ProgressMeter meter;
    meter.reportProgress(0.5);
    meter.reportProgress(1.0);
    EXPECT_EQ(capture.str(), "50.00% \r100.00% \r");
}

TEST(ProgressMeterTest, IntervalsNestAndCloseRestoresWithoutMovingCurrent) {
    ErrorCapture capture;
    ProgressMeter meter;
    meter.closeInterval(); // nothing saved: no change
    EXPECT_EQ(meter.getIntervalEnd(), 100.0);
    // Opens the first quarter of 0 to 100, so a fraction of 1.0 reports 25 %. Closing brings the
    // old bounds back but leaves the current position at 25.
    meter.openInterval(0.25);
    meter.reportProgress(1.0);
    EXPECT_EQ(capture.str(), "25.00% \r");
    meter.closeInterval();
    EXPECT_EQ(meter.getIntervalStart(), 0.0);
    EXPECT_EQ(meter.getIntervalEnd(), 100.0);
    EXPECT_EQ(meter.getCurrent(), 25.0);
}

TEST(ProgressMeterTest, BootstrapIntervalsClimbOnceToHundred) {
    ErrorCapture capture;
    ProgressMeter meter;
    for (int tree = 0; tree < 3; ++tree) {
        // Each interval starts where the last one ended and takes a third of the full range, not
        // of what is left, so the ends are 33.33, 66.67 and 100.
        meter.openInterval(1.0 / 3.0);
        meter.reportProgress(1.0);
        meter.closeInterval();
    }
    EXPECT_DOUBLE_EQ(meter.getCurrent(), 100.0);
    EXPECT_EQ(capture.str(), "33.33% \r66.67% \r100.00% \r");
}

TEST(ProgressMeterTest, FractionOutsideUnitIntervalFails) {
    for (double bad : {1.5, -0.1}) {
        SCOPED_TRACE(bad);
        expectFailure([&] { ProgressMeter().reportProgress(bad); },
                      "INTERNAL ERROR: Progress has to be in [0;1]\n");
    }
}
