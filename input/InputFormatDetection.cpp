#include "input/InputFormatDetection.hpp"

#include <cstdio>

#include "core/Failure.hpp"

std::string inspectInputFile(const std::string& fileName) {
    std::FILE* file = std::fopen(fileName.c_str(), "rb");
    if (!file) failText("Could not read file: " + fileName + "\n");
    unsigned char head[256];
    const size_t got = std::fread(head, 1, sizeof head, file);
    std::fclose(file);

    enum { BeforeToken, InToken, AfterToken } state = BeforeToken;
    for (size_t i = 0; i < got; ++i) {
        const unsigned char c = head[i];
        if (c == '\n') return "pd";
        switch (state) {
        case BeforeToken:
            if (c >= 0x21 && c <= 0x7F) state = InToken;
            break;
        case InToken:
            // Only a space or a vertical tab ends the first token; a horizontal tab belongs to it.
            if (c == ' ' || c == 0x0B) state = AfterToken;
            break;
        case AfterToken:
            if (c >= 0x21 && c <= 0x7F) return "pa";
            break;
        }
    }
    return "pd";
}
