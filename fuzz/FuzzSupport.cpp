/*
 * Turns fuzz input into files in a per-process folder, classifies how input bytes begin, and ends
 * the process on a broken invariant. writeInputFile creates the folder through scratchDirectory on
 * first use, and setup errors leave through invariantFailed just as failed checks do.
 */
#include "fuzz/FuzzSupport.hpp"

#include <fcntl.h>
#include <sanitizer/common_interface_defs.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace {
void removeScratchDirectory() {
    // The error_code overload reports failure without throwing; an exception leaving an exit
    // handler would terminate the process.
    std::error_code ignored;
    std::filesystem::remove_all(scratchDirectory(), ignored);
}
} // namespace

const std::string& scratchDirectory() {
    static const std::string path = [] {
        const char* base = std::getenv("TMPDIR");
        // mkdtemp replaces the X's in place, so pattern then holds the real path.
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/quorvex-fuzz-XXXXXX";
        if (!mkdtemp(pattern.data())) invariantFailed("cannot create a scratch directory");
        return pattern;
    }();
    // Registered after the path exists, so that it runs before the path is destroyed.
    [[maybe_unused]] static const int registered = std::atexit(removeScratchDirectory);
    return path;
}

std::string writeInputFile(const uint8_t* data, size_t size, const std::string& name) {
    const std::string path = scratchDirectory() + "/" + name;
    // O_TRUNC keeps a shorter input from inheriting the tail of an earlier one under the same
    // name.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) invariantFailed("cannot write " + path);
    size_t done = 0;
    // write may take fewer bytes than asked, so the rest is offered again; size 0 leaves an empty
    // file.
    while (done < size) {
        const ssize_t wrote = ::write(fd, data + done, size - done);
        if (wrote <= 0) invariantFailed("cannot write " + path);
        done += static_cast<size_t>(wrote);
    }
    ::close(fd);
    return path;
}

size_t pickPosition(const uint8_t* data, size_t size) {
    // Guards the modulo below against division by zero.
    if (size == 0) return 0;
    uint64_t hash = 1469598103934665603ull;
    for (size_t i = 0; i < size; ++i)
        hash = (hash ^ data[i]) * 1099511628211ull;
    return static_cast<size_t>(hash % size);
}

void invariantFailed(const std::string& what) {
    // The target's own standard error is closed while fuzzing; the summary goes to libFuzzer's.
    __sanitizer_report_error_summary(("fuzz invariant failed: " + what).c_str());
    std::abort();
}

bool looksCompressed(const uint8_t* data, size_t size) {
    return size >= 2 && data[0] == 0x1F && data[1] == 0x8B;
}

std::string readerText(const uint8_t* data, size_t size) {
    const bool mark = size >= 3 && data[0] == 0xEF && data[1] == 0xBB && data[2] == 0xBF;
    return std::string(reinterpret_cast<const char*>(data) + (mark ? 3 : 0), size - (mark ? 3 : 0));
}

bool readAsItIs(const std::string& text) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    // readerText can only drop bytes, so equal lengths mean that no mark was removed.
    return !looksCompressed(bytes, text.size()) && readerText(bytes, text.size()).size() == text.size();
}
