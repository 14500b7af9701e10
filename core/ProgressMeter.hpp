// Percentage display of tree building on the reporter's stream, with nested intervals so that
// the first tree and every bootstrap replicate each fill their own share of 0 to 100 %.
#pragma once

#include <utility>
#include <vector>

#include "core/Reporter.hpp"

class ProgressMeter {
  public:
    /// The reporter must outlive the meter; the joiners write their verbose lines to it too.
    explicit ProgressMeter(const Reporter& reporter = standardErrorReporter()) : reporter(&reporter) {}
    ProgressMeter(const Reporter&&) = delete;
    /// shown false keeps the values but writes nothing: a tree built beside others on its own
    /// thread must not draw on the shared display.
    explicit ProgressMeter(bool shown) : reporter(&standardErrorReporter()), shown(shown) {}

    const Reporter& getReporter() const { return *reporter; }

    /// Narrows the display to the given share of the current interval, starting at the current value.
    void openInterval(double fraction);
    /// Shows the value at this fraction (0 to 1) of the current interval; outside it throws a Failure.
    void reportProgress(double fraction);
    /// Returns to the interval before the last openInterval; nothing when none is saved.
    void closeInterval();

    double getCurrent() const { return current; }
    double getIntervalStart() const { return intervalStart; }
    double getIntervalEnd() const { return intervalEnd; }

  private:
    const Reporter* reporter;
    double intervalStart = 0.0;
    double intervalEnd = 100.0;
    double current = 0.0;
    bool shown = true;
    std::vector<std::pair<double, double>> savedIntervals;
};
