#include "input/dataloaderStockholm.hpp"

#include "core/Failure.hpp"

namespace {
inline bool isResidueByte(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte >= 0x21 && byte <= 0x7F;
}
} // namespace

dataloaderStockholm::dataloaderStockholm() {
    readBuffer.resize(READ_BLOCK_SIZE);
}

dataloaderStockholm::~dataloaderStockholm() = default;

void dataloaderStockholm::refillBuffer() {
    const size_t count =
        inputStream ? std::fread(readBuffer.data(), 1, readBuffer.size(), inputStream.get()) : 0;
    if (count == 0) {
        const bool failed = inputStream && std::ferror(inputStream.get());
        inputStream.reset();
        if (failed) {
            failLine(composeMessage("ERROR: Could not read file: ", fileName));
        }
        failLine("Stream ended unexpectedly. Did not find '//' marking the end of the alignment");
    }
    bufferFill = count;
    bufferPosition = 0;
}

std::string dataloaderStockholm::readName() {
    std::string name = std::move(pendingName);
    pendingName.clear();
    if (currentChar != ' ') {
        for (;;) {
            // A line feed also ends a name, so a line without blank after its name cannot run on
            // into the next line; carriage returns are never part of a name.
            if (currentChar == '\t' || currentChar == '\n') break;
            if (currentChar != '\r') name.push_back(currentChar);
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
        if (lineResidues.empty()) return;
        failLine(composeMessage("ERROR: Line ", lineNumber,
                                " of the alignment begins with a blank, so its sequence has no name."));
    }
    names->push_back(std::move(name));
    storeSequence(lineResidues);
    lineResidues.clear();
}

void dataloaderStockholm::load(const std::string& inputFileName) {
    fileName = inputFileName;
    inputStream.reset(std::fopen(fileName.c_str(), "rb"));
    if (!inputStream) {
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
        }
    }
    inputStream.reset();
    finishLoad();
}

void dataloaderStockholm::refuseLength(uint64_t index, uint64_t length) const {
    failLine(composeMessage("ERROR: Sequence ", index, " has length ", length,
                            " while the preceding sequences in the alignment has length ", sequenceLength,
                            "."));
}
