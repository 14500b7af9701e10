/*
 * Fills in what the machine grants once the command line is parsed; the core count is stored in
 * the global settings for later stages, while the memory budget is worked out anew on each call.
 */
#include "app/ResourceProbe.hpp"

#include <iostream>

#include "app/RunSettings.hpp"
#include "core/Failure.hpp"

void probeCores() {
    const int32_t processors = usableProcessors();
    settings.coresUsed = processors;
    if (settings.coresRequested > 0) {
        if (settings.coresRequested > processors) {
            std::cerr << "WARNING: the system only have " << processors << ". Using "
                      << settings.coresRequested << " cores will result in suboptimal performance."
                      << std::endl;
        } else {
            settings.coresUsed = settings.coresRequested;
        }
    }
    if (settings.verbose)
        std::cerr << "Using " << settings.coresUsed << " core(s) for distance estimation" << std::endl;
}

double probeMemoryBudget() {
    double memory;
    if (settings.memorySize == -1)
        memory = static_cast<double>(usableMemoryBytes());
    else
        memory = settings.memorySize * 1024.0 * 1024.0;
    // With -m 1000 this is 1000 * 1024 * 1024 * 0.8 = 838860800 bytes; zero or less falls through
    // to the failure.
    if (memory > 0) return memory * 0.8;
    failLine("Could not read memory size. Please state the amount of available memory using the '-m'option.");
}
