// The file named by -x: a result replaces the file whole or not at all. A regular file (or a
// new name) is written to a temporary file beside it, which is renamed onto it only once the run
// has succeeded. The temporary file has no name until then where the file system allows it, and
// otherwise is removed on every failure, exit or catchable signal; the old content stays.
// Terminals, pipes and devices are written directly.
#pragma once

#include <ostream>
#include <streambuf>
#include <string>
#include <vector>

class OutputFile {
  public:
    enum class Opened { Yes, CannotOpen, IsInput };

    OutputFile() = default;
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    /// Prepares the result's destination; inputFile is refused as a target (same file, also
    /// through a link). Nothing is written to the target yet.
    Opened open(const std::string& target, const std::string& inputFile);
    std::ostream& stream() { return out; }
    /// Flushes and closes the file and, for a temporary one, renames it onto the target.
    /// False when any write, the close or the rename failed (the temporary is then removed).
    bool commit();

  private:
    // A stream buffer over the descriptor that remembers any failed write.
    class Buffer : public std::streambuf {
      public:
        Buffer();
        int fd = -1;
        bool failed = false;
        bool drain();

      protected:
        int_type overflow(int_type c) override;
        int sync() override;

      private:
        std::vector<char> space;
    };

    void discard();
    std::string descriptorPath() const;
    void publish(const std::string& name);
    bool nameUnnamedFile();

    Buffer buffer;
    std::ostream out{&buffer};
    bool unnamed = false;      // the result is still a file without a name in the directory
    std::string directory;     // where the temporary file lives
    std::string temporaryPath; // its name once it has one; empty when the target is written directly
    std::string finalPath;
};
