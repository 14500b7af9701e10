// Reader for alignments in Stockholm form (non-interleaved: one line per sequence, ended by "//"),
// filling the alignment store.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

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

    std::string fileName;
    std::string pendingName;
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> inputStream{nullptr, &std::fclose};
    std::vector<char> lineResidues;
    uint64_t lineNumber = 0;
};
