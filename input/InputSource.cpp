/*
 * Presents a file or standard input as one stream of text, with gzip decompressed and a leading
 * byte-order mark removed. The constructor reads up to 4096 bytes to tell what it has; read then
 * serves those bytes and continues with readRaw, or passes gzip data through inflateInto. A gzip
 * source that is read repeatedly may get a helper thread, which fills a ring of slots that read
 * empties under a shared mutex. To read standard input more than once, call spoolStandardInput
 * before building a source for "-".
 */
#include "input/InputSource.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#ifdef QUORVEX_HAVE_ZLIB
#include <zlib.h>
#endif

#include "core/MachineLimits.hpp"

namespace {
constexpr size_t HEAD_BYTES = 4096;
// Must not be smaller than HEAD_BYTES: inflateInto copies the whole head into a buffer of this
// size.
constexpr size_t COMPRESSED_BLOCK_BYTES = 65536;
constexpr unsigned char BYTE_ORDER_MARK[3] = {0xEF, 0xBB, 0xBF};

// Standard input once read into a file (or standard input itself when it is one).
int standardInputSpool = -1;

bool startsWith(const char* data, size_t length, const unsigned char* prefix, size_t prefixLength) {
    return length >= prefixLength && std::memcmp(data, prefix, prefixLength) == 0;
}

// A signal can interrupt a read before any byte arrives; that is neither an end nor an error, so
// the read is repeated.
ssize_t readRetrying(int fd, char* buffer, size_t bytes) {
    for (;;) {
        const ssize_t got = ::read(fd, buffer, bytes);
        if (got >= 0 || errno != EINTR) return got;
    }
}
} // namespace

struct InputSource::Inflater {
#ifdef QUORVEX_HAVE_ZLIB
    z_stream stream{};
    bool started = false;
    // Set after the last gzip member; from then on inflateInto returns 0.
    bool finished = false;
    bool bomChecked = false;
    std::vector<unsigned char> input = std::vector<unsigned char>(COMPRESSED_BLOCK_BYTES);
    ~Inflater() {
        stopAhead();
        if (started) inflateEnd(&stream);
    }
#endif
    // Decompressing ahead on a thread of its own while the reader parses: a few slots of text
    // pass from that thread to the reader. Only the thread touches the stream once it runs.
    static constexpr int SLOTS = 3;
    static constexpr size_t SLOT_BYTES = size_t{1} << 20;
    std::thread ahead;
    std::mutex lock;
    std::condition_variable changed;
    std::vector<char> slots[SLOTS];
    size_t filled[SLOTS] = {};
    int first = 0; // the slot the reader takes from
    int count = 0; // slots filled and not yet taken
    // Bytes of the slot at first already handed to the reader; back to 0 when the reader moves to
    // the next slot.
    size_t taken = 0;
    bool aheadDone = false;
    bool aheadFailed = false;
    bool stopping = false;
    int readsSoFar = 0;

    // The flag is set under the lock so that the thread cannot miss it between testing its
    // condition and going to sleep. The thread looks at it only between slots, so join may wait
    // until the current slot is filled. A second call finds nothing to join and returns.
    void stopAhead() {
        if (!ahead.joinable()) return;
        {
            std::lock_guard<std::mutex> guard(lock);
            stopping = true;
        }
        changed.notify_all();
        ahead.join();
    }
};

// The build alone picks the text: without zlib every gzip file is unreadable, with it only a
// broken one should lead here.
std::string InputSource::compressionMessage(const std::string& fileName) {
    if (!gzipSupported())
        return "ERROR: " + fileName + " is compressed with gzip, which this build of quorvex cannot read.";
    return "ERROR: The compressed file " + fileName + " is damaged or cut short.";
}

bool gzipSupported() {
#ifdef QUORVEX_HAVE_ZLIB
    return true;
#else
    return false;
#endif
}

