#include "core/ProgressMeter.hpp"

#include <iomanip>

#include "core/Failure.hpp"

void ProgressMeter::openInterval(double fraction) {
    savedIntervals.emplace_back(intervalStart, intervalEnd);
    const double width = intervalEnd - intervalStart;
    intervalStart = current;
    intervalEnd = current + width * fraction;
    if (current > 100) intervalStart = 100;
    if (intervalEnd > 100) intervalEnd = 100;
    if (intervalStart > intervalEnd) intervalEnd = intervalStart;
}

void ProgressMeter::reportProgress(double fraction) {
    if (fraction > 1 || fraction < 0) failText("INTERNAL ERROR: Progress has to be in [0;1]\n");
    current = intervalStart + (intervalEnd - intervalStart) * fraction;
    if (current > intervalEnd) current = intervalEnd;
    if (!shown) return;
    // The fixed two-decimal format deliberately stays on the stream for later messages.
    reporter->stream() << std::fixed << std::setprecision(2) << current << "% \r" << std::flush;
}

void ProgressMeter::closeInterval() {
    if (savedIntervals.empty()) return;
    intervalStart = savedIntervals.back().first;
    intervalEnd = savedIntervals.back().second;
    savedIntervals.pop_back();
}
