/*
 * Runs the benchmarks that registered themselves before main, either the named ones or all of them
 * in name order. Arguments are parsed first, so --smoke applies to every case wherever it stands.
 * A case returning non-zero makes the exit status 1 but does not stop the others; an unknown name
 * ends the run with 2.
 */
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "bench/Bench.hpp"

namespace {
std::map<std::string, BenchFunction>& registry() {
    // Built on first use, since registrations in other source files may run before this file's own
    // statics are initialised.
    static std::map<std::string, BenchFunction> cases;
    return cases;
}
} // namespace

BenchRegistration::BenchRegistration(const char* name, BenchFunction run) {
    registry()[name] = run;
}

double benchNow() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

size_t peakResidentBytes() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<size_t>(usage.ru_maxrss) * 1024;
}

size_t peakChildResidentBytes() {
    rusage usage{};
    // Covers the largest waited-for child, not the sum; ru_maxrss is in kilobytes on Linux.
    getrusage(RUSAGE_CHILDREN, &usage);
    return static_cast<size_t>(usage.ru_maxrss) * 1024;
}

int main(int argc, char** argv) {
    BenchContext context;
    std::vector<std::string> names;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--smoke") == 0)
            context.smoke = true;
        else if (std::strcmp(argv[i], "--list") == 0) {
            for (const auto& [name, run] : registry())
                std::printf("%s\n", name.c_str());
            return 0;
        } else
            names.emplace_back(argv[i]);
    }
    if (names.empty())
        for (const auto& [name, run] : registry())
            names.push_back(name);
    int status = 0;
    for (const auto& name : names) {
        auto found = registry().find(name);
        if (found == registry().end()) {
            std::fprintf(stderr, "unknown benchmark %s (try --list)\n", name.c_str());
            return 2;
        }
        std::printf("== %s\n", name.c_str());
        std::fflush(stdout);
        if (found->second(context) != 0) status = 1;
    }
    return status;
}
