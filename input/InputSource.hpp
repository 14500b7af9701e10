// The bytes of an input file as every reader sees them: a gzip file (known by its magic bytes,
// whatever its name) is decompressed on the fly, a UTF-8 byte-order mark at the start is dropped,
// and the name "-" stands for standard input.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

class InputSource {
  public:
    /// Opens fileName ("-": standard input, see spoolStandardInput). Check isOpen.
    explicit InputSource(const std::string& fileName);
    ~InputSource();
    InputSource(const InputSource&) = delete;
    InputSource& operator=(const InputSource&) = delete;

    /// False when the file cannot be opened or is a directory.
    bool isOpen() const { return fd >= 0; }
    /// Up to bytes bytes of text; 0 at the end, -1 on a read error or damaged compressed data.
    ssize_t read(char* buffer, size_t bytes);
    /// Fills buffer as far as the text allows; the count read, or -1 on an error.
    ssize_t readFully(char* buffer, size_t bytes);
    /// Like readFully, but keeps what came before an error (the head of a damaged compressed
    /// file still tells its format; its reader then reports the damage).
    size_t readHead(char* buffer, size_t bytes);

    bool isCompressed() const { return inflater != nullptr; }
    /// An uncompressed regular file: its size bounds the text, and it can be read at any offset
    /// (by several threads at once, through pread on descriptor()).
    bool isPlainRegularFile() const { return plainRegular; }
    int descriptor() const { return fd; }
    /// For a plain regular file: where the text begins (after a byte-order mark) and its length.
    int64_t textOffset() const { return textStart; }
    int64_t textLength() const { return textBytes; }
    /// Set after a read returned -1: the compressed data was damaged or cut short (not a read
    /// error of the file itself), or this build cannot decompress it.
    bool compressionFailed() const { return badCompression; }
    /// The message for a compressionFailed source.
    static std::string compressionMessage(const std::string& fileName);

  private:
    ssize_t readRaw(char* buffer, size_t bytes);
    ssize_t inflateInto(char* buffer, size_t bytes);
    /// Starts decompressing ahead of the reader on a thread (joined with the source).
    void startAhead();

    int fd = -1;
    bool ownsDescriptor = true;
    // Reads of a shared descriptor (spooled standard input) keep their own offset.
    bool positioned = false;
    int64_t position = 0;
    bool plainRegular = false;
    bool badCompression = false;
    int64_t textStart = 0;
    int64_t textBytes = 0;
    // Bytes read ahead while looking at the head of the file, served before the rest.
    std::unique_ptr<char[]> head;
    size_t headUsed = 0;
    size_t headFill = 0;
    struct Inflater;
    std::unique_ptr<Inflater> inflater;
};

/// Whether this build reads gzip files.
bool gzipSupported();

/// Reads standard input once into an unlinked temporary file in directory, so that every later
/// InputSource("-") reads it from its start (a pipe cannot be read twice). A regular file on
/// standard input is used as it is. False when the temporary file cannot be created or written.
bool spoolStandardInput(const std::string& directory);
