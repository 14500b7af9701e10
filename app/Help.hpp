// The help text of the command line.
#pragma once

/// Throws the help text as a Failure: it goes to standard error with status 1.
[[noreturn]] void printHelp();
