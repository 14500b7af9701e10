/*
 * Holds an alignment as normalised text or, with fastDistance set, as packed 128-bit blocks.
 * addSequence feeds storeSequence, which checks lengths and buffers residues until
 * decideSequenceType settles DNA or protein; encodeSequence then stores the final form. finishLoad
 * must follow the last sequence, since a small input stays undecided and unencoded until then.
 * Bootstrapping applies one list of drawn columns to all sequences, in place from saved originals
 * or in a separate sample store. toBytes and fromBytes carry a loaded store as raw bytes.
 */
#include "input/dataloader.hpp"

#include <array>
#include <cstring>
#include <iostream>
#include <limits>

#include "core/Failure.hpp"
#include "input/TaxonNames.hpp"

namespace {

// Longest alignment accepted: keeps 64 * B and every site index within 32 bits.
constexpr uint64_t MAX_SEQUENCE_LENGTH = std::numeric_limits<uint32_t>::max() - 1024;

// A block holds four 32-bit words, so word 6 is words[2] of block 1.
inline uint32_t& wordAt(BlockSequence& blocks, size_t word) {
    return blocks[word >> 2].words[word & 3];
}
inline uint32_t wordAt(const BlockSequence& blocks, size_t word) {
    return blocks[word >> 2].words[word & 3];
}

// Two-bit codes are A 0, G 1, T and U 2, C 3, in either case. Other bytes keep 0 in both tables,
// so a gap shares its code with A and only valid tells them apart.
struct DnaCodes {
    std::array<uint8_t, 256> nucleotide{};
    std::array<uint8_t, 256> valid{};
    constexpr DnaCodes() {
        const char letters[] = {'A', 'G', 'T', 'C'};
        for (uint8_t code = 0; code < 4; ++code) {
            for (char c : {letters[code], static_cast<char>(letters[code] - 'A' + 'a')}) {
                nucleotide[static_cast<unsigned char>(c)] = code;
                valid[static_cast<unsigned char>(c)] = 1;
            }
        }
        // RNA: U is read as T.
        for (char c : {'U', 'u'}) {
            nucleotide[static_cast<unsigned char>(c)] = 2;
            valid[static_cast<unsigned char>(c)] = 1;
        }
    }
};
constexpr DnaCodes dnaCodes;

// The letters a nucleotide alignment is made of: A, C, G, T, U and N, in either case.
bool isNucleotideLetter(char c) {
    switch (c) {
    case 'A':
    case 'C':
    case 'G':
    case 'T':
    case 'U':
    case 'N':
    case 'a':
    case 'c':
    case 'g':
    case 't':
    case 'u':
    case 'n':
        return true;
    default:
        return false;
    }
}

} // namespace

uint64_t entropySeed() {
    std::random_device source;
    return (uint64_t{source()} << 32) ^ uint64_t { source() };
}

dataloader::dataloader() : names(std::make_shared<NameList>()), generator(entropySeed()) {}

dataloader::~dataloader() = default;

void dataloader::load(const std::string&) {}

void dataloader::addSequence(std::string name, std::string_view residues) {
    names->push_back(std::move(name));
    std::vector<char> collected(residues.begin(), residues.end());
    storeSequence(collected);
}

// Does nothing when the type is known or nothing is buffered. Buffered sequences are encoded in
// arrival order, which keeps sequence j beside name j.
void dataloader::decideSequenceType() {
    if (sequenceType != UNKNOWN) return;
    if (undecided.empty()) return;
    // One ambiguity code, or a sequence of them, must not turn nucleotides into protein.
    const uint64_t letters = nucleotideLetters + otherLetters;
    // Nine tenths of the letters must be nucleotides: 90 of 100 gives 900 >= 900 and DNA, 89 gives
    // 890 < 900 and PROTEIN. Gaps count on neither side, and input without letters becomes DNA,
    // since 0 >= 0.
    sequenceType = nucleotideLetters * 10 >= letters * 9 ? DNA : PROTEIN;
    for (std::vector<char>& residues : undecided) {
        encodeSequence(residues);
        // Swapping with an empty vector frees each raw sequence as soon as its encoded form
        // exists.
        std::vector<char>().swap(residues);
    }
    undecided.clear();
}

