// Message helpers: every message of the program goes to standard error through these,
// so that the stream's number format (left fixed by the progress display) is shared.
#pragma once

#include <streambuf>
#include <string_view>

/// Writes text and a line end to standard error, then flushes.
void writeLine(std::string_view text);
/// Writes a literal that carries its own line end, then flushes.
void writeText(std::string_view text);
/// writeLine, only in verbose mode.
void verboseLine(std::string_view text);
/// writeText, only in verbose mode.
void verboseText(std::string_view text);

/// While it lives, standard error passes through it, so that a final message can tell whether
/// the stream stands at the start of a line (the progress display leaves it after a "\r").
class ErrorLineTracker : public std::streambuf {
  public:
    ErrorLineTracker();
    ~ErrorLineTracker() override;
    ErrorLineTracker(const ErrorLineTracker&) = delete;
    ErrorLineTracker& operator=(const ErrorLineTracker&) = delete;

    /// Ends the current line unless nothing or a whole line was written last.
    void startFreshLine();

  protected:
    int_type overflow(int_type c) override;
    std::streamsize xsputn(const char* text, std::streamsize count) override;
    int sync() override;

  private:
    std::streambuf* target;
    bool atLineStart = true;
};
