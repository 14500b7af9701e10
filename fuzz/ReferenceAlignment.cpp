/*
 * Reads Stockholm and FASTA text in one plain pass each and compares a loaded store with the
 * result. A reader that refuses returns early with accepted still false, and names and residues
 * may then be partly filled. checkStore first compares names, type and dimensions, then the stored
 * sites, and last draws one bootstrap sample, which changes the store's columns, so the sample
 * check has to stay at the end.
 */
#include "fuzz/ReferenceAlignment.hpp"

#include <cstdint>

#include "fuzz/FuzzSupport.hpp"

namespace {
// Takes an unsigned byte so that values from 0x80 up compare as large and fall outside the range.
// Callers skip bytes that fail this test, such as blanks and carriage returns, rather than refuse
// the file.
bool isResidue(unsigned char byte) {
    return byte >= 0x21 && byte <= 0x7F;
}

/// Appends a name byte; false for a control byte or a name growing past the limit.
bool appendNameByte(std::string& name, char c) {
    const auto byte = static_cast<unsigned char>(c);
    // The size is tested before the byte is added, so a name of exactly MAX_NAME_BYTES passes and
    // one more byte refuses the file.
    if (byte < 0x20 || byte == 0x7F || name.size() >= dataloader::MAX_NAME_BYTES) return false;
    name.push_back(c);
    return true;
}

/// Accepted once at least two sequences are stored under names that all differ.
bool acceptable(const ReferenceAlignment& alignment) {
    if (alignment.residues.size() < 2) return false;
    for (size_t i = 0; i < alignment.names.size(); ++i)
        for (size_t j = 0; j < i; ++j)
            if (alignment.names[i] == alignment.names[j]) return false;
    return true;
}

/// Stores a complete sequence; false when its length differs from the first one's.
bool store(ReferenceAlignment& alignment, std::string residues) {
    // The first stored sequence sets the length for the later ones.
    if (!alignment.residues.empty() && residues.size() != alignment.residues.front().size()) return false;
    alignment.residues.push_back(std::move(residues));
    return true;
}

// DNA when at least 90 % of the letters of the whole alignment are A, C, G, T, U or N.
SequenceType decidedType(const ReferenceAlignment& expected, SequenceType requested) {
    if (requested != UNKNOWN) return requested;
    if (expected.residues.empty()) return UNKNOWN;
    uint64_t nucleotides = 0;
    uint64_t letters = 0;
    for (const std::string& residues : expected.residues) {
        for (char c : residues) {
            if (std::string_view("ACGTUNacgtun").find(c) != std::string_view::npos) ++nucleotides;
            if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) ++letters;
        }
    }
    // Multiplying both sides keeps the 90 % test in integers: 9 of 10 letters gives 90 >= 90, so
    // DNA; 8 of 9 gives 80 >= 81, so protein. With no letters at all, 0 >= 0 makes it DNA.
    return nucleotides * 10 >= letters * 9 ? DNA : PROTEIN;
}

// Sites are packed from the low bits of each 32-bit word, four words to a block. For site 70 at 2
// bits, a word holds 16 sites, so it lies in word 4, which is word 0 of block 1, shifted right by
// 2 * 6 = 12 and masked with 3.
uint32_t siteOf(const BlockSequence& blocks, size_t site, unsigned bitsPerSite) {
    const size_t sitesPerWord = 32 / bitsPerSite;
    const size_t word = site / sitesPerWord;
    const uint32_t value = blocks[word / 4].words[word % 4];
    return (value >> (bitsPerSite * (site % sitesPerWord))) & ((1u << bitsPerSite) - 1);
}

bool sameBlocks(const BlockSequence& a, const BlockSequence& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        for (int w = 0; w < 4; ++w)
            if (a[i].words[w] != b[i].words[w]) return false;
    return true;
}
} // namespace

