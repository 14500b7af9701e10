// A fresh folder under the system's temporary directory, removed with everything in it.
#pragma once

#include <string>

class TemporaryDirectory {
  public:
    TemporaryDirectory();
    ~TemporaryDirectory();
    TemporaryDirectory(const TemporaryDirectory&) = delete;
    TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;

    const std::string& path() const { return root; }
    /// path() + "/" + name
    std::string file(const std::string& name) const;
    /// Writes content to the named file and returns its full path.
    std::string write(const std::string& name, const std::string& content) const;

  private:
    std::string root;
};

/// The whole content of a file ("" when it cannot be read).
std::string readWholeFile(const std::string& path);
