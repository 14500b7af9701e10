// Reader for alignments in PHYLIP form (the inputs of RAxML and IQ-TREE): a first line holding
// the number of sequences and the alignment length, then the sequences, sequential or
// interleaved, with relaxed names (up to the first blank) or strict ones (the first 10 columns).
#pragma once

#include <string>

#include "input/dataloader.hpp"

class dataloaderPhylip : public dataloader {
  public:
    /// Reads the whole file; the layout and the name form are the ones under which every
    /// sequence gets exactly the stated length. A file that fits none ends the program with a
    /// message.
    void load(const std::string& fileName) override;
};
