// Evolution models: they turn the counts of one pair into a single-precision distance. The
// rounding points between single and double precision are fixed so that matrices come out
// bit-identical across builds.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "core/Reporter.hpp"
#include "distance/PairCounts.hpp"

/// Marks a pair without a finite distance inside the distance stage; it never survives into a
/// finished matrix.
inline constexpr float NO_ESTIMATE = -1.0f;

enum class EvolutionModel { JukesCantor, Kimura };

/// Distance times 100 for protein proportions of difference p = 0.750 + k / 1000, k = 0 to 180.
extern const std::array<int32_t, 181> KimuraProteinTable;

/// Jukes-Cantor for DNA (4 letters) or protein (sequenceType 1, 20 letters).
float jukesCantorDistance(const PairCounts& counts, int32_t sequenceType);
/// Kimura's two-parameter distance for DNA; for protein (sequenceType 1) Kimura's formula with
/// the table above for large proportions.
float kimuraDistance(const PairCounts& counts, int32_t sequenceType);
/// The model's distance for the counts.
float modelDistance(EvolutionModel model, const PairCounts& counts, int32_t sequenceType);

/// The model the name gives ("jc", "kim" or empty), with its verbose line; any other text throws
/// a Failure with "ERROR: Unknown sequence evolution model".
EvolutionModel chooseEvolutionModel(const std::string& name,
                                    const Reporter& reporter = standardErrorReporter());
