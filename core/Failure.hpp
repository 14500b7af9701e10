// A fatal condition found by the core: it is thrown, carried up to the caller (the command line
// prints it and exits with its status), and unwinds on the way, so threads are joined and files
// closed by their owners.
#pragma once

#include <exception>
#include <sstream>
#include <string>
#include <string_view>

/// Where the command line writes a failure's message.
enum class FailureStream { StandardError, StandardOutput };

class Failure : public std::exception {
  public:
    /// message: the exact bytes to write, its line end included.
    explicit Failure(std::string message, int status = 1, FailureStream stream = FailureStream::StandardError)
        : text(std::move(message)), exitStatus(status), target(stream) {}

    const std::string& message() const noexcept { return text; }
    int status() const noexcept { return exitStatus; }
    FailureStream stream() const noexcept { return target; }
    const char* what() const noexcept override { return text.c_str(); }

  private:
    std::string text;
    int exitStatus;
    FailureStream target;
};

/// Throws a Failure whose message is text followed by a line end.
[[noreturn]] void failLine(std::string_view text, int status = 1);
/// Throws a Failure whose message is text as given (it carries its own line end).
[[noreturn]] void failText(std::string_view text, int status = 1);

/// The parts written one after another as a stream writes them (numbers in the default format).
template <typename... Parts> std::string composeMessage(const Parts&... parts) {
    std::ostringstream text;
    (text << ... << parts);
    return std::move(text).str();
}
