/*
 * Reads a whole alignment into memory and finds by trial how its lines are laid out. load takes
 * the two sizes from the first line, drops blank lines and has readLayout try up to four readings:
 * names ending at a blank, then names of fixed width, each with interleaved and then consecutive
 * sequences. The first reading that gives every sequence exactly the stated length goes into the
 * base store. When none fits, load repeats the simplest reading to report a sequence of the wrong
 * length.
 */
#include "input/dataloaderPhylip.hpp"

#include <charconv>
#include <string_view>
#include <vector>

#include "core/Failure.hpp"
#include "input/InputSource.hpp"

namespace {

constexpr size_t STRICT_NAME_COLUMNS = 10;

// Counting the carriage return as a blank ends a name that stands alone on a CR LF line before
// that byte.
bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r';
}
bool isResidue(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte >= 0x21 && byte <= 0x7F;
}

void appendResidues(std::string_view text, std::vector<char>& residues) {
    for (const char c : text)
        if (isResidue(c)) residues.push_back(c);
}

struct Sequence {
    std::string name;
    std::vector<char> residues;
};

/// The name and the residues of a line that begins a sequence.
Sequence splitNameLine(std::string_view line, bool strict) {
    Sequence sequence;
    size_t nameEnd = 0;
    // "Homo sapieACGT" read strictly gives the name "Homo sapie" and 4 residues; otherwise the
    // name is "Homo" and "sapieACGT" counts as 9 residues. The stated length decides between the
    // two.
    if (strict) {
        // A line shorter than the name field is all name; the minimum keeps the later substr
        // within the line.
        nameEnd = std::min(line.size(), STRICT_NAME_COLUMNS);
        sequence.name = std::string(line.substr(0, nameEnd));
        while (!sequence.name.empty() && isBlank(sequence.name.back()))
            sequence.name.pop_back();
        // Only the ends are trimmed, so a strict name keeps its inner blanks.
        const size_t first = sequence.name.find_first_not_of(" \t");
        sequence.name.erase(0, first == std::string::npos ? sequence.name.size() : first);
    } else {
        size_t start = 0;
        while (start < line.size() && isBlank(line[start]))
            ++start;
        nameEnd = start;
        while (nameEnd < line.size() && !isBlank(line[nameEnd]))
            ++nameEnd;
        sequence.name = std::string(line.substr(start, nameEnd - start));
    }
    // Control bytes never belong to a name (a carriage return of a CR LF file among them).
    std::erase_if(sequence.name, [](char c) { return static_cast<unsigned char>(c) < 0x20; });
    appendResidues(line.substr(nameEnd), sequence.residues);
    return sequence;
}

/// The n sequences under one reading of the lines, or an empty list when some sequence does
/// not get exactly length residues that way.
std::vector<Sequence> readLayout(const std::vector<std::string_view>& lines, size_t n, size_t length,
                                 bool strict, bool interleaved) {
    std::vector<Sequence> sequences;
    if (lines.size() < n) return {};
    if (interleaved) {
        for (size_t i = 0; i < n; ++i)
            sequences.push_back(splitNameLine(lines[i], strict));
        for (size_t k = n; k < lines.size(); ++k)
            appendResidues(lines[k], sequences[(k - n) % n].residues);
    } else {
        size_t k = 0;
        for (size_t i = 0; i < n; ++i) {
            if (k == lines.size()) return {};
            sequences.push_back(splitNameLine(lines[k++], strict));
            // Lines are taken whole until the length is reached, so the last one may overshoot;
            // the length check below then rejects the layout.
            while (sequences.back().residues.size() < length && k < lines.size())
                appendResidues(lines[k++], sequences.back().residues);
        }
        // Leftover lines mean that the sequences were not split where this reading assumed.
        if (k != lines.size()) return {};
    }
    for (const Sequence& sequence : sequences)
        if (sequence.residues.size() != length) return {};
    return sequences;
}