// For DNA, anything but A, C, G, T and U becomes a gap, N included. For protein, only the listed
// characters become gaps and the rest pass in upper case. An UNKNOWN type leaves the character
// unchanged.
char dataloader::normaliseResidue(char c, SequenceType type) {
    const char upper = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    if (type == DNA) {
        switch (upper) {
        case 'A':
        case 'C':
        case 'G':
        case 'T':
            return upper;
        case 'U':
            return 'T';
        default:
            return '-';
        }
    }
    if (type == PROTEIN) {
        switch (upper) {
        case '.':
        case '?':
        case 'B':
        case 'J':
        case 'X':
        case 'Z':
            return '-';
        default:
            return upper;
        }
    }
    return c;
}

// Packs 16 sites to a word, site k at bit 2 * (k mod 16). AGTC gives nucleotides 0 + 4 + 32 + 192
// = 228 and validity 1 + 4 + 16 + 64 = 85. Both planes must already have room for all the words.
void dataloader::encodeDna(std::string_view sites, BlockSequence& nucleotidePlane,
                           BlockSequence& validityPlane) {
    const size_t wordCount = (sites.size() + 15) / 16;
    for (size_t word = 0; word < wordCount; ++word) {
        uint32_t nucleotides = 0;
        uint32_t validity = 0;
        const size_t first = word * 16;
        const size_t end = std::min(first + 16, sites.size());
        for (size_t k = first; k < end; ++k) {
            const auto byte = static_cast<unsigned char>(sites[k]);
            const unsigned shift = 2 * static_cast<unsigned>(k & 15);
            nucleotides |= static_cast<uint32_t>(dnaCodes.nucleotide[byte]) << shift;
            validity |= static_cast<uint32_t>(dnaCodes.valid[byte]) << shift;
        }
        wordAt(nucleotidePlane, word) = nucleotides;
        wordAt(validityPlane, word) = validity;
    }
}

// Packs four residues to a word, the first in the lowest byte: AC becomes 0x4341.
void dataloader::encodeProtein(std::string_view sites, BlockSequence& bytes) {
    const size_t wordCount = (sites.size() + 3) / 4;
    for (size_t word = 0; word < wordCount; ++word) {
        uint32_t value = 0;
        const size_t first = word * 4;
        const size_t end = std::min(first + 4, sites.size());
        for (size_t k = first; k < end; ++k) {
            const auto residue = static_cast<unsigned char>(normaliseResidue(sites[k], PROTEIN));
            value |= static_cast<uint32_t>(residue) << (8 * (k & 3));
        }
        wordAt(bytes, word) = value;
    }
}

void dataloader::storeSequence(std::vector<char>& residues) {
    const uint64_t length = residues.size();
    if (firstSequence) {
        if (length > MAX_SEQUENCE_LENGTH) {
            failLine(composeMessage("ERROR: Sequence 0 has length ", length, ", more than the ",
                                    MAX_SEQUENCE_LENGTH, " columns an alignment may have."));
        }
        sequenceLength = static_cast<uint32_t>(length);
    } else if (length != sequenceLength) {
        refuseLength(sequenceCount, length);
    }
    if (sequenceCount == static_cast<uint32_t>(std::numeric_limits<int32_t>::max())) {
        failLine(composeMessage("ERROR: More than ", std::numeric_limits<int32_t>::max(),
                                " sequences in the input file."));
    }
    ++sequenceCount;
    firstSequence = false;
    if (sequenceType != UNKNOWN) {
        encodeSequence(residues);
        return;
    }
    for (const char c : residues) {
        if (isNucleotideLetter(c))
            ++nucleotideLetters;
        else if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))
            ++otherLetters;
    }
    undecided.push_back(residues);
    // The threshold counts residues of any kind, gaps included; once it is reached, later
    // sequences no longer influence the type.
    undecidedResidues += length;
    if (undecidedResidues >= TYPE_SAMPLE_RESIDUES) decideSequenceType();
}

