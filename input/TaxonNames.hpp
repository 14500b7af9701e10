// Checks shared by every reader of taxon names.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

/// The first name that occurs twice in names[from..]: the positions (counted from `from`) of its
/// first and of its second occurrence. A tree cannot hold the same leaf name twice.
std::optional<std::pair<size_t, size_t>> findRepeatedName(const std::vector<std::string>& names,
                                                          size_t from = 0);
