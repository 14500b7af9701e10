// Distances as text: the conversion of a matrix token (exactly what atof gives, then rounded to
// float) and the fixed six-decimal form the matrix writers use. Both sit in the hot loops of
// reading and writing matrices, so the common shapes take a short exact path here.
#pragma once

#include <cstdint>

/// The value atof gives for the token text [begin, end). The text holds no NUL byte and no white
/// space (a matrix token); any length is accepted.
double parseDistance(const char* begin, const char* end);
/// Converts the plain decimal that begins at p, as parseDistance would convert it on its own:
/// returns the byte after it (the text must go on with a byte that continues no number, such as
/// a NUL sentinel), or null when the number is no plain decimal of at most 19 digits, which then
/// needs parseWholeDistance.
inline const char* readPlainDistance(const char* p, double& value);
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

/// The exact fast path for plain decimals: reads [-]digits[.digits] from p on while atEnd(p) is
/// false, and returns where it stopped; result is set, and the stop is not null, only when the
/// text read is a number this path converts exactly (else the full conversion decides).
template <class AtEnd> const char* readPlainDecimal(const char* p, AtEnd atEnd, double& result) {
    // At most 19 digits whose significand fits in 53 bits and whose scale is an exact double:
    // one IEEE division of two exact values is then the correctly rounded result, the same
    // double strtod returns.
    const bool negative = !atEnd(p) && *p == '-';
    p += negative;
    uint64_t significand = 0;
    int digits = 0;
    while (!atEnd(p) && static_cast<unsigned char>(*p - '0') < 10) {
        significand = significand * 10 + static_cast<unsigned>(*p - '0');
        ++p;
        ++digits;
    }
    int decimals = 0;
    if (!atEnd(p) && *p == '.') {
        ++p;
        while (!atEnd(p) && static_cast<unsigned char>(*p - '0') < 10) {
            significand = significand * 10 + static_cast<unsigned>(*p - '0');
            ++p;
            ++decimals;
        }
        digits += decimals;
    }
    if (digits == 0 || digits > 19 || significand > (uint64_t{1} << 53) || decimals > 22) return nullptr;
    const double value = static_cast<double>(significand) / EXACT_POWERS_OF_TEN[decimals];
    result = negative ? -value : value;
    return p;
}

inline bool parsePlainDecimal(const char* begin, const char* end, double& result) {
    return readPlainDecimal(
               begin, [end](const char* p) { return p == end; }, result) == end;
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

inline const char* readPlainDistance(const char* p, double& value) {
    return distancetext_detail::readPlainDecimal(
        p, [](const char*) { return false; }, value);
}
