// Reading one text file on several threads: the text is cut into shares that begin at line
// starts, each share learns the row it begins at from the line feeds before it, and the shares
// are parsed at once, each through its own small buffer. There are a few shares per thread, taken
// in turn as threads get free, so that a thread slowed by other work on the machine holds up
// little.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace paralleltext {

/// Bytes each thread reads at a time (plus one for a sentinel).
inline constexpr size_t BLOCK_BYTES = 65536;
/// Shares per thread when the text is large enough.
inline constexpr int32_t SHARES_PER_THREAD = 4;

struct Share {
    int64_t begin = 0; // file offset of its first byte, at a line start
    int64_t end = 0;
    int64_t firstLine = 0; // line feeds in the text before begin
};

/// The offset just past the count-th line feed at or after begin (before end), or -1.
int64_t afterLineFeeds(int fd, int64_t begin, int64_t end, int count);

/// Cuts [begin, end) into at most `count` shares at line starts and counts, on `threads` threads,
/// the line feeds before each (firstLine of the first share is linesBefore). Empty when the
/// file could not be read.
std::vector<Share> planShares(int fd, int64_t begin, int64_t end, int32_t count, int32_t threads,
                              int64_t linesBefore);

/// Runs work(k) for every k below count on up to `threads` threads, the calling thread among
/// them, each taking the next k as it gets free (threads the system refuses leave their part to
/// the others). work must not throw.
void runShares(int32_t count, int32_t threads, const std::function<void(int32_t)>& work);

/// Reads [begin, end) through buffer (BLOCK_BYTES + 1 bytes) and hands each block to feed(p, end)
/// with a NUL sentinel after it, until feed returns false. False on a read error.
template <class Feed> bool readShare(int fd, int64_t begin, int64_t end, char* buffer, Feed&& feed) {
    for (int64_t at = begin; at < end;) {
        const size_t want = static_cast<size_t>(std::min<int64_t>(end - at, BLOCK_BYTES));
        const ssize_t got = ::pread(fd, buffer, want, at);
        if (got < 0) return false;
        if (got == 0) break;
        buffer[got] = '\0';
        at += got;
        if (!feed(buffer, buffer + got)) break;
    }
    return true;
}

} // namespace paralleltext
