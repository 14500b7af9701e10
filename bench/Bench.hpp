// Benchmark cases register themselves by name; `quorvex_bench NAME...` runs some, no name runs all.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

struct BenchContext {
    bool smoke = false; // tiny sizes only: keeps the code paths alive under ctest
};

using BenchFunction = int (*)(const BenchContext&);

struct BenchRegistration {
    BenchRegistration(const char* name, BenchFunction run);
};

/// Seconds on a monotonic clock.
double benchNow();
/// Peak resident memory of this process so far, in bytes.
size_t peakResidentBytes();
/// Peak resident memory of waited-for children so far, in bytes.
size_t peakChildResidentBytes();
