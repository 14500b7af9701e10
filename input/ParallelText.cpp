/*
 * Cuts a byte range of a file into line-aligned shares and runs work on them across threads.
 * planShares first moves each nominal boundary to a line start on the calling thread, then has
 * runShares count the line feeds of the shares in parallel, and a running sum turns those counts
 * into each firstLine. Reads use pread with explicit offsets, so the threads share one descriptor
 * without disturbing its position.
 */
#include "input/ParallelText.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>

namespace paralleltext {

int64_t afterLineFeeds(int fd, int64_t begin, int64_t end, int count) {
    const auto buffer = std::make_unique_for_overwrite<char[]>(BLOCK_BYTES);
    for (int64_t at = begin; at < end;) {
        const ssize_t got =
            ::pread(fd, buffer.get(), static_cast<size_t>(std::min<int64_t>(end - at, BLOCK_BYTES)), at);
        // A short read just continues from the new offset; end of file before end gives -1, as an
        // error does.
        if (got <= 0) return -1;
        const char* p = buffer.get();
        const char* const stop = p + got;
        while (const void* found = std::memchr(p, '\n', static_cast<size_t>(stop - p))) {
            p = static_cast<const char*>(found) + 1;
            if (--count == 0) return at + (p - buffer.get());
        }
        at += got;
    }
    return -1;
}

namespace {
int64_t countLineFeeds(int fd, int64_t begin, int64_t end, bool& failed) {
    const auto buffer = std::make_unique_for_overwrite<char[]>(BLOCK_BYTES + 1);
    int64_t count = 0;
    failed = !readShare(fd, begin, end, buffer.get(), [&](const char* p, const char* stop) {
        while (const void* found = std::memchr(p, '\n', static_cast<size_t>(stop - p))) {
            p = static_cast<const char*>(found) + 1;
            ++count;
        }
        return true;
    });
    return count;
}
} // namespace

std::vector<Share> planShares(int fd, int64_t begin, int64_t end, int32_t count, int32_t threads,
                              int64_t linesBefore) {
    std::vector<Share> shares;
    int64_t at = begin;
    for (int32_t k = 0; k < count && at < end; ++k) {
        int64_t stop = end;
        if (k + 1 < count) {
            // The share ends after the first line feed from its nominal end on.
            const int64_t nominal = begin + (end - begin) * (k + 1) / count;
            // Searching from nominal - 1 keeps a boundary that already falls at a line start: for
            // bytes 0 to 100 in 4 shares, a line feed at byte 24 ends the first at 25, one at byte
            // 30 ends it at 31. If a long line carried at past nominal, this share is empty and
            // dropped.
            stop = nominal <= at ? at : afterLineFeeds(fd, nominal - 1, end, 1);
            if (stop < 0) stop = end;
        }
        if (stop > at) shares.push_back({at, stop, 0});
        at = stop;
    }
    std::vector<int64_t> lineFeeds(shares.size());
    // Chars, not vector<bool>, whose packed bits would make writes from different threads race.
    std::vector<char> failed(shares.size());
    runShares(static_cast<int32_t>(shares.size()), threads, [&](int32_t k) {
        bool bad = false;
        lineFeeds[static_cast<size_t>(k)] =
            countLineFeeds(fd, shares[static_cast<size_t>(k)].begin, shares[static_cast<size_t>(k)].end, bad);
        failed[static_cast<size_t>(k)] = bad;
    });
    if (std::find(failed.begin(), failed.end(), 1) != failed.end()) return {};
    int64_t lines = linesBefore;
    for (size_t k = 0; k < shares.size(); ++k) {
        shares[k].firstLine = lines;
        lines += lineFeeds[k];
    }
    return shares;
}

void runShares(int32_t count, int32_t threads, const std::function<void(int32_t)>& work) {
    std::atomic<int32_t> next{0};
    const auto takeShares = [&] {
        // fetch_add hands each k to exactly one thread.
        for (int32_t k = next.fetch_add(1); k < count; k = next.fetch_add(1))
            work(k);
    };
    std::vector<std::thread> team;
    for (int32_t t = 1; t < std::min(threads, count); ++t) {
        try {
            team.emplace_back(takeShares);
        } catch (const std::system_error&) {
            break;
        }
    }
    takeShares();
    for (auto& thread : team)
        thread.join();
}

} // namespace paralleltext
