#include "input/InputSource.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#ifdef QUORVEX_HAVE_ZLIB
#include <zlib.h>
#endif

namespace {
constexpr size_t HEAD_BYTES = 4096;
constexpr size_t COMPRESSED_BLOCK_BYTES = 65536;
constexpr unsigned char BYTE_ORDER_MARK[3] = {0xEF, 0xBB, 0xBF};

// Standard input once read into a file (or standard input itself when it is one).
int standardInputSpool = -1;

bool startsWith(const char* data, size_t length, const unsigned char* prefix, size_t prefixLength) {
    return length >= prefixLength && std::memcmp(data, prefix, prefixLength) == 0;
}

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
    bool finished = false;
    bool bomChecked = false;
    std::vector<unsigned char> input = std::vector<unsigned char>(COMPRESSED_BLOCK_BYTES);
    ~Inflater() {
        if (started) inflateEnd(&stream);
    }
#endif
};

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
    if (known && S_ISDIR(status.st_mode)) {
        if (ownsDescriptor) ::close(fd);
        fd = -1;
        return;
    }
    head = std::make_unique_for_overwrite<char[]>(HEAD_BYTES);
    while (headFill < HEAD_BYTES) {
        const ssize_t got = readRaw(head.get() + headFill, HEAD_BYTES - headFill);
        if (got <= 0) break; // errors show again at the first read
        headFill += static_cast<size_t>(got);
    }
    static constexpr unsigned char GZIP_MAGIC[2] = {0x1F, 0x8B};
    if (startsWith(head.get(), headFill, GZIP_MAGIC, 2)) {
        inflater = std::make_unique<Inflater>();
        return;
    }
    if (startsWith(head.get(), headFill, BYTE_ORDER_MARK, 3)) headUsed = 3;
    textStart = static_cast<int64_t>(headUsed);
    if (known && S_ISREG(status.st_mode) && (ownsDescriptor || positioned)) {
        plainRegular = true;
        textBytes = static_cast<int64_t>(status.st_size) - textStart;
    }
}

InputSource::~InputSource() {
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

ssize_t InputSource::read(char* buffer, size_t bytes) {
    if (fd < 0) return -1;
    if (inflater) return inflateInto(buffer, bytes);
    if (headUsed < headFill) {
        const size_t served = std::min(bytes, headFill - headUsed);
        std::memcpy(buffer, head.get() + headUsed, served);
        headUsed += served;
        return static_cast<ssize_t>(served);
    }
    return readRaw(buffer, bytes);
}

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

size_t InputSource::readHead(char* buffer, size_t bytes) {
    size_t used = 0;
    while (used < bytes) {
        const ssize_t got = read(buffer + used, bytes - used);
        if (got <= 0) break;
        used += static_cast<size_t>(got);
    }
    return used;
}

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
        std::memcpy(z.input.data(), head.get(), headFill);
        s.next_in = z.input.data();
        s.avail_in = static_cast<uInt>(headFill);
        head.reset();
        headFill = headUsed = 0;
    }
    for (;;) {
        if (z.finished || bytes == 0) return 0;
        s.next_out = reinterpret_cast<Bytef*>(buffer);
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
                inflateReset(&s);
            } else if (result != Z_OK && result != Z_BUF_ERROR) {
                badCompression = true;
                return -1;
            }
        }
        size_t produced = static_cast<size_t>(reinterpret_cast<char*>(s.next_out) - buffer);
        if (endOfInput && !z.finished) {
            // The file ends inside a member: cut short.
            badCompression = true;
            return -1;
        }
        if (!z.bomChecked && (produced >= 3 || z.finished)) {
            z.bomChecked = true;
            if (startsWith(buffer, produced, BYTE_ORDER_MARK, 3)) {
                std::memmove(buffer, buffer + 3, produced - 3);
                produced -= 3;
            }
        }
        if (produced != 0 || z.finished) return static_cast<ssize_t>(produced);
    }
#else
    (void)buffer;
    (void)bytes;
    badCompression = true;
    return -1;
#endif
}

bool spoolStandardInput(const std::string& directory) {
    if (standardInputSpool >= 0) return true;
    struct stat status {};
    if (::fstat(STDIN_FILENO, &status) == 0 && S_ISREG(status.st_mode)) {
        standardInputSpool = STDIN_FILENO;
        return true;
    }
    std::string pattern = (directory.empty() ? std::string("/tmp") : directory) + "/quorvex-stdin-XXXXXX";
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
    standardInputSpool = spool;
    return true;
}
