// Fuzz target: the fast distance conversions against the C library. parseDistance must give
// exactly what strtod (atof) gives for a matrix token, and formatFixed6 exactly what "%.6f" writes.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/DistanceText.hpp"
#include "fuzz/FuzzSupport.hpp"

namespace {
bool sameDouble(double a, double b) {
    if (std::isnan(a) && std::isnan(b)) return true; // payloads may differ; both are refused as distances
    return std::memcmp(&a, &b, sizeof a) == 0;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A matrix token: the printable bytes of the input, blanks and control bytes dropped.
    std::string token;
    for (size_t i = 0; i < size; ++i)
        if (data[i] >= 0x21 && data[i] <= 0x7E) token.push_back(static_cast<char>(data[i]));
    const double fast = parseDistance(token.data(), token.data() + token.size());
    const double expected = std::strtod(token.c_str(), nullptr);
    if (!sameDouble(fast, expected)) invariantFailed("parseDistance(\"" + token + "\") differs from strtod");

    // Every float bit pattern the input's first bytes give, written with six decimals.
    if (size >= 4) {
        float value;
        std::memcpy(&value, data, sizeof value);
        char mine[FIXED6_MAX_CHARS + 1];
        const std::string written(mine, formatFixed6(mine, value));
        char reference[512];
        std::snprintf(reference, sizeof reference, "%.6f", static_cast<double>(value));
        if (std::isfinite(value) && written != reference)
            invariantFailed("formatFixed6 wrote " + written + " where printf writes " + reference);
    }
    return 0;
}
