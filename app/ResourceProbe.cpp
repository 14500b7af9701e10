#include "app/ResourceProbe.hpp"

#include <unistd.h>

#include <fstream>
#include <iostream>
#include <string>

#include "app/Messages.hpp"
#include "app/RunSettings.hpp"

namespace {
// A cgroup limit file holds a byte count, or "max" when there is no limit.
uint64_t readLimit(const char* path) {
    std::ifstream in(path);
    std::string text;
    if (!(in >> text) || text.empty() || text[0] < '0' || text[0] > '9') return 0;
    try {
        return std::stoull(text);
    } catch (...) {
        return 0;
    }
}
} // namespace

int32_t processorCount() {
    const long count = sysconf(_SC_NPROCESSORS_ONLN);
    return count > 0 ? static_cast<int32_t>(count) : 1;
}

uint64_t physicalMemoryBytes() {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long pageSize = sysconf(_SC_PAGE_SIZE);
    uint64_t total =
        pages > 0 && pageSize > 0 ? static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageSize) : 0;
    // In a container the cgroup limit is the memory the run can really have.
    for (const char* path : {"/sys/fs/cgroup/memory.max", "/sys/fs/cgroup/memory/memory.limit_in_bytes"}) {
        const uint64_t limit = readLimit(path);
        if (limit > 0 && (total == 0 || limit < total)) total = limit;
    }
    return total;
}

void probeCores() {
    const int32_t processors = processorCount();
    settings.coresUsed = processors;
    if (settings.coresRequested > 0) {
        if (settings.coresRequested > processors) {
            std::cerr << "WARNING: the system only have " << processors << ". Using "
                      << settings.coresRequested << " cores will result in suboptimal performance."
                      << std::endl;
        }
        settings.coresUsed = settings.coresRequested;
    }
    if (settings.verbose)
        std::cerr << "Using " << settings.coresUsed << " core(s) for distance estimation" << std::endl;
}

double probeMemoryBudget() {
    double memory;
    if (settings.memorySize == -1)
        memory = static_cast<double>(physicalMemoryBytes());
    else
        memory = settings.memorySize * 1024.0 * 1024.0;
    if (memory > 0) return memory * 0.8;
    fatalLine(
        "Could not read memory size. Please state the amount of available memory using the '-m'option.");
}
