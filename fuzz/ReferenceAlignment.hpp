// Slow, plain readings of Stockholm and FASTA alignments straight from their line rules, and a
// check of a loaded alignment store against one: the oracle of the alignment fuzz targets.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/FuzzSupport.hpp"
#include "input/dataloader.hpp"

struct ReferenceAlignment {
    bool accepted = false;
    std::vector<std::string> names;
    std::vector<std::string> residues; // as read, before normalisation
};

ReferenceAlignment readReferenceStockholm(std::string_view file);
ReferenceAlignment readReferenceFasta(std::string_view file);

/// Aborts (through invariantFailed) when the store's names, type, text or bit form, or a
/// bootstrap sample drawn from it, disagree with the reference reading. requestedType is the type
/// the store was given before load.
void checkStore(dataloader& store, const ReferenceAlignment& expected, SequenceType requestedType);

/// Loads the file into a fresh store of the given reader type and checks it against the
/// reference: in each form with each type setting, or in the text form only when allForms is false.
template <typename Reader>
void checkForms(const std::string& path, const ReferenceAlignment& expected, bool allForms) {
    for (const bool fast : {false, true}) {
        for (const SequenceType requested : {UNKNOWN, DNA, PROTEIN}) {
            if (!allForms && (fast || requested != UNKNOWN)) continue;
            auto store = std::make_unique<Reader>();
            store->fastDistance = fast;
            store->sequenceType = requested;
            const bool accepted = survives([&] { store->load(path); });
            if (accepted != expected.accepted)
                invariantFailed(std::string("the reader ") + (accepted ? "accepted" : "refused") +
                                " a file the reference " + (expected.accepted ? "accepts" : "refuses"));
            if (accepted) checkStore(*store, expected, requested);
        }
    }
}

/// A comment line of filler ("<marker>xxx...\n") put before the file, so that byte `at` of the
/// original lands on a multiple of blockBytes.
std::string shiftBehindComment(std::string_view file, char marker, size_t at, size_t blockBytes);
