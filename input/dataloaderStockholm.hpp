// Reader for alignments in Stockholm form, one line per sequence or interleaved in blocks (a
// sequence's residues are its lines over all blocks, by name), ended by "//"; fills the store.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "input/InputSource.hpp"
#include "input/dataloader.hpp"

class dataloaderStockholm : public dataloader {
  public:
    dataloaderStockholm();
    ~dataloaderStockholm() override;

    /// Reads the file up to its "//" line. Markup lines ('#') and empty lines are skipped; a
    /// missing end marker, unequal lengths or an unreadable file throw a Failure with a message.
    void load(const std::string& fileName) override;

  protected:
    [[noreturn]] void refuseLength(uint64_t index, uint64_t length) const override;

  private:
    /// The next byte into currentChar; the end of the file before "//" is fatal.
    void nextByte() {
        if (bufferPosition == bufferFill) refillBuffer();
        currentChar = readBuffer[bufferPosition++];
    }
    void refillBuffer();
    std::string readName();
    void readSequenceLine();
    /// A line without a name and residues: it ends the current block.
    void endBlock();
    void takeLine(std::string name);

    std::string fileName;
    std::string pendingName;
    std::unique_ptr<InputSource> inputStream;
    std::vector<char> lineResidues;
    uint64_t lineNumber = 0;

    // Residues gathered per sequence, stored once the end marker is reached.
    std::vector<std::vector<char>> pending;
    /// The sequences of each name in first-block order (a name may repeat).
    std::unordered_map<std::string, std::vector<uint32_t>> sequencesOfName;
    /// Lines of each name in the current later block.
    std::unordered_map<std::string, uint32_t> seenInBlock;
    bool blockHasLines = false;
    bool blankAfterFirstLines = false;
    bool interleaved = false;
};
