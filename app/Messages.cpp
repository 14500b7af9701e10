#include "app/Messages.hpp"

#include <cstdlib>
#include <iostream>

#include "app/RunSettings.hpp"

namespace {
void (*fatalCleanup)() = nullptr;
}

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

void fatalLine(std::string_view text, int status) {
    writeLine(text);
    exitProgram(status);
}

void fatalText(std::string_view text, int status) {
    writeText(text);
    exitProgram(status);
}

void exitProgram(int status) {
    if (fatalCleanup) {
        auto hook = fatalCleanup;
        fatalCleanup = nullptr;
        hook();
    }
    std::exit(status);
}

void setFatalCleanup(void (*hook)()) {
    fatalCleanup = hook;
}
