/*
 * Holds the settings object and copies parts of it into the option structs of the joining and
 * distance stages; both copies include coresUsed, so they must be made after the core probe.
 */
#include "app/RunSettings.hpp"

#include "app/Version.hpp"

RunSettings settings = [] {
    RunSettings s;
    s.versionString = QUORVEX_VERSION;
    return s;
}();

JoinOptions joinOptions(const RunSettings& from) {
    return JoinOptions{from.noNegativeLength, from.coresUsed};
}

// Without -t the sequence type keeps the default of DistanceOptions.
DistanceOptions distanceOptions(const RunSettings& from) {
    DistanceOptions options;
    options.evolutionModel = from.evolutionModel;
    options.fastDistance = from.fastDistance;
    if (from.alignmentType == "d")
        options.sequenceType = DNA;
    else if (from.alignmentType == "p")
        options.sequenceType = PROTEIN;
    options.threads = from.coresUsed;
    options.cacheDirectory = from.cacheDirectory;
    return options;
}
