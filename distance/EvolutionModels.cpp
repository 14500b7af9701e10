/*
 * Turns the counted differences and comparable sites of one pair into a single-precision distance.
 * modelDistance picks the Jukes-Cantor or the Kimura formula, and each of them branches again on
 * DNA or protein. Where a formula would need the logarithm of zero or less, the result is the
 * marker NO_ESTIMATE instead. The functions keep no state, so worker threads can call them at the
 * same time.
 */
#include "distance/EvolutionModels.hpp"

#include <cmath>

#include "core/Failure.hpp"

namespace {
// The type arrives as a plain integer, so this must equal the value callers pass for protein.
constexpr int32_t PROTEIN_TYPE = 1;

// Proportion of differing sites, numerator and denominator each rounded to single precision
// first and divided in single precision.
float proportionDifferent(const PairCounts& counts) {
    // Avoids 0 / 0, which would give a NaN; kimuraDistance tests for this case before it calls
    // here.
    if (counts.sites == 0) return 0.0f;
    return static_cast<float>(counts.transitions + counts.transversions) / static_cast<float>(counts.sites);
}
} // namespace

const std::array<int32_t, 181> KimuraProteinTable = {
    195, 196, 197, 198, 199, 200, 200, 201, 202, 203, 204, 205, 206, 207, 208, 209, 209, 210, 211, 212, 213,
    214, 215, 216, 217, 218, 219, 220, 221, 222, 223, 224, 226, 227, 228, 229, 230, 231, 232, 233, 234, 236,
    237, 238, 239, 240, 241, 243, 244, 245, 246, 248, 249, 250, 252, 253, 254, 255, 257, 258, 260, 261, 262,
    264, 265, 267, 268, 270, 271, 273, 274, 276, 277, 279, 281, 282, 284, 285, 287, 289, 291, 292, 294, 296,
    298, 299, 301, 303, 305, 307, 309, 311, 313, 315, 317, 319, 321, 323, 325, 328, 330, 332, 335, 337, 339,
    342, 344, 347, 349, 352, 354, 357, 360, 362, 365, 368, 371, 374, 377, 380, 383, 386, 389, 393, 396, 399,
    403, 407, 410, 414, 418, 422, 426, 430, 434, 438, 442, 447, 451, 456, 461, 466, 471, 476, 482, 487, 493,
    498, 504, 511, 517, 524, 531, 538, 545, 553, 560, 569, 577, 586, 595, 605, 615, 626, 637, 649, 661, 675,
    688, 703, 719, 736, 754, 775, 796, 819, 845, 874, 907, 945, 988,
};

float jukesCantorDistance(const PairCounts& counts, int32_t sequenceType) {
    const double letters = sequenceType == PROTEIN_TYPE ? 20.0 : 4.0;
    const double c = (letters - 1.0) / letters;
    const float p = proportionDifferent(counts);
    const double x = p / c;
    // The logarithm needs x below 1, so DNA has no estimate from p = 0.75 on and protein from
    // 0.95. For DNA with p = 0.1, x is 0.1333 and the distance about 0.107.
    if (x >= 1.0) return NO_ESTIMATE;
    // Identical sequences give -(0 * c), a negative zero, which the matrix writer keeps.
    return static_cast<float>(-(std::log(1.0 - x) * c));
}

float kimuraDistance(const PairCounts& counts, int32_t sequenceType) {
    if (counts.sites == 0) return NO_ESTIMATE;
    if (sequenceType == PROTEIN_TYPE) {
        const float p = proportionDifferent(counts);
        if (p < 0.75f) {
            if (p > 0.0f) {
                const float squared = p * p; // the square is taken in single precision
                return static_cast<float>(
                    -std::log(1.0 - static_cast<double>(p) - 0.2 * static_cast<double>(squared)));
            }
            // The formula would give a negative zero at p = 0; this returns a positive one.
            return 0.0f;
        }
        // Beyond the table, whose last entry gives 9.88, the distance is a constant.
        if (static_cast<double>(p) > 0.93) return 10.0f;
        // No single-precision p equals 0.93, so k stays below 180.
        const auto k = static_cast<size_t>(std::trunc(static_cast<double>(p) * 1000.0 - 750.0));
        // For p = 0.8, k is 50 and the entry 246 gives 2.46.
        return static_cast<float>(KimuraProteinTable[k] / 100.0);
    }
    const double length = static_cast<double>(counts.sites);
    // P and Q are rounded to single precision; w and v are then formed in double precision.
    const float transitionShare = static_cast<float>(static_cast<double>(counts.transitions) / length);
    const float transversionShare = static_cast<float>(static_cast<double>(counts.transversions) / length);
    // With 10 transitions and 5 transversions in 100 sites, w is 0.75 and v 0.9, which gives a
    // distance of about 0.170.
    const double w =
        1.0 - 2.0 * static_cast<double>(transitionShare) - static_cast<double>(transversionShare);
    // Tested after rounding to single precision, so a tiny positive w can still pass as long as it
    // does not round to zero. Transitions at half the sites already bring w to 0.
    if (static_cast<float>(w) <= 0.0f) return NO_ESTIMATE;
    const double v = 1.0 - 2.0 * static_cast<double>(transversionShare);
    if (static_cast<float>(v) <= 0.0f) return NO_ESTIMATE;
    return static_cast<float>(-0.5 * std::log(w) - 0.25 * std::log(v));
}

float modelDistance(EvolutionModel model, const PairCounts& counts, int32_t sequenceType) {
    return model == EvolutionModel::JukesCantor ? jukesCantorDistance(counts, sequenceType)
                                                : kimuraDistance(counts, sequenceType);
}

EvolutionModel chooseEvolutionModel(const std::string& name, const Reporter& reporter) {
    if (name == "jc") {
        reporter.verboseLine("Using JC algorithm to calculate distances");
        return EvolutionModel::JukesCantor;
    }
    if (name == "kim" || name.empty()) {
        reporter.verboseLine("Using Kimura algorithm to calculate distances");
        return EvolutionModel::Kimura;
    }
    // failLine throws, so control does not run off the end without a model.
    failLine("ERROR: Unknown sequence evolution model");
}
