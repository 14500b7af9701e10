// Measuring work in child processes, so that every figure of peak memory belongs to the measured
// work alone, and reading the benchmarks' switches from the environment.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct Measured {
    bool ok = false;
    double wallSeconds = 0.0;
    double peakBytes = 0.0;
    double cpuSeconds = 0.0;    // user and system time of the child
    std::vector<double> values; // what the child's body returned
};

/// Runs body in a forked child with standard error dropped (the progress display); its values
/// come back through a pipe.
Measured inChild(const std::function<std::vector<double>()>& body);
/// Runs a program with standard output in outPath and standard error dropped; a program still
/// running after timeoutSeconds (0 = no limit) is killed and reported as failed.
Measured runProgram(const std::vector<std::string>& argv, const std::string& outPath,
                    unsigned timeoutSeconds = 0);
/// Whether name is an executable on PATH.
bool programExists(const std::string& name);

/// A comma-separated list of sizes (each at least 3) from the environment, or fallback when unset.
std::vector<int32_t> sizesFromEnvironment(const char* name, std::vector<int32_t> fallback);
struct AlignmentShape {
    int32_t count;
    int32_t length;
};
/// Alignment shapes written "countxlength,..." in the environment (count at least 3, length at
/// least 1), or fallback when unset or empty.
std::vector<AlignmentShape> shapesFromEnvironment(const char* name, std::vector<AlignmentShape> fallback);
/// An integer from the environment, or fallback when unset or empty.
int64_t numberFromEnvironment(const char* name, int64_t fallback);

inline double megabytes(double bytes) {
    return bytes / (1024.0 * 1024.0);
}
