// The help text of the command line.
#pragma once

/// Writes the help text to standard error and ends the process with status 1.
[[noreturn]] void printHelp();