// Expects a settled type and sequenceLength residues. In the packed form the caller's buffer
// itself grows by the filler.
void dataloader::encodeSequence(std::vector<char>& residues) {
    if (fastDistance && blockCount == 0) {
        const bool protein = sequenceType == PROTEIN;
        const uint32_t sitesPerBlock = protein ? 16 : 64;
        // A block holds 16 protein or 64 DNA sites. For 100 DNA sites this gives 1 + 6 = 7 blocks,
        // 448 sites and a filler of 348; for 100 protein sites 6 + 8 = 14 blocks, 224 sites and a
        // filler of 124.
        blockCount = sequenceLength / sitesPerBlock + (protein ? 8 : 6);
        fillerLength = static_cast<int32_t>(uint64_t{sitesPerBlock} * blockCount - sequenceLength);
    }
    if (!fastDistance) {
        TextSequence text(sequenceLength);
        for (uint32_t k = 0; k < sequenceLength; ++k)
            text[k] = normaliseResidue(residues[k], sequenceType);
        sequences.push_back(std::move(text));
    } else {
        // Filler sites are gaps: DNA encodes them as invalid, protein as the byte of '-'.
        residues.resize(residues.size() + static_cast<size_t>(fillerLength), '-');
        const std::string_view sites(residues.data(), residues.size());
        BlockSequence encoded(blockCount);
        if (sequenceType == PROTEIN) {
            encodeProtein(sites, encoded);
        } else {
            // A protein gap has a byte value of its own, so only DNA needs this plane. gapMasks
            // runs parallel to bitSequences for DNA and stays empty for protein.
            BlockSequence validity(blockCount);
            encodeDna(sites, encoded, validity);
            gapMasks.push_back(std::move(validity));
        }
        bitSequences.push_back(std::move(encoded));
    }
}

void dataloader::refuseLength(uint64_t index, uint64_t length) const {
    failLine(composeMessage("ERROR: Sequence ", index, " has length ", length,
                            " while the preceding sequences in the alignment has length ", sequenceLength,
                            "."));
}

void dataloader::checkNameByte(char byte, size_t length, size_t sequence) {
    // Without the unsigned cast, bytes from 0x80 up could turn negative and be refused as control
    // bytes, ruling out UTF-8 names.
    const auto code = static_cast<unsigned char>(byte);
    // Such bytes would reach the tree raw: a terminal escape in a name recolours the terminal
    // that shows the tree.
    if (code < 0x20 || code == 0x7F) {
        failLine(composeMessage("ERROR: The name of sequence ", sequence, " holds the control byte ",
                                int{code}, "."));
    }
    if (length >= MAX_NAME_BYTES) {
        failLine(composeMessage("ERROR: The name of sequence ", sequence, " is longer than ", MAX_NAME_BYTES,
                                " bytes."));
    }
}

void dataloader::finishLoad() {
    // Must come first: input smaller than the type sample is still buffered and has no encoded
    // form yet.
    decideSequenceType();
    if (sequenceCount <= 1) {
        failText(composeMessage(
            "Found ", sequenceCount,
            " sequences in the input file. At least 2 sequences are needed to build a tree.\n"));
    }
    if (const auto repeated = findRepeatedName(*names)) {
        failLine(composeMessage("ERROR: Sequences ", repeated->first, " and ", repeated->second,
                                " are both named '", (*names)[repeated->second], "'."));
    }
    if (!reporter->verbose()) return;
    reporter->line(sequenceType == PROTEIN ? "Input type determined as PROTEIN."
                                           : "Input type determined as DNA.");
    reporter->stream() << "Number of sequences: " << sequenceCount << std::endl;
    reporter->stream() << "Sequence length: " << sequenceLength << std::endl;
}

// Sets the loaded data aside and leaves full copies in the working lists, so their filler is in
// place. The guard matters: a second run would save a resampled alignment as the original.
void dataloader::prepareBootstrap() {
    if (bootstrapReady) return;
    loadedSequences = std::move(sequences);
    sequences = loadedSequences;
    loadedBitSequences = std::move(bitSequences);
    bitSequences = loadedBitSequences;
    loadedGapMasks = std::move(gapMasks);
    gapMasks = loadedGapMasks;
    columnDraws.assign(sequenceLength, 0);
    bootstrapReady = true;
}

// Needs a bound above 0. For bound 3, 2^64 mod 3 is 1, so only the value 0 is rejected; for a
// power of two nothing is.
uint32_t dataloader::drawBelow(uint32_t bound) {
    // Rejecting the lowest 2^64 mod bound values leaves a whole number of copies of every
    // residue class, so each column is equally likely.
    const uint64_t threshold = (0 - uint64_t{bound}) % bound;
    uint64_t value = generator();
    while (value < threshold)
        value = generator();
    return static_cast<uint32_t>(value % bound);
}

