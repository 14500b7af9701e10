// Decides the format of an input file: by its content where that is unmistakable (a Stockholm
// header, a FASTA '>'), else by its suffix, else by its first line (PHYLIP matrix or alignment).
#pragma once

#include <string>

/// "pd" when the first line holds one token, "pa" when a second token follows a blank.
/// Looks at the first 256 bytes of the text only; a file that cannot be opened is fatal.
std::string inspectInputFile(const std::string& fileName);

/// "sth", "fa", "pd" or "pa" for the file. A file that cannot be opened is fatal unless its
/// suffix names an alignment format, whose reader then reports it.
std::string detectInputFormat(const std::string& fileName);
