// Fuzz target: inspectInputFile. The answer is "pd" or "pa" and depends on the first 256 bytes only.
#include <string>

#include "fuzz/FuzzSupport.hpp"
#include "input/InputFormatDetection.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string answer;
    if (!survives([&] { answer = inspectInputFile(writeInputFile(data, size)); }))
        invariantFailed("a readable file was refused");
    if (answer != "pd" && answer != "pa") invariantFailed("unexpected answer " + answer);
    if (size > 256) {
        std::string head;
        if (!survives([&] { head = inspectInputFile(writeInputFile(data, 256, "head")); }))
            invariantFailed("a readable file was refused");
        if (head != answer) invariantFailed("the answer depends on bytes after the first 256");
    }
    return 0;
}
