// What the distance stage takes from its caller besides the alignment.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "input/dataloader.hpp"

struct DistanceOptions {
    /// "jc" Jukes-Cantor, "kim" or "" Kimura; any other text fails when the distances start.
    std::string evolutionModel;
    /// Bit-parallel estimators; an alignment store is encoded for them when it is loaded.
    bool fastDistance = true;
    /// DNA or PROTEIN forces the type of a store loaded with these options; UNKNOWN lets the store
    /// decide from its first sequence.
    SequenceType sequenceType = UNKNOWN;
    /// Distance worker threads (at least 1, never more than the rows).
    int32_t threads = 1;
    /// Disk mode: the folder of the cache files ("" = TMPDIR, TMP, TEMP, else /tmp).
    std::string cacheDirectory;
    /// When given and set by another thread, the workers stop after the row in hand and the stage
    /// throws a Failure (a library caller's interrupt; the command line sets none).
    const std::atomic<bool>* stopRequest = nullptr;
};
