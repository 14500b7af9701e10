/*
 * Finds the first repeated name in one pass, keying a hash map with views into the caller's
 * strings; from must not exceed names.size().
 */
#include "input/TaxonNames.hpp"

#include <string_view>
#include <unordered_map>

std::optional<std::pair<size_t, size_t>> findRepeatedName(const std::vector<std::string>& names,
                                                          size_t from) {
    std::unordered_map<std::string_view, size_t> seen;
    seen.reserve(names.size() - from);
    for (size_t i = from; i < names.size(); ++i) {
        const auto [place, added] = seen.emplace(names[i], i - from);
        if (!added) return std::make_pair(place->second, i - from);
    }
    return std::nullopt;
}
