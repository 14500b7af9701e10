// Shared by the fuzz targets: the failures the core throws caught, and the input bytes written
// to a file, since the readers take file names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/Failure.hpp"

/// Runs work; true when it returned normally, false when it threw a Failure.
template <typename Work> bool survives(Work&& work) {
    try {
        work();
    } catch (const Failure&) {
        return false;
    }
    return true;
}

/// A private folder for this process, created on first use and removed with its content at exit.
const std::string& scratchDirectory();
/// Writes the bytes to scratchDirectory()/name and returns the path.
std::string writeInputFile(const uint8_t* data, size_t size, const std::string& name = "input");
/// A position in 0 .. size - 1 that depends on every byte (0 for no bytes), so that mutations
/// move it around.
size_t pickPosition(const uint8_t* data, size_t size);
/// Whether the bytes start as a gzip file does: the readers decompress those, which the plain
/// reference readings do not model, so the reader targets leave them to the tests.
bool looksCompressed(const uint8_t* data, size_t size);
/// The text the readers see: the bytes without a leading UTF-8 byte-order mark.
std::string readerText(const uint8_t* data, size_t size);
/// Whether the readers read this text as it is: it starts with neither a gzip file's magic bytes
/// nor a byte-order mark.
bool readAsItIs(const std::string& text);
/// Ends the process with a message on standard error: a broken invariant the fuzzer reports.
[[noreturn]] void invariantFailed(const std::string& what);
