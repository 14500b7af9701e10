#include "core/ProgressMeter.hpp"

#include <algorithm>
#include <cstdio>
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
    // The fixed two-decimal format deliberately stays on the stream for later messages. The text
    // goes out in one write: an unbuffered stream makes a system call of every part, every join.
    std::ostream& out = reporter->stream();
    out << std::fixed << std::setprecision(2);
    char text[32];
    const int size = std::snprintf(text, sizeof text, "%.2f%% \r", current);
    out.write(text, std::min<std::streamsize>(size, static_cast<std::streamsize>(sizeof text) - 1));
    out.flush();
}

void ProgressMeter::closeInterval() {
    if (savedIntervals.empty()) return;
    intervalStart = savedIntervals.back().first;
    intervalEnd = savedIntervals.back().second;
    savedIntervals.pop_back();
}
