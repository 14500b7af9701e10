// Shared by the fuzz targets: fatal exits turned into an exception the target catches, and the
// input bytes written to a file, since the readers take file names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

/// Thrown by the fatal hook in place of ending the process.
struct FatalExit {};

/// Installs the hook that throws FatalExit (exitProgram clears it before calling it, so this is
/// done again for every input).
void catchFatalExits();

/// Runs work with fatal exits caught; true when it returned normally, false after a fatal exit.
template <typename Work> bool survives(Work&& work) {
    catchFatalExits();
    try {
        work();
    } catch (const FatalExit&) {
        return false;
    }
    return true;
}

/// Closes every descriptor opened since the first call: what a fatal exit leaves open (a cache
/// file of a half-built store) would have been closed by the end of the process.
void closeLeftDescriptors();

/// A private folder for this process, created on first use and removed with its content at exit.
const std::string& scratchDirectory();
/// Writes the bytes to scratchDirectory()/name and returns the path.
std::string writeInputFile(const uint8_t* data, size_t size, const std::string& name = "input");
/// A position in 0 .. size - 1 that depends on every byte (0 for no bytes), so that mutations
/// move it around.
size_t pickPosition(const uint8_t* data, size_t size);
/// Ends the process with a message on standard error: a broken invariant the fuzzer reports.
[[noreturn]] void invariantFailed(const std::string& what);
