/*
 * Reads the first 256 bytes of a file's text and turns them into a short format code.
 * detectInputFormat asks formatOfContent, then formatOfSuffix, then formatOfHead; an empty string
 * from either of the first two passes the question on. inspectInputFile goes straight to
 * formatOfHead, which has no undecided result.
 */
#include "input/InputFormatDetection.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string_view>

#include "core/Failure.hpp"
#include "input/InputSource.hpp"

namespace {
constexpr size_t HEAD_BYTES = 256;

/// The first bytes of the text (decompressed, without a byte-order mark); false when the file
/// cannot be read.
bool readHead(const std::string& fileName, std::string& head) {
    InputSource source(fileName);
    if (!source.isOpen()) return false;
    head.resize(HEAD_BYTES);
    // A short file fills only part of the buffer; the second resize cuts off the unused zero
    // bytes.
    head.resize(source.readHead(head.data(), HEAD_BYTES));
    return true;
}

// "3 120" passes through all three states and gives "pa" at the 1. "3" with a line feed gives
// "pd", and so does a head that ends before a second token.
std::string formatOfHead(std::string_view head) {
    enum { BeforeToken, InToken, AfterToken } state = BeforeToken;
    for (const char byte : head) {
        const auto c = static_cast<unsigned char>(byte);
        if (c == '\n') return "pd";
        switch (state) {
        case BeforeToken:
            if (c >= 0x21 && c <= 0x7F) state = InToken;
            break;
        case InToken:
            // PHYLIP alignment headers separate the count and the length by spaces or tabs.
            if (c == ' ' || c == '\t' || c == 0x0B) state = AfterToken;
            break;
        case AfterToken:
            if (c >= 0x21 && c <= 0x7F) return "pa";
            break;
        }
    }
    return "pd";
}

std::string formatOfContent(std::string_view head) {
    if (head.starts_with("# STOCKHOLM")) return "sth";
    // Unlike the Stockholm header, which must start at the very first byte, '>' may follow blanks
    // and empty lines.
    const size_t first = head.find_first_not_of(" \t\r\n");
    if (first != std::string_view::npos && head[first] == '>') return "fa";
    return "";
}

std::string formatOfSuffix(std::string name) {
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // The suffix under .gz decides: "Data.STO.gz" becomes "data.sto" and gives "sth".
    if (name.ends_with(".gz")) name.resize(name.size() - 3);
    const size_t dot = name.rfind('.');
    // A slash behind the last dot means the dot belongs to a folder, as in "run.fa/matrix".
    if (dot == std::string::npos || name.find('/', dot) != std::string::npos) return "";
    const std::string_view suffix = std::string_view(name).substr(dot + 1);
    for (const char* stockholm : {"sth", "sto", "stk", "stockholm"})
        if (suffix == stockholm) return "sth";
    for (const char* fasta : {"fa", "fasta", "fas", "fna", "faa", "ffn", "afa", "afasta", "fsa", "mfa"})
        if (suffix == fasta) return "fa";
    return "";
}
} // namespace

std::string inspectInputFile(const std::string& fileName) {
    std::string head;
    if (!readHead(fileName, head)) failText("Could not read file: " + fileName + "\n");
    return formatOfHead(head);
}

std::string detectInputFormat(const std::string& fileName) {
    std::string head;
    const bool readable = readHead(fileName, head);
    if (readable) {
        std::string format = formatOfContent(head);
        if (!format.empty()) return format;
    }
    std::string format = formatOfSuffix(fileName);
    if (!format.empty()) return format;
    if (!readable) failText("Could not read file: " + fileName + "\n");
    return formatOfHead(head);
}