// Draws with replacement, so a column may appear several times or not at all. columnDraws must
// already hold sequenceLength entries.
void dataloader::drawColumns() {
    for (uint32_t column = 0; column < sequenceLength; ++column)
        columnDraws[column] = drawBelow(sequenceLength);
}

namespace {

// Copies site draws[i] of source to site i of target for i < length; the filler sites after
// length keep what they hold, also within the last word. The site width is a template argument so
// that the word and place of a site are shifts, not divisions: this runs once per site of every
// sequence of every bootstrap sample.
template <unsigned bitsPerSite>
void resamplePlane(const BlockSequence& source, BlockSequence& target, const std::vector<uint32_t>& draws,
                   uint32_t length) {
    constexpr uint32_t sitesPerWord = 32 / bitsPerSite;
    constexpr uint32_t siteMask = (1u << bitsPerSite) - 1;
    // first + sitesPerWord cannot wrap, because storeSequence keeps the length at least 1024 below
    // the 32-bit maximum.
    for (uint32_t first = 0; first < length; first += sitesPerWord) {
        const size_t word = first / sitesPerWord;
        // Starting from the target's word rather than zero preserves filler sites that share the
        // last word with real ones.
        uint32_t value = wordAt(target, word);
        const uint32_t end = std::min(first + sitesPerWord, length);
        for (uint32_t site = first; site < end; ++site) {
            const uint32_t from = draws[site];
            const uint32_t code =
                (wordAt(source, from / sitesPerWord) >> (bitsPerSite * (from % sitesPerWord))) & siteMask;
            const unsigned shift = bitsPerSite * (site - first);
            value = (value & ~(siteMask << shift)) | (code << shift);
        }
        wordAt(target, word) = value;
    }
}

} // namespace

// One set of draws serves all rows and both DNA planes, so columns stay aligned and each base
// keeps its validity. The sources must not be the working lists themselves, otherwise sites
// already overwritten would be read.
void dataloader::applyDraws(const std::vector<TextSequence>& text, const std::vector<BlockSequence>& bits,
                            const std::vector<BlockSequence>& masks) {
    for (size_t j = 0; j < text.size(); ++j) {
        const TextSequence& source = text[j];
        TextSequence& target = sequences[j];
        for (uint32_t column = 0; column < sequenceLength; ++column)
            target[column] = source[columnDraws[column]];
    }
    const bool protein = sequenceType == PROTEIN;
    for (size_t j = 0; j < bits.size(); ++j) {
        if (protein)
            resamplePlane<8>(bits[j], bitSequences[j], columnDraws, sequenceLength);
        else
            resamplePlane<2>(bits[j], bitSequences[j], columnDraws, sequenceLength);
    }
    // Validity planes exist for DNA only.
    for (size_t j = 0; j < masks.size(); ++j)
        resamplePlane<2>(masks[j], gapMasks[j], columnDraws, sequenceLength);
}

void dataloader::resampleColumns() {
    prepareBootstrap();
    drawColumns();
    // Only the lists of the form in use hold sequences.
    applyDraws(loadedSequences, loadedBitSequences, loadedGapMasks);
}

void dataloader::resampleBitColumns() {
    resampleColumns();
}

// Builds a store for drawSample to fill, with the names shared rather than copied. Its generator
// has an arbitrary seed until then.
std::unique_ptr<dataloader> dataloader::makeSampleStore() const {
    auto sample = std::make_unique<dataloader>();
    sample->bootstrapSample = true;
    sample->sequenceType = sequenceType;
    sample->fastDistance = fastDistance;
    sample->reporter = reporter;
    sample->sequenceLength = sequenceLength;
    sample->sequenceCount = sequenceCount;
    sample->blockCount = blockCount;
    sample->fillerLength = fillerLength;
    sample->names = names;
    sample->firstSequence = firstSequence;
    // Copies, so that the filler sites after the last column are in place once and for all.
    sample->sequences = sequences;
    sample->bitSequences = bitSequences;
    sample->gapMasks = gapMasks;
    sample->columnDraws.assign(sequenceLength, 0);
    return sample;
}