InputSource::InputSource(const std::string& fileName) {
    if (fileName == "-") {
        if (standardInputSpool >= 0) {
            fd = standardInputSpool;
            // Sources that share the spool each read with pread at their own offset, so they
            // neither disturb one another nor depend on where writing left the descriptor.
            positioned = true;
        } else {
            fd = STDIN_FILENO;
        }
        ownsDescriptor = false;
    } else {
        fd = ::open(fileName.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return;
    }
    struct stat status {};
    const bool known = ::fstat(fd, &status) == 0;
    // Opening a directory for reading succeeds on POSIX systems, so it is turned into a failed
    // open here.
    if (known && S_ISDIR(status.st_mode)) {
        if (ownsDescriptor) ::close(fd);
        fd = -1;
        return;
    }
    head = std::make_unique_for_overwrite<char[]>(HEAD_BYTES);
    // A pipe may deliver a few bytes at a time, so one short read does not mean the end.
    while (headFill < HEAD_BYTES) {
        const ssize_t got = readRaw(head.get() + headFill, HEAD_BYTES - headFill);
        if (got <= 0) break; // errors show again at the first read
        headFill += static_cast<size_t>(got);
    }
    static constexpr unsigned char GZIP_MAGIC[2] = {0x1F, 0x8B};
    // The head stays unconsumed here, because inflateInto needs it as the start of its input. No
    // text size is set, since the decompressed length is not known.
    if (startsWith(head.get(), headFill, GZIP_MAGIC, 2)) {
        inflater = std::make_unique<Inflater>();
        return;
    }
    // The mark is skipped by starting behind it: a regular file of 100 bytes with a mark gets
    // textStart 3 and textBytes 97.
    if (startsWith(head.get(), headFill, BYTE_ORDER_MARK, 3)) headUsed = 3;
    textStart = static_cast<int64_t>(headUsed);
    // Standard input that was not spooled is left out even when it is a regular file, as its
    // descriptor may not stand at the start.
    if (known && S_ISREG(status.st_mode) && (ownsDescriptor || positioned)) {
        plainRegular = true;
        textBytes = static_cast<int64_t>(status.st_size) - textStart;
    }
}

InputSource::~InputSource() {
    if (inflater) inflater->stopAhead(); // before the descriptor it reads goes
    if (fd >= 0 && ownsDescriptor) ::close(fd);
}

ssize_t InputSource::readRaw(char* buffer, size_t bytes) {
    if (!positioned) return readRetrying(fd, buffer, bytes);
    for (;;) {
        const ssize_t got = ::pread(fd, buffer, bytes, position);
        if (got >= 0) {
            position += got;
            return got;
        }
        if (errno != EINTR) return got;
    }
}

// Returns 0 at the end of the text and -1 on failure. It may return less than asked for before the
// end, so callers that need a full buffer have to loop, as readFully does.
ssize_t InputSource::read(char* buffer, size_t bytes) {
    if (fd < 0) return -1;
    if (inflater) {
        Inflater& z = *inflater;
        // The first reads (a look at the head of the file) decompress on the spot; a reader that
        // goes on gets the text decompressed ahead, when a second processor can do it.
        if (!z.ahead.joinable() && ++z.readsSoFar == 3 && usableProcessors() > 1) startAhead();
        if (!z.ahead.joinable()) return inflateInto(buffer, bytes);
        std::unique_lock<std::mutex> guard(z.lock);
        z.changed.wait(guard, [&] { return z.count > 0 || z.aheadDone; });
        // Filled slots are served before this point is reached, so text decompressed ahead of a
        // failure still gets to the reader.
        if (z.count == 0) {
            if (z.aheadFailed) return -1;
            return 0;
        }
        const std::vector<char>& slot = z.slots[z.first];
        // One call takes from one slot only. With requests of 65536 bytes, a full slot of 1048576
        // bytes lasts for 16 calls.
        const size_t served = std::min(bytes, z.filled[z.first] - z.taken);
        guard.unlock(); // the thread does not touch a filled slot
        std::memcpy(buffer, slot.data() + z.taken, served);
        guard.lock();
        z.taken += served;
        if (z.taken == z.filled[z.first]) {
            z.taken = 0;
            // The reader and the thread both step 0, 1, 2, 0, which keeps the text in order
            // without passing slot numbers.
            z.first = (z.first + 1) % Inflater::SLOTS;
            --z.count;
            guard.unlock();
            z.changed.notify_all();
        }
        return static_cast<ssize_t>(served);
    }
    if (headUsed < headFill) {
        const size_t served = std::min(bytes, headFill - headUsed);
        std::memcpy(buffer, head.get() + headUsed, served);
        headUsed += served;
        return static_cast<ssize_t>(served);
    }
    return readRaw(buffer, bytes);
}

// A count below bytes means that the text ended. On failure the bytes already read are not
// reported.
ssize_t InputSource::readFully(char* buffer, size_t bytes) {
    size_t used = 0;
    while (used < bytes) {
        const ssize_t got = read(buffer + used, bytes - used);
        if (got < 0) return -1;
        if (got == 0) break;
        used += static_cast<size_t>(got);
    }
    return static_cast<ssize_t>(used);
}

void InputSource::startAhead() {
    Inflater& z = *inflater;
    // Sized before the thread exists and not resized later, so the pointers used outside the lock
    // stay valid.
    for (auto& slot : z.slots)
        slot.resize(Inflater::SLOT_BYTES);
    try {
        z.ahead = std::thread([this, &z] {
            int slot = 0;
            for (;;) {
                {
                    std::unique_lock<std::mutex> guard(z.lock);
                    // Filled slots lie in a row from first, so a count below SLOTS means this slot
                    // is free: with first 1 and count 2, slots 1 and 2 are full and slot 0 comes
                    // next.
                    z.changed.wait(guard, [&] { return z.count < Inflater::SLOTS || z.stopping; });
                    if (z.stopping) return;
                }
                // Fill the free slot as far as the text goes.
                size_t fill = 0;
                // Stays positive when the slot fills up, which tells the code below that more text
                // may follow.
                ssize_t got = 1;
                while (fill < Inflater::SLOT_BYTES) {
                    got = inflateInto(z.slots[slot].data() + fill, Inflater::SLOT_BYTES - fill);
                    if (got <= 0) break;
                    fill += static_cast<size_t>(got);
                }
                {
                    std::lock_guard<std::mutex> guard(z.lock);
                    // An empty slot is not counted, because read would return 0 for it. The last
                    // text and the end flag are published under one lock, so the reader sees both
                    // together.
                    if (fill != 0) {
                        z.filled[slot] = fill;
                        ++z.count;
                    }
                    if (got <= 0) {
                        z.aheadDone = true;
                        z.aheadFailed = got < 0;
                    }
                }
                z.changed.notify_all();
                if (got <= 0) return;
                slot = (slot + 1) % Inflater::SLOTS;
            }
        });
    } catch (const std::system_error&) {
        // No thread: the reader decompresses as it reads.
    }
}

// Unlike readFully, a failure simply ends the head here, and the bytes before it are kept.
size_t InputSource::readHead(char* buffer, size_t bytes) {
    size_t used = 0;
    while (used < bytes) {
        const ssize_t got = read(buffer + used, bytes - used);
        if (got <= 0) break;
        used += static_cast<size_t>(got);
    }
    return used;
}

// Called by the reader until the thread starts and by the thread alone afterwards, so the stream
// needs no lock.
ssize_t InputSource::inflateInto(char* buffer, size_t bytes) {
#ifdef QUORVEX_HAVE_ZLIB
    Inflater& z = *inflater;
    z_stream& s = z.stream;
    if (!z.started) {
        // 16 + 15: a gzip wrapper around a deflate stream with the largest window.
        if (inflateInit2(&s, 16 + MAX_WBITS) != Z_OK) {
            badCompression = true;
            return -1;
        }
        z.started = true;
        // The constructor has already taken these bytes from the descriptor, so they must be the
        // first input of the stream.
        std::memcpy(z.input.data(), head.get(), headFill);
        s.next_in = z.input.data();
        s.avail_in = static_cast<uInt>(headFill);
        head.reset();
        headFill = headUsed = 0;
    }
    for (;;) {
        if (z.finished || bytes == 0) return 0;
        s.next_out = reinterpret_cast<Bytef*>(buffer);
        // zlib counts in uInt, which may be narrower than size_t, hence the cap.
        s.avail_out = static_cast<uInt>(std::min<size_t>(bytes, 1u << 30));
        bool endOfInput = false;
        while (s.avail_out != 0) {
            if (s.avail_in == 0) {
                const ssize_t got = readRaw(reinterpret_cast<char*>(z.input.data()), z.input.size());
                if (got < 0) return -1;
                if (got == 0) {
                    endOfInput = true;
                    break;
                }
                s.next_in = z.input.data();
                s.avail_in = static_cast<uInt>(got);
            }
            const int result = inflate(&s, Z_NO_FLUSH);
            if (result == Z_STREAM_END) {
                // Concatenated gzip members read as one text, as gzip -d reads them.
                if (s.avail_in == 0) {
                    const ssize_t got = readRaw(reinterpret_cast<char*>(z.input.data()), z.input.size());
                    if (got < 0) return -1;
                    s.next_in = z.input.data();
                    s.avail_in = static_cast<uInt>(got);
                }
                if (s.avail_in < 2 || s.next_in[0] != 0x1F || s.next_in[1] != 0x8B) {
                    z.finished = true; // trailing bytes that start no member are ignored
                    break;
                }
                // Resetting keeps next_in and avail_in, so the next member starts with the input
                // that is left.
                inflateReset(&s);
            } else if (result != Z_OK && result != Z_BUF_ERROR) {
                badCompression = true;
                return -1;
            }
        }
        size_t produced = static_cast<size_t>(reinterpret_cast<char*>(s.next_out) - buffer);
        if (endOfInput && !z.finished && produced == 0) {
            // The file ends inside a member: cut short (the text before it was handed out).
            badCompression = true;
            return -1;
        }
        if (!z.bomChecked && (produced >= 3 || z.finished)) {
            z.bomChecked = true;
            if (startsWith(buffer, produced, BYTE_ORDER_MARK, 3)) {
                // The ranges overlap, which memcpy does not allow.
                std::memmove(buffer, buffer + 3, produced - 3);
                produced -= 3;
            }
        }
        // Removing the mark can leave nothing, as with a request of three bytes. Returning 0 would
        // then look like the end of the text, so another round is made.
        if (produced != 0 || z.finished) return static_cast<ssize_t>(produced);
    }
#else
    (void)buffer;
    (void)bytes;
    // The constructor recognises gzip in this build too, so such a file fails here instead of
    // being parsed as text.
    badCompression = true;
    return -1;
#endif
}

bool spoolStandardInput(const std::string& directory) {
    if (standardInputSpool >= 0) return true;
    struct stat status {};
    if (::fstat(STDIN_FILENO, &status) == 0 && S_ISREG(status.st_mode)) {
        // A regular file can already be read at any offset, so it needs no copy.
        standardInputSpool = STDIN_FILENO;
        return true;
    }
    std::string pattern = (directory.empty() ? std::string("/tmp") : directory) + "/quorvex-stdin-XXXXXX";
    // mkostemp writes the chosen name into the pattern, which unlink then uses.
    const int spool = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (spool < 0) return false;
    ::unlink(pattern.c_str()); // nothing remains, however the process ends
    std::vector<char> block(65536);
    for (;;) {
        const ssize_t got = readRetrying(STDIN_FILENO, block.data(), block.size());
        if (got == 0) break;
        if (got < 0) {
            ::close(spool);
            return false;
        }
        // write may accept only part of a block, so the rest is offered again. A result of 0
        // counts as failure, or the loop could run forever.
        for (ssize_t written = 0; written < got;) {
            const ssize_t done = ::write(spool, block.data() + written, static_cast<size_t>(got - written));
            if (done < 0 && errno == EINTR) continue;
            if (done <= 0) {
                ::close(spool);
                return false;
            }
            written += done;
        }
    }
    // Set only after everything is copied, so no source can pick up a partial spool.
    standardInputSpool = spool;
    return true;
}
