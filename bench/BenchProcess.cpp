/*
 * Measures work in forked children and reads benchmark settings from the environment. Both runners
 * fork, let the child do the work and leave the waiting to one helper, which turns the child's
 * resource usage into a Measured. A result starts out as not ok and becomes ok only when the child
 * exits with status 0, so a failed pipe, fork or exec needs no separate report.
 */
#include "bench/BenchProcess.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "bench/Bench.hpp"

namespace {
void silenceStandardError() {
    const int null = open("/dev/null", O_WRONLY);
    if (null >= 0) {
        dup2(null, STDERR_FILENO);
        close(null);
    }
}

// Waits for the child and fills in its wall time, peak memory and success.
void finish(pid_t child, double start, Measured& result) {
    int status = 0;
    rusage usage{};
    // wait4 reports the usage of this one child, whereas RUSAGE_CHILDREN would mix in earlier
    // ones.
    if (wait4(child, &status, 0, &usage) != child) return;
    result.wallSeconds = benchNow() - start;
    result.peakBytes = static_cast<double>(usage.ru_maxrss) * 1024.0;
    result.cpuSeconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                        static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
    result.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
}
} // namespace

Measured inChild(const std::function<std::vector<double>()>& body) {
    Measured result;
    int channel[2];
    if (pipe(channel) != 0) return result;
    // Empties the buffer before the fork, or the child would inherit pending text and could print
    // it a second time.
    std::fflush(stdout);
    const double start = benchNow();
    const pid_t child = fork();
    if (child == 0) {
        close(channel[0]);
        silenceStandardError();
        std::vector<double> values = body();
        const auto bytes = static_cast<ssize_t>(values.size() * sizeof(double));
        // _exit skips the exit handlers and stdio flushing inherited from the parent. A short
        // write ends with status 1 and so makes the result not ok.
        _exit(write(channel[1], values.data(), static_cast<size_t>(bytes)) == bytes ? 0 : 1);
    }
    // The parent has to drop its write end, or the read loop below would never see end of file.
    close(channel[1]);
    if (child < 0) {
        close(channel[0]);
        return result;
    }
    // Reading comes before waiting: a child with more values than the pipe holds would otherwise
    // block in write while the parent waits for it.
    double value;
    while (read(channel[0], &value, sizeof value) == static_cast<ssize_t>(sizeof value))
        result.values.push_back(value);
    close(channel[0]);
    finish(child, start, result);
    return result;
}

Measured runProgram(const std::vector<std::string>& argv, const std::string& outPath,
                    unsigned timeoutSeconds) {
    Measured result;
    std::fflush(stdout);
    const double start = benchNow();
    const pid_t child = fork();
    if (child == 0) {
        const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (out < 0) _exit(127);
        dup2(out, STDOUT_FILENO);
        close(out);
        silenceStandardError();
        if (timeoutSeconds > 0) alarm(timeoutSeconds); // survives exec: a hanging program dies
        std::vector<char*> args;
        for (const auto& arg : argv)
            args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        // Reached only when exec fails; the non-zero status marks the run as failed.
        _exit(127);
    }
    if (child < 0) return result;
    finish(child, start, result);
    return result;
}

bool programExists(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':'))
        if (!dir.empty() && access((dir + "/" + name).c_str(), X_OK) == 0) return true;
    return false;
}

std::vector<int32_t> sizesFromEnvironment(const char* name, std::vector<int32_t> fallback) {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') return fallback;
    std::vector<int32_t> sizes;
    std::stringstream list(text);
    std::string item;
    // Items below 3 or not numeric are dropped: 10,2,x,50 gives 10 and 50. If nothing is left, the
    // list is empty rather than the fallback.
    while (std::getline(list, item, ','))
        if (std::atoi(item.c_str()) >= 3) sizes.push_back(std::atoi(item.c_str()));
    return sizes;
}

std::vector<AlignmentShape> shapesFromEnvironment(const char* name, std::vector<AlignmentShape> fallback) {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') return fallback;
    std::vector<AlignmentShape> shapes;
    std::stringstream list(text);
    std::string item;
    while (std::getline(list, item, ',')) {
        int count = 0, length = 0;
        if (std::sscanf(item.c_str(), "%dx%d", &count, &length) == 2 && count >= 3 && length >= 1)
            shapes.push_back({count, length});
    }
    return shapes;
}

int64_t numberFromEnvironment(const char* name, int64_t fallback) {
    const char* text = std::getenv(name);
    // Text that does not start with a number yields 0, not the fallback.
    return text != nullptr && *text != '\0' ? std::atoll(text) : fallback;
}