// Reseeding makes the sample depend on seed and replicate, not on earlier draws, so replicates can
// be made in any order. The working lists of source must still hold the loaded alignment; after
// resampleColumns they hold a sample.
void dataloader::drawSample(const dataloader& source, uint64_t seed, uint64_t replicate) {
    // Both numbers are split because seed_seq keeps only 32 bits of each value.
    std::seed_seq words{static_cast<uint32_t>(seed), static_cast<uint32_t>(seed >> 32),
                        static_cast<uint32_t>(replicate), static_cast<uint32_t>(replicate >> 32)};
    generator.seed(words);
    drawColumns();
    applyDraws(source.sequences, source.bitSequences, source.gapMasks);
}

namespace {
// Writes the value's memory as it stands, so writer and reader must agree on type sizes and byte
// order.
template <typename T> void appendValue(std::string& bytes, T value) {
    bytes.append(reinterpret_cast<const char*>(&value), sizeof value);
}
void appendBlocks(std::string& bytes, const std::vector<BlockSequence>& list) {
    // Only the number of sequences is stored; their length comes from blockCount, which the reader
    // must have read beforehand.
    appendValue(bytes, static_cast<uint64_t>(list.size()));
    for (const BlockSequence& blocks : list)
        bytes.append(reinterpret_cast<const char*>(blocks.data()), blocks.size() * sizeof(Block128));
}

// Reads what appendValue and appendBlocks wrote, in the same order.
class ByteReader {
  public:
    explicit ByteReader(std::string_view bytes) : bytes(bytes) {}
    template <typename T> T value() {
        T read;
        std::memcpy(&read, take(sizeof read), sizeof read);
        return read;
    }
    std::string text(size_t length) { return std::string(take(length), length); }
    void blocks(std::vector<BlockSequence>& list, size_t blockCount) {
        list.resize(static_cast<size_t>(value<uint64_t>()));
        for (BlockSequence& sequence : list) {
            sequence.resize(blockCount);
            std::memcpy(sequence.data(), take(blockCount * sizeof(Block128)), blockCount * sizeof(Block128));
        }
    }
    const char* take(size_t length) {
        // Compared with the bytes left, because at + length could wrap for a huge length; at stays
        // within bytes.size(), so the subtraction cannot.
        if (length > bytes.size() - at) failLine("ERROR: A shared alignment ends early.");
        const char* start = bytes.data() + at;
        at += length;
        return start;
    }

  private:
    std::string_view bytes;
    size_t at = 0;
};
} // namespace

// The order of the fields is the format, and fromBytes must follow it exactly. Sequences still
// buffered for the type decision are not written, so the type must be settled first.
std::string dataloader::toBytes() const {
    std::string bytes;
    appendValue(bytes, sequenceType);
    appendValue(bytes, fastDistance);
    appendValue(bytes, sequenceLength);
    appendValue(bytes, sequenceCount);
    appendValue(bytes, blockCount);
    appendValue(bytes, fillerLength);
    appendValue(bytes, static_cast<uint64_t>(names->size()));
    for (const std::string& name : *names) {
        appendValue(bytes, static_cast<uint64_t>(name.size()));
        bytes += name;
    }
    appendValue(bytes, static_cast<uint64_t>(sequences.size()));
    for (const TextSequence& text : sequences)
        bytes.append(text.data(), text.size());
    appendBlocks(bytes, bitSequences);
    appendBlocks(bytes, gapMasks);
    return bytes;
}

std::unique_ptr<dataloader> dataloader::fromBytes(std::string_view bytes) {
    ByteReader reader(bytes);
    auto store = std::make_unique<dataloader>();
    store->sequenceType = reader.value<SequenceType>();
    store->fastDistance = reader.value<bool>();
    store->sequenceLength = reader.value<uint32_t>();
    store->sequenceCount = reader.value<uint32_t>();
    store->blockCount = reader.value<uint32_t>();
    store->fillerLength = reader.value<int32_t>();
    store->names->resize(static_cast<size_t>(reader.value<uint64_t>()));
    for (std::string& name : *store->names)
        name = reader.text(static_cast<size_t>(reader.value<uint64_t>()));
    store->sequences.resize(static_cast<size_t>(reader.value<uint64_t>()));
    for (TextSequence& text : store->sequences) {
        const char* residues = reader.take(store->sequenceLength);
        text.assign(residues, residues + store->sequenceLength);
    }
    reader.blocks(store->bitSequences, store->blockCount);
    reader.blocks(store->gapMasks, store->blockCount);
    // With sequences present, one added later is held to the restored sequenceLength instead of
    // setting a new one.
    store->firstSequence = store->sequenceCount == 0;
    return store;
}
