// Distances as text: the conversion of a matrix token (exactly what atof gives, then rounded to
// float) and the fixed six-decimal form the matrix writers use. Both sit in the hot loops of
// reading and writing matrices, so the common shapes take a short exact path here.
#pragma once

#include <cstdint>

/// The value atof gives for the token text [begin, end). The text holds no NUL byte and no white
/// space (a matrix token); any length is accepted.
double parseDistance(const char* begin, const char* end);
/// The same value, but only when atof's reading takes the whole token: false for text that is
/// not entirely a number ("NA", "0,3", "1.0D-01", "1e"), which atof would read as 0 or cut short.
bool parseWholeDistance(const char* begin, const char* end, double& value);

/// The longest text formatFixed6 writes ("-" + 39 integer digits + "." + 6 decimals, or "-nan").
inline constexpr int FIXED6_MAX_CHARS = 48;

/// Writes value as printf "%.6f" writes double(value): fixed point, six decimals, rounded to
/// nearest with exact ties to even, the sign kept for negative zero. Returns the end of the text;
/// out must have room for FIXED6_MAX_CHARS bytes.
char* formatFixed6(char* out, float value);

namespace distancetext_detail {
/// atof's value; *stop is where its reading ended (begin when the text holds no number).
double parseDistanceSlow(const char* begin, const char* end, const char** stop);

inline constexpr double EXACT_POWERS_OF_TEN[23] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                                   1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                                   1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

/// The exact fast path for plain decimals; false when the token needs the full conversion.
inline bool parsePlainDecimal(const char* begin, const char* end, double& result) {
    // Plain decimals ([-]digits[.digits] filling the whole token) with at most 19 digits whose
    // significand fits in 53 bits and whose scale is an exact double: one IEEE division of two
    // exact values is then the correctly rounded result, the same double strtod returns.
    const char* p = begin;
    const bool negative = p != end && *p == '-';
    p += negative;
    uint64_t significand = 0;
    int digits = 0;
    while (p != end && static_cast<unsigned char>(*p - '0') < 10) {
        significand = significand * 10 + static_cast<unsigned>(*p - '0');
        ++p;
        ++digits;
    }
    int decimals = 0;
    if (p != end && *p == '.') {
        ++p;
        while (p != end && static_cast<unsigned char>(*p - '0') < 10) {
            significand = significand * 10 + static_cast<unsigned>(*p - '0');
            ++p;
            ++decimals;
        }
        digits += decimals;
    }
    if (p == end && digits > 0 && digits <= 19 && significand <= (uint64_t{1} << 53) && decimals <= 22) {
        const double value =
            static_cast<double>(significand) / distancetext_detail::EXACT_POWERS_OF_TEN[decimals];
        result = negative ? -value : value;
        return true;
    }
    return false;
}
} // namespace distancetext_detail

inline double parseDistance(const char* begin, const char* end) {
    double value;
    if (distancetext_detail::parsePlainDecimal(begin, end, value)) return value;
    const char* stop;
    return distancetext_detail::parseDistanceSlow(begin, end, &stop);
}

inline bool parseWholeDistance(const char* begin, const char* end, double& value) {
    if (distancetext_detail::parsePlainDecimal(begin, end, value)) return true;
    const char* stop;
    value = distancetext_detail::parseDistanceSlow(begin, end, &stop);
    return stop == end && begin != end;
}
