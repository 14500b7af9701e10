/*
 * Builds alignments from a seed and passes them on as a filled store or a Stockholm file. Each
 * sequence starts as a copy of the ancestor or of an earlier sequence and is then changed site by
 * site. One generator feeds all draws in a fixed order, so adding, dropping or moving a draw
 * changes the data that follow it for the same seed.
 */
#include "tests/support/AlignmentGenerators.hpp"

#include <fstream>
#include <random>

namespace {
// Uniform in [0, 1) from the top 53 bits.
double unitDraw(std::mt19937_64& generator) {
    return static_cast<double>(generator() >> 11) * 0x1.0p-53;
}

char pick(std::mt19937_64& generator, const std::string& from) {
    return from[generator() % from.size()];
}
} // namespace

GeneratedAlignment generateAlignment(const AlignmentRecipe& recipe) {
    std::mt19937_64 generator(recipe.seed);
    GeneratedAlignment result;
    std::string ancestor(static_cast<size_t>(recipe.length), 'A');
    for (char& c : ancestor)
        c = pick(generator, recipe.letters);
    for (int32_t s = 0; s < recipe.count; ++s) {
        std::string sequence =
            recipe.treeLike && s > 0 ? result.sequences[generator() % result.sequences.size()] : ancestor;
        for (char& c : sequence) {
            // The new letter may equal the old one: with ACGT and divergence 0.2, about 0.15 of
            // the sites really change. The second draw is made only when extra is set, so setting
            // it shifts the later draws even at a rate of 0.
            if (unitDraw(generator) < recipe.divergence) c = pick(generator, recipe.letters);
            if (!recipe.extra.empty() && unitDraw(generator) < recipe.extraRate)
                c = pick(generator, recipe.extra);
        }
        std::string name = "s";
        name += std::to_string(s);
        result.names.push_back(std::move(name));
        result.sequences.push_back(std::move(sequence));
    }
    return result;
}

std::unique_ptr<dataloader> makeAlignmentStore(const GeneratedAlignment& alignment, SequenceType type,
                                               bool fastDistance) {
    auto store = std::make_unique<dataloader>();
    store->sequenceType = type;
    store->fastDistance = fastDistance;
    for (size_t s = 0; s < alignment.sequences.size(); ++s)
        store->addSequence(alignment.names[s], alignment.sequences[s]);
    store->decideSequenceType();
    return store;
}

void writeStockholmFile(const std::string& path, const GeneratedAlignment& alignment) {
    std::ofstream out(path, std::ios::binary);
    out << "# STOCKHOLM 1.0\n";
    for (size_t s = 0; s < alignment.sequences.size(); ++s)
        out << alignment.names[s] << ' ' << alignment.sequences[s] << '\n';
    out << "//\n";
}