// Reads one number and cuts it off the front of text, so a second call finds the next: "5 60"
// gives 5 and leaves " 60". A sign, a missing number or one too large for 64 bits returns false
// and leaves text as it was.
bool readNumber(std::string_view& text, uint64_t& value) {
    size_t start = 0;
    while (start < text.size() && isBlank(text[start]))
        ++start;
    const auto result = std::from_chars(text.data() + start, text.data() + text.size(), value);
    if (result.ec != std::errc{} || result.ptr == text.data() + start) return false;
    text.remove_prefix(static_cast<size_t>(result.ptr - text.data()));
    return true;
}

} // namespace

void dataloaderPhylip::load(const std::string& fileName) {
    std::string text;
    {
        InputSource source(fileName);
        if (!source.isOpen()) {
            failLine(composeMessage("ERROR: Could not read file: ", fileName));
        }
        std::vector<char> block(READ_BLOCK_SIZE);
        for (;;) {
            const ssize_t got = source.read(block.data(), block.size());
            if (got < 0 && source.compressionFailed()) failLine(InputSource::compressionMessage(fileName));
            if (got < 0) {
                failLine(composeMessage("ERROR: Could not read file: ", fileName));
            }
            if (got == 0) break;
            text.append(block.data(), static_cast<size_t>(got));
        }
    }

    // rest, header and lines are views into text, which must therefore stay unchanged until the
    // sequences hold their own copies.
    std::string_view rest(text);
    const size_t headerEnd = rest.find('\n');
    std::string_view header = rest.substr(0, headerEnd);
    rest.remove_prefix(headerEnd == std::string_view::npos ? rest.size() : headerEnd + 1);
    uint64_t count = 0;
    uint64_t length = 0;
    // The store counts sequences and columns in 32 bits, so larger values are refused here.
    // Anything after the second number is ignored.
    if (!readNumber(header, count) || !readNumber(header, length) || count > UINT32_MAX ||
        length > UINT32_MAX)
        failLine("ERROR: The first line of the PHYLIP alignment must give the number of sequences and "
                 "the alignment length.");

    // Lines holding nothing but blanks separate the blocks of an interleaved file.
    std::vector<std::string_view> lines;
    while (!rest.empty()) {
        const size_t end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        if (line.find_first_not_of(" \t\r") != std::string_view::npos) lines.push_back(line);
    }

    std::vector<Sequence> sequences;
    // The order settles files that fit several readings. For 2 sequences of length 8 on the lines
    // "a ACGT", "ACGT", "b ACGT", "ACGT", the interleaved reading gives a 9 residues, counting the
    // "b", and fails; the consecutive one gives 8 and 8 and is taken.
    for (const bool strict : {false, true}) {
        for (const bool interleaved : {true, false}) {
            sequences = readLayout(lines, count, length, strict, interleaved);
            if (!sequences.empty() || count == 0) break;
        }
        if (!sequences.empty() || count == 0) break;
    }
    if (sequences.empty() && count != 0) {
        // Must come before the reading below, which indexes the first count lines directly.
        if (lines.size() < count) {
            failLine(composeMessage("ERROR: The PHYLIP alignment holds ", lines.size(),
                                    " sequence lines, fewer than the ", count,
                                    " sequences its first line states."));
        }
        // Name the first sequence that goes wrong when read as one line per sequence and block.
        std::vector<Sequence> asRead;
        for (size_t i = 0; i < count; ++i)
            asRead.push_back(splitNameLine(lines[i], false));
        for (size_t k = count; k < lines.size(); ++k)
            appendResidues(lines[k], asRead[(k - count) % count].residues);
        // This is the same reading that was tried first and rejected, so some length differs here.
        // The index in the message counts from 0.
        for (size_t i = 0; i < count; ++i) {
            if (asRead[i].residues.size() != length) {
                failLine(composeMessage("ERROR: Sequence ", i, " ('", asRead[i].name,
                                        "') of the PHYLIP alignment has ", asRead[i].residues.size(),
                                        " residues, not the ", length, " its first line states."));
            }
        }
        failLine("ERROR: The lines of the PHYLIP alignment fit none of its layouts.");
    }
    std::string().swap(text);
    for (Sequence& sequence : sequences) {
        names->push_back(std::move(sequence.name));
        storeSequence(sequence.residues);
        // Releases each sequence's residues once stored, so that the parsed copy shrinks while the
        // store grows.
        std::vector<char>().swap(sequence.residues);
    }
    finishLoad();
}
