// Where one computation's verbose lines, warnings and progress display go: a stream (standard
// error unless the caller gives another) and whether verbose lines are wanted. Passed in, never
// global, so that two computations in one process do not share it unless their caller wants.
#pragma once

#include <iostream>
#include <string_view>

class Reporter {
  public:
    explicit Reporter(std::ostream& stream = std::cerr, bool verbose = false)
        : out(&stream), verboseWanted(verbose) {}

    bool verbose() const { return verboseWanted; }
    /// For lines built from numbers: they take the stream's current format, which the progress
    /// display leaves in fixed notation with two decimals.
    std::ostream& stream() const { return *out; }

    /// Writes text and a line end, then flushes.
    void line(std::string_view text) const {
        out->write(text.data(), static_cast<std::streamsize>(text.size()));
        *out << std::endl;
    }
    /// Writes text that carries its own line end, then flushes.
    void text(std::string_view text) const {
        out->write(text.data(), static_cast<std::streamsize>(text.size()));
        out->flush();
    }
    void verboseLine(std::string_view text) const {
        if (verboseWanted) line(text);
    }
    void verboseText(std::string_view text) const {
        if (verboseWanted) this->text(text);
    }

  private:
    std::ostream* out;
    bool verboseWanted;
};

/// Standard error, no verbose lines: the reporter of calls that name none.
inline const Reporter& standardErrorReporter() {
    static const Reporter reporter;
    return reporter;
}
