// Percentage display of tree building on standard error, with nested intervals so that the
// first tree and every bootstrap replicate each fill their own share of 0 to 100 %.
#pragma once

#include <utility>
#include <vector>

class ProgressMeter {
  public:
    ProgressMeter() = default;
    /// shown false keeps the values but writes nothing: a tree built beside others on its own
    /// thread must not draw on the shared display.
    explicit ProgressMeter(bool shown) : shown(shown) {}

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
    double intervalStart = 0.0;
    double intervalEnd = 100.0;
    double current = 0.0;
    bool shown = true;
    std::vector<std::pair<double, double>> savedIntervals;
};
