/*
 * Reads the file byte by byte and sorts lines by their first byte into markup, end marker, empty
 * lines and sequence lines. Residues gather in pending, one vector per sequence, and are stored
 * only after the end marker, since a later block can still lengthen them. The line readers share
 * currentChar and leave it on the line feed, from where load steps to the next line.
 */
#include "input/dataloaderStockholm.hpp"

#include "core/Failure.hpp"

namespace {
// Spaces, tabs and carriage returns fail this test, so "AC GT" with a carriage return gives four
// residues.
inline bool isResidueByte(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte >= 0x21 && byte <= 0x7F;
}
} // namespace

dataloaderStockholm::dataloaderStockholm() {
    readBuffer.resize(READ_BLOCK_SIZE);
}

dataloaderStockholm::~dataloaderStockholm() = default;

// Returns only with at least one byte in the buffer, because nextByte reads from it right
// afterwards.
void dataloaderStockholm::refillBuffer() {
    const ssize_t count = inputStream ? inputStream->read(readBuffer.data(), readBuffer.size()) : 0;
    if (count <= 0) {
        const bool failed = count < 0;
        // The stream must be asked for the cause before the reset destroys it.
        const bool damaged = failed && inputStream->compressionFailed();
        inputStream.reset();
        if (damaged) failLine(InputSource::compressionMessage(fileName));
        if (failed) {
            failLine(composeMessage("ERROR: Could not read file: ", fileName));
        }
        failLine("Stream ended unexpectedly. Did not find '//' marking the end of the alignment");
    }
    bufferFill = static_cast<size_t>(count);
    bufferPosition = 0;
}

// Gives an empty name when the line begins with a blank. A single slash that load has already
// consumed waits in pendingName, so "/a ACGT" yields the name "/a".
std::string dataloaderStockholm::readName() {
    std::string name = std::move(pendingName);
    pendingName.clear();
    if (currentChar != ' ') {
        for (;;) {
            // A line feed also ends a name, so a line without blank after its name cannot run on
            // into the next line; carriage returns are never part of a name.
            if (currentChar == '\t' || currentChar == '\n') break;
            if (currentChar != '\r') {
                checkNameByte(currentChar, name.size(), names->size());
                name.push_back(currentChar);
            }
            nextByte();
            if (currentChar == ' ') break;
        }
    }
    return name;
}

void dataloaderStockholm::readSequenceLine() {
    std::string name = readName();
    while (currentChar == ' ' || currentChar == '\t')
        nextByte();
    while (currentChar != '\n') {
        if (isResidueByte(currentChar)) lineResidues.push_back(currentChar);
        nextByte();
    }
    if (name.empty()) {
        // Only a line that begins with a blank has no name: blank-only lines are empty lines.
        if (lineResidues.empty()) {
            endBlock();
            return;
        }
        failLine(composeMessage("ERROR: Line ", lineNumber,
                                " of the alignment begins with a blank, so its sequence has no name."));
    }
    takeLine(std::move(name));
    lineResidues.clear();
}

// Further empty lines in a row, or ones before the first sequence, change nothing. Clearing the
// counters makes the next block match repeated names from their first sequence again.
void dataloaderStockholm::endBlock() {
    if (!blockHasLines) return;
    blockHasLines = false;
    if (!pending.empty()) blankAfterFirstLines = true;
    seenInBlock.clear();
}

// A new name after a blank line still adds a sequence; a known one switches to interleaved for the
// rest of the file.
void dataloaderStockholm::takeLine(std::string name) {
    blockHasLines = true;
    // A known name after a blank line starts the second block of an interleaved file.
    if (!interleaved && blankAfterFirstLines && sequencesOfName.contains(name)) interleaved = true;
    if (interleaved) {
        const auto found = sequencesOfName.find(name);
        // Repeated names are matched by order: if the first block holds A as sequences 0 and 1, a
        // later block's first A line extends 0, its second extends 1, and a third fails.
        uint32_t& seen = seenInBlock[name];
        if (found == sequencesOfName.end() || seen == found->second.size()) {
            failLine(composeMessage("ERROR: Line ", lineNumber, " of the alignment continues the sequence '",
                                    name, "', which the first block does not hold",
                                    found == sequencesOfName.end() ? "." : " that many times."));
        }
        std::vector<char>& residues = pending[found->second[seen++]];
        residues.insert(residues.end(), lineResidues.begin(), lineResidues.end());
        return;
    }
    // First-block lines are checked as they come, so a one-block file fails where it always did.
    if (!pending.empty() && lineResidues.size() != pending.front().size()) {
        sequenceLength = static_cast<uint32_t>(pending.front().size()); // the length refuseLength names
        refuseLength(pending.size(), lineResidues.size());
    }
    // The size before the push is the new sequence's index, and name must be used here before it
    // is moved away.
    sequencesOfName[name].push_back(static_cast<uint32_t>(pending.size()));
    names->push_back(std::move(name));
    pending.push_back(lineResidues);
}

void dataloaderStockholm::load(const std::string& inputFileName) {
    fileName = inputFileName;
    inputStream = std::make_unique<InputSource>(fileName);
    if (!inputStream->isOpen()) {
        failLine(composeMessage("ERROR: Could not read file: ", fileName));
    }
    bufferPosition = bufferFill = 0;
    for (;;) {
        ++lineNumber;
        nextByte();
        if (currentChar == '#') {
            do
                nextByte();
            while (currentChar != '\n');
        } else if (currentChar == '/') {
            nextByte();
            if (currentChar == '/') break;
            pendingName.push_back('/');
            readSequenceLine();
        } else if (currentChar != '\n') {
            readSequenceLine();
        } else {
            endBlock();
        }
    }
    inputStream.reset();
    sequencesOfName.clear();
    for (std::vector<char>& residues : pending) {
        storeSequence(residues);
        // The swap frees the memory at once, which clear() would not do, so pending shrinks as the
        // sequences are stored.
        std::vector<char>().swap(residues);
    }
    finishLoad();
}

void dataloaderStockholm::refuseLength(uint64_t index, uint64_t length) const {
    failLine(composeMessage("ERROR: Sequence ", index, " has length ", length,
                            " while the preceding sequences in the alignment has length ", sequenceLength,
                            "."));
}
