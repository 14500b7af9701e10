// Fuzz target: the whole run flow from the command line on. The input is the argument list, one
// argument per NUL-separated piece; the working folder holds a small matrix named "m" (so runs
// that get past the command line end quickly) and whatever earlier arguments created there.
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "app/RunFlow.hpp"
#include "app/RunSettings.hpp"
#include "fuzz/FuzzSupport.hpp"

namespace {
constexpr size_t MAX_ARGUMENTS = 32;
const char* const MATRIX = "3\nA 0 1 2\nB 1 0 3\nC 2 3 0\n";

RunSettings initialSettings;
std::ios::fmtflags initialFlags;
std::streamsize initialPrecision;
void resetWorkingFolder() {
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(scratchDirectory(), ignored))
        std::filesystem::remove_all(entry.path(), ignored);
    writeInputFile(reinterpret_cast<const uint8_t*>(MATRIX), std::strlen(MATRIX), "m");
}
} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    initialSettings = settings;
    initialFlags = std::cerr.flags();
    initialPrecision = std::cerr.precision();
    if (chdir(scratchDirectory().c_str()) != 0) invariantFailed("cannot enter the scratch directory");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Only names inside the working folder: an output file (-x) must never reach anything else.
    if (std::memchr(data, '/', size) != nullptr) return -1;
    std::vector<std::string> arguments{"quorvex"};
    std::string piece;
    for (size_t i = 0; i <= size; ++i) {
        if (i == size || data[i] == '\0') {
            if (i != size || !piece.empty()) arguments.push_back(piece);
            piece.clear();
            if (arguments.size() > MAX_ARGUMENTS) return -1;
        } else {
            piece.push_back(static_cast<char>(data[i]));
        }
    }
    if (size == 0) arguments.resize(1);
    std::vector<char*> argv;
    for (auto& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);

    resetWorkingFolder();
    settings = initialSettings;
    std::cout.clear();
    std::cerr.clear();
    std::cerr.flags(initialFlags);
    std::cerr.precision(initialPrecision);
    // The run flow catches every failure itself: nothing may escape it.
    runProgram(static_cast<int>(arguments.size()), argv.data());
    return 0;
}
