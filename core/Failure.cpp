/*
 * Builds a Failure and throws it; failLine appends the line end, failText expects it in the text.
 */
#include "core/Failure.hpp"

void failLine(std::string_view text, int status) {
    std::string message;
    message.reserve(text.size() + 1);
    message.append(text).push_back('\n');
    throw Failure(std::move(message), status);
}

void failText(std::string_view text, int status) {
    throw Failure(std::string(text), status);
}
