// The alignment store: the sequences of a DNA or protein alignment, kept either as normalised
// text (plain estimator) or bit-encoded in 128-bit blocks (bit-parallel estimators), plus the
// column resampling used for bootstrap samples. The Stockholm and FASTA readers derive from it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "core/Reporter.hpp"
#include "input/PhylipMatrixReader.hpp"

/// Sequence type of an alignment; the estimators read it as a number.
using SequenceType = int32_t;
inline constexpr SequenceType DNA = 0;
inline constexpr SequenceType PROTEIN = 1;
inline constexpr SequenceType UNKNOWN = 2;

/// 128 bits of an encoded sequence as four 32-bit words, word 0 the least significant.
/// 16-byte aligned so the SSE2 estimators can load it with _mm_load_si128
/// (reinterpret_cast<const __m128i*>(&block)); portable code reads `words` directly.
struct alignas(16) Block128 {
    uint32_t words[4];
};
static_assert(sizeof(Block128) == 16 && alignof(Block128) == 16);

/// One bit-encoded sequence (or validity plane): blockCount blocks.
using BlockSequence = std::vector<Block128>;
/// One text-form sequence: sequenceLength normalised residues, no terminator.
using TextSequence = std::vector<char>;

/// 64 bits from the system's entropy source, for a run whose seed is not given.
uint64_t entropySeed();

class dataloader {
  public:
    /// The size of the blocks the readers read their file in.
    static constexpr size_t READ_BLOCK_SIZE = 16384;
    /// Longest name an alignment reader accepts.
    static constexpr size_t MAX_NAME_BYTES = 65536;

    dataloader();
    virtual ~dataloader();
    dataloader(const dataloader&) = delete;
    dataloader& operator=(const dataloader&) = delete;

    /// Reads the alignment from fileName (set fastDistance, verbose and sequenceType first).
    /// A malformed file throws a Failure with its message. The base reads nothing.
    virtual void load(const std::string& fileName);

    /// Bit form (fastDistance on): per sequence blockCount blocks; DNA nucleotide plane with
    /// 2 bits per site (A=00 G=01 T=10 C=11, site k in word k/16 at bit 2(k%16)), or protein
    /// bytes (site k is byte k%4 of word k/4, least significant first; filler '-').
    const std::vector<BlockSequence>& getBitSequences() const { return bitSequences; }
    /// DNA validity planes of the bit form: 01 at each site holding A, C, G or T, else 00.
    const std::vector<BlockSequence>& getGapMasks() const { return gapMasks; }
    uint32_t getSequenceCount() const { return sequenceCount; }
    /// L, the number of alignment columns.
    uint32_t getSequenceLength() const { return sequenceLength; }
    /// B, blocks per bit-encoded sequence: floor(L/64)+6 for DNA, floor(L/16)+8 for protein.
    uint32_t getBlockCount() const { return blockCount; }
    /// The names in reading order; shared with the distance stage and the matrix container.
    const std::shared_ptr<NameList>& getSequenceNames() const { return names; }
    /// Text form (fastDistance off): per sequence L normalised residues.
    const std::vector<TextSequence>& getSequences() const { return sequences; }
    /// Sites appended after the L residues in the bit form: 64*B - L (DNA) or 16*B - L (protein).
    int32_t getFillerLength() const { return fillerLength; }

    /// Sets the loaded alignment aside so that samples can be drawn from it; a second call does
    /// nothing.
    void prepareBootstrap();
    /// Whether prepareBootstrap has run.
    bool bootstrapPrepared() const { return bootstrapReady; }
    /// Text form: replaces the current sequences by a sample of L columns drawn uniformly with
    /// replacement from the loaded alignment (the same column for every sequence).
    void resampleColumns();
    /// Bit form: the same for the encoded sequences; filler sites are never written.
    void resampleBitColumns();
    /// Fixes the generator of the column draws (it starts seeded from the system's entropy source).
    void setRandomSeed(uint64_t seed) { generator.seed(seed); }
    /// An empty store of the same shape, type and names, for drawSample.
    std::unique_ptr<dataloader> makeSampleStore() const;
    /// Replaces the sequences of this store (made by source.makeSampleStore()) by bootstrap
    /// sample `replicate` of source as it is now: the columns come from a generator seeded from
    /// (seed, replicate) alone, so any split of the replicates draws the same samples.
    void drawSample(const dataloader& source, uint64_t seed, uint64_t replicate);
    /// The column drawn for each column of the latest sample (empty before the first sample).
    const std::vector<uint32_t>& getLastColumnDraws() const { return columnDraws; }

