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