// Each turn of the loop starts at the first byte of a line and consumes that line. Only a line
// starting with "//" breaks out to the final checks; running out of bytes anywhere else returns a
// refusal.
ReferenceAlignment readReferenceStockholm(std::string_view file) {
    ReferenceAlignment result;
    // Interleaved files: once a known name follows a blank line, every line adds its residues to
    // the sequence of its name, each name once per block; lengths are checked at the end.
    bool blankAfterSequences = false;
    bool interleaved = false;
    bool blockHasLines = false;
    std::vector<std::string> seenInBlock;
    auto endBlock = [&]() {
        // Without this guard, blank lines before the first sequence or repeated ones would count
        // as block ends.
        if (!blockHasLines) return;
        blockHasLines = false;
        if (!result.names.empty()) blankAfterSequences = true;
        seenInBlock.clear();
    };
    size_t at = 0;
    const size_t size = file.size();
    auto byte = [&](size_t i) { return static_cast<unsigned char>(file[i]); };
    for (;;) {
        if (at >= size) return result; // no end marker
        std::string name;
        if (byte(at) == '#') {
            const size_t lineFeed = file.find('\n', at);
            if (lineFeed == std::string_view::npos) return result;
            at = lineFeed + 1;
            continue;
        }
        if (byte(at) == '/') {
            if (at + 1 >= size) return result;
            if (byte(at + 1) == '/') break;
            // A single slash begins an ordinary name. It is stored here and the position moves on,
            // so the name loop below picks up the rest; the size test above keeps that position in
            // range.
            name = "/";
            ++at;
        } else if (byte(at) == '\n') {
            endBlock();
            ++at;
            continue;
        }
        // A sequence line from `at`: the name ends at a space, a tab or a line feed.
        if (byte(at) != ' ') {
            for (;;) {
                if (byte(at) == '\t' || byte(at) == '\n') break;
                // Carriage returns are dropped from names, so an empty line ending in CR LF yields
                // an empty name and no residues and is treated as blank further down.
                if (byte(at) != '\r' && !appendNameByte(name, file[at])) return result;
                if (++at >= size) return result;
                if (byte(at) == ' ') break;
            }
        }
        while (byte(at) == ' ' || byte(at) == '\t')
            if (++at >= size) return result;
        std::string residues;
        while (byte(at) != '\n') {
            // Blanks and other non-residue bytes inside the sequence are skipped, so residues may
            // be written in spaced groups.
            if (isResidue(byte(at))) residues.push_back(file[at]);
            if (++at >= size) return result;
        }
        ++at;
        if (name.empty()) {
            if (residues.empty()) { // a blank-only line
                endBlock();
                continue;
            }
            return result; // a line that begins with a blank
        }
        blockHasLines = true;
        // The index of the name among those stored, or names.size() when it is new.
        size_t known = 0;
        while (known < result.names.size() && result.names[known] != name)
            ++known;
        // Lines a, b, blank, a switch to interleaved at the second a. Without the blank line the
        // repeated name is stored as one more sequence, and acceptable refuses it later.
        if (!interleaved && blankAfterSequences && known < result.names.size()) interleaved = true;
        if (interleaved) {
            // A name the first block lacks, or one given twice in a block.
            if (known == result.names.size()) return result;
            for (const std::string& seen : seenInBlock)
                if (seen == name) return result;
            seenInBlock.push_back(name);
            // Lengths may differ here in the middle of a block, so store and its length check are
            // bypassed.
            result.residues[known] += residues;
            continue;
        }
        result.names.push_back(name);
        if (!store(result, std::move(residues))) return result;
    }
    // Catches a name left out of a later block: if a and b have 4 residues each and only a gains 3
    // more, 7 against 4 refuses the file.
    for (const std::string& residues : result.residues)
        if (residues.size() != result.residues.front().size()) return result;
    result.accepted = acceptable(result);
    return result;
}

ReferenceAlignment readReferenceFasta(std::string_view file) {
    ReferenceAlignment result;
    std::string residues;
    bool recordOpen = false;
    // Closes the record being read; called at each header and once after the last line. With no
    // residues gathered it succeeds only if no header is waiting for some, so a header directly
    // followed by another refuses the file.
    auto finish = [&]() {
        if (residues.empty()) return !recordOpen;
        if (!store(result, std::move(residues))) return false;
        // A moved-from string has an unspecified value, so it is cleared before the next record
        // appends to it.
        residues.clear();
        recordOpen = false;
        return true;
    };
    size_t at = 0;
    while (at < file.size()) {
        size_t lineEnd = file.find('\n', at);
        // The last line may lack a line feed; the position then ends up past the file size and the
        // loop stops.
        if (lineEnd == std::string_view::npos) lineEnd = file.size();
        const std::string_view line = file.substr(at, lineEnd - at);
        at = lineEnd + 1;
        if (line.empty()) continue;
        if (line[0] == ';') continue;
        if (line[0] == '>') {
            if (!finish()) return result;
            std::string name;
            for (size_t i = 1; i < line.size(); ++i) {
                // Only a tab ends the name; spaces stay part of it, so ">seq 1\tx" is named "seq
                // 1".
                if (line[i] == '\t') break;
                if (line[i] != '\r' && !appendNameByte(name, line[i])) return result;
            }
            result.names.push_back(name);
            recordOpen = true;
            continue;
        }
        for (char c : line) {
            if (!isResidue(static_cast<unsigned char>(c))) continue;
            // Blank text before the first header is tolerated, but a residue there belongs to no
            // record.
            if (!recordOpen) return result;
            residues.push_back(c);
        }
    }
    // No header follows the last record, so it is stored here. An empty file passes this step and
    // is refused by acceptable for having fewer than two sequences.
    if (!finish()) return result;
    result.accepted = acceptable(result);
    return result;
}