    /// The store as bytes (its type, shape, names and sequences in the form in use), for another
    /// process; fromBytes makes an equal store of them.
    std::string toBytes() const;
    static std::unique_ptr<dataloader> fromBytes(std::string_view bytes);

    /// Appends a name and stores its residues, as a reader does for each complete sequence;
    /// lets code build a store without a file.
    void addSequence(std::string name, std::string_view residues);

    /// While sequenceType is UNKNOWN: decides it from the letters of the sequences held back so
    /// far (all of them, or the first TYPE_SAMPLE_RESIDUES residues of a larger alignment), then
    /// stores them. DNA when at least 90 % of the letters are A, C, G, T, U or N in either case
    /// (gaps and other symbols do not count), PROTEIN otherwise. The readers call it at the end
    /// of the file; code that builds a store with addSequence calls it before using the store.
    void decideSequenceType();
    /// Residues held back for the type decision before the sequences are stored.
    static constexpr uint64_t TYPE_SAMPLE_RESIDUES = uint64_t{1} << 26;
    /// The residue as the text form stores it under the given type: letters in upper case, U as
    /// T for DNA.
    static char normaliseResidue(char c, SequenceType type);
    /// Encodes sites (L residues plus filler) into the two DNA planes (16 sites per word).
    static void encodeDna(std::string_view sites, BlockSequence& nucleotidePlane,
                          BlockSequence& validityPlane);
    /// Encodes sites into protein bytes (4 sites per word), normalised for PROTEIN.
    static void encodeProtein(std::string_view sites, BlockSequence& bytes);

    /// Set by the caller before load: the type to use (UNKNOWN = decided from the
    /// letters of the alignment), the encoding, and where the verbose lines of a finished load go (it must
    /// outlive the load).
    SequenceType sequenceType = UNKNOWN;
    bool fastDistance = false;
    const Reporter* reporter = &standardErrorReporter();
    /// Set on a store of resampled columns (makeSampleStore).
    bool bootstrapSample = false;

  protected:
    /// Stores one complete sequence (R residues); refuses R != L with the reader's message.
    /// residues may be extended with filler; the caller empties it afterwards.
    void storeSequence(std::vector<char>& residues);
    /// The reader's wording for a sequence whose length differs from the first one's.
    [[noreturn]] virtual void refuseLength(uint64_t index, uint64_t length) const;
    /// After reading: decides the type, refuses fewer than 2 sequences and repeated names, then
    /// writes the verbose summary.
    void finishLoad();
    /// Refuses a control byte (below 0x20, or 0x7F) in the name of sequence `sequence`, and a
    /// name that would grow past MAX_NAME_BYTES with this byte (length bytes taken so far).
    static void checkNameByte(char byte, size_t length, size_t sequence);

    /// Reading state shared by the readers.
    std::vector<char> readBuffer;
    size_t bufferPosition = 0;
    size_t bufferFill = 0;
    char currentChar = 0;

    std::vector<TextSequence> sequences;
    std::vector<BlockSequence> bitSequences;
    std::vector<BlockSequence> gapMasks;
    std::vector<TextSequence> loadedSequences;
    std::vector<BlockSequence> loadedBitSequences;
    std::vector<BlockSequence> loadedGapMasks;

    uint32_t sequenceLength = 0;
    uint32_t sequenceCount = 0;
    uint32_t blockCount = 0;
    int32_t fillerLength = 0;
    static constexpr int32_t bitsPerWord = 32;
    std::shared_ptr<NameList> names;
    bool firstSequence = true;

  private:
    /// Stores one sequence of the decided type in the form in use.
    void encodeSequence(std::vector<char>& residues);

    /// Sequences waiting for the type decision, and the letters counted in them.
    std::vector<std::vector<char>> undecided;
    uint64_t undecidedResidues = 0;
    uint64_t nucleotideLetters = 0;
    uint64_t otherLetters = 0;

    /// Draws every column of a sample into columnDraws.
    void drawColumns();
    /// Sets this store's current sequences to the columnDraws of source's given lists.
    void applyDraws(const std::vector<TextSequence>& text, const std::vector<BlockSequence>& bits,
                    const std::vector<BlockSequence>& masks);
    /// Uniform in 0 .. bound - 1, without modulo bias.
    uint32_t drawBelow(uint32_t bound);

    bool bootstrapReady = false;
    std::mt19937_64 generator;
    std::vector<uint32_t> columnDraws;
};
