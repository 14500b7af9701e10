// Process-wide run settings: filled once from the command line, then only read.
#pragma once

#include <cstdint>
#include <string>

#include "distance/DistanceOptions.hpp"
#include "nj/JoinOptions.hpp"

struct RunSettings {
    bool verbose = false;
    std::string inputFormat;
    std::string outputFormat;
    std::string evolutionModel;
    int32_t memorySize = 0;
    bool forceSorted = false;
    std::string memEfficientPercent;
    std::string cacheDirectory;
    bool forceNaive = false;
    bool fastDistance = false;
    int32_t coresRequested = 0;
    int32_t bootstrapSamples = 0;
    bool seedGiven = false;
    uint64_t bootstrapSeed = 0; // --seed, or drawn from the entropy source
    std::string alignmentType;
    bool gpuRequested = false;
    bool noNegativeLength = false;
    std::string outputFile;
    std::string inputFile;
    bool matrixInput = false;
    int32_t taxonCount = 0;
    int32_t coresUsed = 0;
    std::string versionString;
};

/// The one instance the whole program reads.
extern RunSettings settings;

/// What the joiners take from the settings: -n and the threads of the core probe.
JoinOptions joinOptions(const RunSettings& from);
/// What the distance stage takes from the settings: -a, -f, -t, the threads and -d.
DistanceOptions distanceOptions(const RunSettings& from);
