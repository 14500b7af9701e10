/*
 * Splits the command line into typed tokens once, then lets option objects look up and claim what
 * belongs to them. Two indexes map a short letter or a long name to its latest token and remember
 * whether an option has read it. Plain arguments carry that state in their token kind instead,
 * which changes when they are taken. Value options therefore have to be read before the collector,
 * because a collected argument can no longer serve as a value.
 */
#include "app/getopt/OptionParser.hpp"

#include <cctype>
#include <climits>

namespace GetOpt {

namespace {
bool isAsciiAlnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
} // namespace

OptionParser::OptionParser(int argc, const char* const* argv) {
    bool optionSeen = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // A digit after the dash also makes an option, so -5 becomes the letter '5', while a lone
        // - or -.5 ends up among the plain arguments.
        if (arg.size() >= 2 && arg[0] == '-' && (isAsciiAlnum(arg[1]) || arg == "--")) {
            // A group of short options; "--" alone is the option letter '-'.
            const std::string letters = arg == "--" ? std::string("-") : arg.substr(1);
            for (char letter : letters) {
                tokens.push_back({TokenKind::ShortOption, std::string(1, letter)});
                // A repeated letter overwrites its entry, so the index points at the last
                // occurrence; the earlier ones stay in tokens, where occurrences() counts them.
                shortIndex[letter] = IndexEntry{false, tokens.size() - 1};
            }
            optionSeen = true;
        } else if (arg.size() > 2 && arg[0] == '-' && arg[1] == '-') {
            tokens.push_back({TokenKind::LongOption, arg.substr(2)});
            longIndex[arg.substr(2)] = IndexEntry{false, tokens.size() - 1};
            optionSeen = true;
        } else {
            tokens.push_back({optionSeen ? TokenKind::TrailingArgument : TokenKind::LeadingArgument, arg});
        }
    }
}

OptionParser& OptionParser::read(const _Option& option) {
    if (last == ParsingError) return *this;
    last = option.read(*this);
    return *this;
}

bool OptionParser::optionsRemain() const {
    if (optionTokensRemain()) return true;
    for (const auto& token : tokens)
        if (token.kind == TokenKind::LeadingArgument || token.kind == TokenKind::TrailingArgument)
            return true;
    return false;
}

bool OptionParser::optionTokensRemain() const {
    for (const auto& [letter, entry] : shortIndex)
        if (!entry.consumed) return true;
    for (const auto& [name, entry] : longIndex)
        if (!entry.consumed) return true;
    return false;
}

int OptionParser::occurrences(char letter, const std::string& longName) const {
    int count = 0;
    for (const auto& token : tokens)
        if ((token.kind == TokenKind::ShortOption && token.text[0] == letter) ||
            (token.kind == TokenKind::LongOption && !longName.empty() && token.text == longName))
            ++count;
    return count;
}

std::string OptionParser::argumentAfter(char letter, const std::string& longName) {
    const IndexEntry* entry = findShort(letter);
    if (!entry) entry = findLong(longName);
    if (!entry || entry->token + 1 >= tokens.size()) return "";
    return tokens[entry->token + 1].text;
}

OptionParser::IndexEntry* OptionParser::findShort(char letter) {
    auto found = shortIndex.find(letter);
    return found == shortIndex.end() ? nullptr : &found->second;
}

OptionParser::IndexEntry* OptionParser::findLong(const std::string& name) {
    auto found = longIndex.find(name);
    return found == longIndex.end() ? nullptr : &found->second;
}

// The next token must be a plain argument: in -ab file only b can take file, since a is followed
// by the token for b. A value already taken is accepted again, so reading the same option twice
// gives the same text. The pointer refers into tokens and holds only while that vector is not
// resized.
const std::string* OptionParser::takeValueAfter(size_t optionToken) {
    const size_t next = optionToken + 1;
    if (next >= tokens.size()) return nullptr;
    Token& token = tokens[next];
    if (token.kind != TokenKind::TrailingArgument && token.kind != TokenKind::TakenByOption) return nullptr;
    token.kind = TokenKind::TakenByOption;
    return &token.text;
}

ResultCode OptionPresent::read(OptionParser& parser) const {
    OptionParser::IndexEntry* entry = parser.findShort(letter);
    if (!entry && !longName.empty()) entry = parser.findLong(longName);
    if (entry) entry->consumed = true;
    const bool present = entry != nullptr;
    // With a target, absence is an ordinary answer, stored as false with OK; without one, the
    // result code has to carry it.
    if (target) {
        *target = present;
        return OK;
    }
    return present ? OK : NotPresent;
}

ResultCode convertInteger(const std::string& text, int& value) {
    size_t at = 0;
    while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at])))
        ++at;
    bool negative = false;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
    const size_t digitsStart = at;
    long long magnitude = 0;
    bool overflow = false;
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
        magnitude = magnitude * 10 + (text[at] - '0');
        // Pinning the magnitude just above the limit keeps long digit strings from overflowing
        // long long. INT_MAX + 1 itself is let through because its negation is INT_MIN:
        // -2147483648 converts, while 2147483648 is rejected below.
        if (magnitude > static_cast<long long>(INT_MAX) + 1)
            overflow = true, magnitude = static_cast<long long>(INT_MAX) + 2;
    }
    if (at == digitsStart) return InvalidFormat;
    const long long signedValue = negative ? -magnitude : magnitude;
    // Out of range converts nothing, as a stream extraction fails on it.
    if (overflow || signedValue > INT_MAX || signedValue < INT_MIN) return InvalidFormat;
    // Stored before the check for leftover characters, so 12ab sets value to 12 and still returns
    // InvalidFormat.
    value = static_cast<int>(signedValue);
    return at == text.size() ? OK : InvalidFormat;
}

} // namespace GetOpt
