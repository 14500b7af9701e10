/*
 * Writes messages to standard error, flushing each one, and can watch the stream to know whether
 * its last line was ended.
 */
#include "app/Messages.hpp"

#include <iostream>

#include "app/RunSettings.hpp"

void writeLine(std::string_view text) {
    std::cerr.write(text.data(), static_cast<std::streamsize>(text.size()));
    std::cerr << std::endl;
}

void writeText(std::string_view text) {
    std::cerr.write(text.data(), static_cast<std::streamsize>(text.size()));
    std::cerr.flush();
}

void verboseLine(std::string_view text) {
    if (settings.verbose) writeLine(text);
}

void verboseText(std::string_view text) {
    if (settings.verbose) writeText(text);
}

// rdbuf(this) installs the tracker and returns the previous buffer, which the destructor puts
// back.
ErrorLineTracker::ErrorLineTracker() : target(std::cerr.rdbuf(this)) {}

ErrorLineTracker::~ErrorLineTracker() {
    std::cerr.rdbuf(target);
}

void ErrorLineTracker::startFreshLine() {
    // The newline passes through this tracker and sets atLineStart, so a second call writes
    // nothing.
    if (!atLineStart) writeText("\n");
}

ErrorLineTracker::int_type ErrorLineTracker::overflow(int_type c) {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    atLineStart = traits_type::to_char_type(c) == '\n';
    return target->sputc(traits_type::to_char_type(c));
}

std::streamsize ErrorLineTracker::xsputn(const char* text, std::streamsize count) {
    // Only the last character counts, so text ending in "\r" is not a line start.
    if (count > 0) atLineStart = text[count - 1] == '\n';
    return target->sputn(text, count);
}

int ErrorLineTracker::sync() {
    return target->pubsync();
}
