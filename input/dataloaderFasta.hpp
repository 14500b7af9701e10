// Reader for aligned sequences in FASTA form ('>' header lines, residues over any number of
// lines), filling the alignment store.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "input/InputSource.hpp"
#include "input/dataloader.hpp"

class dataloaderFasta : public dataloader {
  public:
    dataloaderFasta();
    ~dataloaderFasta() override;

    /// Reads the whole file. Comment lines (';') are skipped; unequal lengths, a header without
    /// residues, residues before the first header or an unreadable file throw a Failure with a
    /// message.
    void load(const std::string& fileName) override;

  protected:
    [[noreturn]] void refuseLength(uint64_t index, uint64_t length) const override;

  private:
    /// The next byte into currentChar; past the end of the file every byte is a line feed.
    void nextByte() {
        if (bufferPosition == bufferFill) refillBuffer();
        currentChar = streamEnded ? '\n' : readBuffer[bufferPosition++];
    }
    void refillBuffer();
    void readName();
    void readSequenceLine();
    void finishSequence();

    std::string fileName;
    std::unique_ptr<InputSource> inputStream;
    std::vector<char> lineResidues;
    bool streamEnded = false;
    bool recordOpen = false;
    uint64_t lineNumber = 0;
};
