// Alignments made in the process from a seed, for tests and benchmarks: sequences evolved from
// one random ancestor, optionally sprinkled with other characters (gaps, ambiguity letters).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "input/dataloader.hpp"

struct GeneratedAlignment {
    std::vector<std::string> names;     // "s0", "s1", ...
    std::vector<std::string> sequences; // all of the same length
};

struct AlignmentRecipe {
    int32_t count = 8;
    int32_t length = 100;
    uint64_t seed = 1;
    /// Letters of the ancestor and of substitutions.
    std::string letters = "ACGT";
    /// Chance that a site of a descendant is substituted by a random letter.
    double divergence = 0.2;
    /// When set, each sequence descends from a random earlier one (the first from the
    /// ancestor), giving a random tree instead of a star.
    bool treeLike = false;
    /// Characters put in at random places instead of a letter (gaps, N, lower case, ...).
    std::string extra;
    double extraRate = 0.0;
};

/// A deterministic alignment for the recipe (std::mt19937_64 with its own mappings, so the
/// result does not depend on the standard library).
GeneratedAlignment generateAlignment(const AlignmentRecipe& recipe);

/// An alignment store filled with the sequences, in the bit form when fastDistance is set and
/// the text form otherwise; type DNA or PROTEIN (UNKNOWN lets the store decide).
std::unique_ptr<dataloader> makeAlignmentStore(const GeneratedAlignment& alignment, SequenceType type,
                                               bool fastDistance);

/// Writes the alignment as a Stockholm file (one line per sequence, ended by "//").
void writeStockholmFile(const std::string& path, const GeneratedAlignment& alignment);
