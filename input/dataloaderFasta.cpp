/*
 * Turns a byte stream of header and residue lines into named sequences of equal length in the base
 * store. load looks at the first byte of each line and lets readName or readSequenceLine consume
 * it up to its line feed. Residues gather in lineResidues until the next header or the end of the
 * input, when finishSequence hands them to the base class. recordOpen tells whether a header is
 * still waiting for that step.
 */
#include "input/dataloaderFasta.hpp"

#include "core/Failure.hpp"

namespace {
inline bool isResidueByte(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte >= 0x21 && byte <= 0x7F;
}
} // namespace

dataloaderFasta::dataloaderFasta() {
    readBuffer.resize(READ_BLOCK_SIZE);
}

dataloaderFasta::~dataloaderFasta() = default;

void dataloaderFasta::refillBuffer() {
    if (streamEnded) return;
    const ssize_t count = inputStream->read(readBuffer.data(), readBuffer.size());
    if (count <= 0) {
        if (count < 0 && inputStream->compressionFailed())
            failLine(InputSource::compressionMessage(fileName));
        if (count < 0) {
            failLine(composeMessage("ERROR: Could not read file: ", fileName));
        }
        streamEnded = true;
        inputStream.reset();
        readBuffer = std::vector<char>();
        // With both positions at 0, nextByte comes back here for each further byte, and the test
        // of streamEnded returns at once without touching the released stream.
        bufferFill = bufferPosition = 0;
        return;
    }
    bufferFill = static_cast<size_t>(count);
    bufferPosition = 0;
}

// Expects currentChar to be the byte after '>'. A header cut short by the end of the file still
// ends, because nextByte then yields line feeds.
void dataloaderFasta::readName() {
    std::string name;
    // The whole header line is the name; a carriage return is skipped, and a tab ends the name
    // early, the rest of the header being dropped rather than read as residues.
    while (currentChar != '\n' && currentChar != '\t') {
        if (currentChar != '\r') {
            checkNameByte(currentChar, name.size(), names->size());
            name.push_back(currentChar);
        }
        nextByte();
    }
    while (currentChar != '\n')
        nextByte();
    names->push_back(std::move(name));
    recordOpen = true;
}

// Appends to what earlier lines gave, so a wrapped sequence comes out joined; blanks and bytes
// outside 0x21 to 0x7F are dropped.
void dataloaderFasta::readSequenceLine() {
    while (currentChar != '\n') {
        if (isResidueByte(currentChar)) {
            if (!recordOpen) {
                failLine(composeMessage(
                    "ERROR: Line ", lineNumber,
                    " holds residues before the first header line (a line beginning with '>')."));
            }
            lineResidues.push_back(currentChar);
        }
        nextByte();
    }
}

// Runs at each header and once after the last line. At the first header nothing is open or
// gathered, so it just returns.
void dataloaderFasta::finishSequence() {
    if (lineResidues.empty()) {
        if (recordOpen) {
            failLine(composeMessage("ERROR: Sequence ", sequenceCount, " ('", names->back(),
                                    "') has no residues."));
        }
        return;
    }
    storeSequence(lineResidues);
    // storeSequence may have added filler, which would otherwise become the start of the next
    // sequence.
    lineResidues.clear();
    recordOpen = false;
}

void dataloaderFasta::load(const std::string& inputFileName) {
    fileName = inputFileName;
    inputStream = std::make_unique<InputSource>(fileName);
    if (!inputStream->isOpen()) {
        failLine(composeMessage("ERROR: Could not read file: ", fileName));
    }
    bufferPosition = bufferFill = 0;
    for (;;) {
        nextByte();
        // Tested before counting, so the line feed that ends the file does not add a line.
        if (streamEnded) break;
        ++lineNumber;
        if (currentChar == ';') {
            while (currentChar != '\n')
                nextByte();
        } else if (currentChar == '>') {
            finishSequence();
            nextByte();
            readName();
        } else {
            readSequenceLine();
        }
    }
    finishSequence();
    finishLoad();
}

void dataloaderFasta::refuseLength(uint64_t index, uint64_t length) const {
    failLine(composeMessage("ERROR: Sequence ", index, " has length ", length,
                            " while the preceding sequences in the alignment which have length ",
                            sequenceLength, "."));
}
