// Fuzz target: inspectInputFile. The answer is "pd" or "pa" and depends on the first 256 bytes only.
#include <string>

#include "fuzz/FuzzSupport.hpp"
#include "input/InputFormatDetection.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string answer;
    if (!survives([&] { answer = inspectInputFile(writeInputFile(data, size)); }))
        invariantFailed("a readable file was refused");
    if (answer != "pd" && answer != "pa") invariantFailed("unexpected answer " + answer);
    // Only the first 256 bytes of the text count: after a byte-order mark, and of a gzip file
    // decompressed (its head alone does not decompress as far).
    const size_t mark = size >= 3 && data[0] == 0xEF && data[1] == 0xBB && data[2] == 0xBF ? 3 : 0;
    if (size > 256 + mark && !looksCompressed(data + mark, size - mark)) {
        std::string head;
        if (!survives([&] { head = inspectInputFile(writeInputFile(data, 256 + mark, "head")); }))
            invariantFailed("a readable file was refused");
        if (head != answer) invariantFailed("the answer depends on bytes after the first 256");
    }
    return 0;
}
