// Message helpers: every message of the program goes to standard error through these,
// so that the stream's number format (left fixed by the progress display) is shared.
#pragma once

#include <string_view>

/// Writes text and a line end to standard error, then flushes.
void writeLine(std::string_view text);
/// Writes a literal that carries its own line end, then flushes.
void writeText(std::string_view text);
/// writeLine, only in verbose mode.
void verboseLine(std::string_view text);
/// writeText, only in verbose mode.
void verboseText(std::string_view text);
