// Tells a PHYLIP distance matrix from a PHYLIP alignment by the first line of the file.
#pragma once

#include <string>

/// "pd" when the first line holds one token, "pa" when a second token follows a space or vertical tab.
/// Looks at the first 256 bytes only; a file that cannot be opened is fatal.
std::string inspectInputFile(const std::string& fileName);
