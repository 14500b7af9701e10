// Command-line parser: tokenises the arguments once, then answers one read per declared option,
// marking what it consumed so that leftovers can be reported.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <type_traits>
#include <vector>

namespace GetOpt {

/// Result of a read.
enum ResultCode {
    OK = 0,
    ParsingError = 1,
    OptionNotFound = 2,
    InvalidFormat = 3,
    ArgumentNotFound = 4,
    TooManyArguments = 5,
    NotPresent = 6,
};

enum class TokenKind {
    ShortOption,
    LongOption,
    LeadingArgument,
    TrailingArgument,
    TakenByOption,
    TakenByCollector
};

struct Token {
    TokenKind kind;
    std::string text; // option letter, long name without dashes, or the argument verbatim
};

class OptionParser;

class _Option {
  public:
    virtual ~_Option() = default;
    virtual ResultCode read(OptionParser& parser) const = 0;
};

class OptionParser {
  public:
    OptionParser(int argc, const char* const* argv);

    /// Performs the option's read (skipped once a parsing error is the last result).
    OptionParser& read(const _Option& option);
    OptionParser& operator>>(const _Option& option) { return read(option); }
    ResultCode lastResult() const { return last; }
    /// True when an option letter or long name, or a plain argument, was not consumed.
    bool optionsRemain() const;
    /// True when an option letter or long name was not consumed (plain arguments aside).
    bool optionTokensRemain() const;
    /// How often the option appears, in either form.
    int occurrences(char letter, const std::string& longName) const;
    /// The argument that follows the option's last occurrence (empty when there is none).
    std::string argumentAfter(char letter, const std::string& longName);

    // Used by the option classes.
    struct IndexEntry {
        bool consumed = false;
        size_t token = 0;
    };
    IndexEntry* findShort(char letter);
    IndexEntry* findLong(const std::string& name);
    /// The token after the option token, when it can serve as a value; marks it taken.
    const std::string* takeValueAfter(size_t optionToken);
    std::vector<Token>& getTokens() { return tokens; }

  private:
    std::vector<Token> tokens;
    std::map<char, IndexEntry> shortIndex;
    std::map<std::string, IndexEntry> longIndex;
    ResultCode last = OK;
};

/// A flag: present or not.
class OptionPresent : public _Option {
  public:
    OptionPresent(char letter, std::string longName) : letter(letter), longName(std::move(longName)) {}
    OptionPresent(char letter, std::string longName, bool& target)
        : letter(letter), longName(std::move(longName)), target(&target) {}
    ResultCode read(OptionParser& parser) const override;

  private:
    char letter;
    std::string longName;
    bool* target = nullptr;
};

/// An option whose value is the next argument, converted into T (int or std::string).
template <typename T> class _OptionTBase : public _Option {
  public:
    _OptionTBase(char letter, std::string longName, T& target)
        : letter(letter), longName(std::move(longName)), target(&target) {}
    ResultCode read(OptionParser& parser) const override;

  protected:
    /// Takes the value after the option token into the target.
    virtual ResultCode assign(OptionParser& parser, size_t optionToken) const;

    char letter;
    std::string longName;
    T* target;
};

template <typename T> class _OptionT : public _OptionTBase<T> {
  public:
    using _OptionTBase<T>::_OptionTBase;
};

/// A value option that stores a default when the option does not appear at all.
template <typename T, typename Base = _OptionT<T>> class _DefValOption : public Base {
  public:
    _DefValOption(char letter, std::string longName, T& target, T defaultValue)
        : Base(letter, std::move(longName), target), defaultValue(std::move(defaultValue)) {}
    ResultCode read(OptionParser& parser) const override {
        const ResultCode result = Base::read(parser);
        if (result != OptionNotFound) return result;
        *this->target = defaultValue;
        return OK;
    }

  private:
    T defaultValue;
};

/// Collects every argument that no option took, in command-line order.
template <typename List> class _GlobalOption : public _Option {
  public:
    explicit _GlobalOption(List& target) : target(&target) {}
    ResultCode read(OptionParser& parser) const override {
        bool any = false;
        for (auto& token : parser.getTokens()) {
            if (token.kind == TokenKind::LeadingArgument || token.kind == TokenKind::TrailingArgument) {
                target->push_back(token.text);
                token.kind = TokenKind::TakenByCollector;
                any = true;
            }
        }
        return any ? OK : OptionNotFound;
    }

  private:
    List* target;
};

/// Converts a decimal integer after optional blanks and sign: OK when the whole text was used,
/// InvalidFormat when characters remain or nothing converts (then value is untouched).
ResultCode convertInteger(const std::string& text, int& value);

template <typename T> ResultCode _OptionTBase<T>::read(OptionParser& parser) const {
    OptionParser::IndexEntry* entry = letter != 0 ? parser.findShort(letter) : nullptr;
    if (!entry && !longName.empty()) entry = parser.findLong(longName);
    if (!entry) return OptionNotFound;
    entry->consumed = true;
    return assign(parser, entry->token);
}

template <typename T> ResultCode _OptionTBase<T>::assign(OptionParser& parser, size_t optionToken) const {
    const std::string* value = parser.takeValueAfter(optionToken);
    if (!value) return ArgumentNotFound;
    if constexpr (std::is_same_v<T, int>) {
        return convertInteger(*value, *target);
    } else {
        *target = *value;
        return OK;
    }
}

} // namespace GetOpt