void checkStore(dataloader& store, const ReferenceAlignment& expected, SequenceType requestedType) {
    const size_t count = expected.residues.size();
    if (store.getSequenceCount() != count || *store.getSequenceNames() != expected.names)
        invariantFailed("sequence count or names differ from the reference");
    // front() below needs at least one sequence.
    if (count == 0) return;
    const size_t length = expected.residues.front().size();
    const SequenceType type = decidedType(expected, requestedType);
    if (store.sequenceType != type) invariantFailed("sequence type differs from the reference");
    if (store.getSequenceLength() != length) invariantFailed("sequence length differs from the reference");

    if (!store.fastDistance) {
        if (store.getSequences().size() != count)
            invariantFailed("text form holds a wrong number of sequences");
        for (size_t j = 0; j < count; ++j) {
            const TextSequence& text = store.getSequences()[j];
            if (text.size() != length) invariantFailed("text sequence of a wrong length");
            for (size_t k = 0; k < length; ++k)
                if (text[k] != dataloader::normaliseResidue(expected.residues[j][k], type))
                    invariantFailed("text residue differs");
        }
    } else {
        const bool protein = type == PROTEIN;
        const uint32_t sitesPerBlock = protein ? 16 : 64;
        // The extra 6 or 8 blocks let estimators that read whole steps of that many blocks reach
        // every real site. For 100 DNA sites this is 1 + 6 = 7 blocks with 448 - 100 = 348 filler
        // sites, and one step of 6 blocks already covers 384.
        const uint32_t blocks = static_cast<uint32_t>(length / sitesPerBlock) + (protein ? 8 : 6);
        if (store.getBlockCount() != blocks ||
            store.getFillerLength() != static_cast<int32_t>(uint64_t{sitesPerBlock} * blocks - length))
            invariantFailed("block count or filler length is wrong");
        // Protein has no validity plane, since gaps stay visible as '-' bytes.
        if (store.getBitSequences().size() != count || store.getGapMasks().size() != (protein ? 0 : count))
            invariantFailed("bit form holds a wrong number of sequences");
        for (size_t j = 0; j < count; ++j) {
            // Filler is encoded as gaps along with the real sites, so whole blocks can be
            // compared, unused tail included.
            std::string sites = expected.residues[j];
            sites.append(static_cast<size_t>(store.getFillerLength()), '-');
            BlockSequence encoded(blocks);
            if (protein) {
                dataloader::encodeProtein(sites, encoded);
            } else {
                BlockSequence validity(blocks);
                dataloader::encodeDna(sites, encoded, validity);
                if (!sameBlocks(store.getGapMasks()[j], validity)) invariantFailed("validity plane differs");
            }
            if (!sameBlocks(store.getBitSequences()[j], encoded)) invariantFailed("encoded sequence differs");
        }
    }

    // One bootstrap sample: every column of it is some column of the loaded alignment.
    const std::vector<TextSequence> texts = store.getSequences();
    // Full copies rather than references, because resampling changes the store and the old columns
    // are needed for comparison.
    const std::vector<BlockSequence> bits = store.getBitSequences();
    const std::vector<BlockSequence> masks = store.getGapMasks();
    // A seed taken from the dimensions makes a rerun of the same input draw the same columns: 10
    // sites and 3 sequences give 313.
    store.setRandomSeed(length * 31 + count);
    if (store.fastDistance)
        store.resampleBitColumns();
    else
        store.resampleColumns();
    const std::vector<uint32_t>& draws = store.getLastColumnDraws();
    if (draws.size() != length) invariantFailed("a sample of the wrong length");
    // Must come before the comparison below, which uses the draws as indices.
    for (uint32_t from : draws)
        if (from >= length) invariantFailed("a column drawn beyond the alignment");
    const unsigned bitsPerSite = type == PROTEIN ? 8 : 2;
    // The bit form is compared over its filler too, to show that resampling left it untouched.
    const size_t totalSites =
        store.fastDistance ? length + static_cast<size_t>(store.getFillerLength()) : length;
    for (size_t j = 0; j < count; ++j) {
        for (size_t k = 0; k < totalSites; ++k) {
            const size_t from = k < length ? draws[k] : k; // filler sites stay
            if (!store.fastDistance) {
                if (store.getSequences()[j][k] != texts[j][from]) invariantFailed("text sample differs");
                continue;
            }
            if (siteOf(store.getBitSequences()[j], k, bitsPerSite) != siteOf(bits[j], from, bitsPerSite))
                invariantFailed("bit sample differs");
            // The validity plane also uses 2 bits per site and must follow the same draws as the
            // nucleotides.
            if (type != PROTEIN && siteOf(store.getGapMasks()[j], k, 2) != siteOf(masks[j], from, 2))
                invariantFailed("validity sample differs");
        }
    }
}

// blockBytes must not be zero. With at = 10 and blockBytes = 16 the filler is 16 - 12 = 4, so 6
// bytes go in front and the byte lands on 16. With at = 14 the remainder is 0 and the filler a
// full 16, which puts it on 32.
std::string shiftBehindComment(std::string_view file, char marker, size_t at, size_t blockBytes) {
    // The comment takes 2 bytes besides its filler: the marker and the line feed.
    const size_t filler = blockBytes - (at + 2) % blockBytes;
    std::string shifted(1, marker);
    shifted.append(filler, 'x');
    shifted.push_back('\n');
    shifted.append(file);
    return shifted;
}
