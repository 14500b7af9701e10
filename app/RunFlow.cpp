/*
 * Turns the command line into a written tree or distance matrix. Options go into the global
 * settings first; then the input is located, the output prepared, the cores counted and the format
 * settled, because each later stage reads what the earlier ones stored there. An alignment is
 * loaded in full, whereas a distance matrix has just its size read before the tree builder takes
 * over. Failures are thrown instead of returned, so the entry point is the one place that turns
 * them into a message and an exit status.
 */
#include "app/RunFlow.hpp"

#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <iostream>
#include <new>
#include <string>
#include <vector>

#include "api/Quorvex.hpp"
#include "app/Bootstrap.hpp"
#include "app/Help.hpp"
#include "app/Messages.hpp"
#include "app/OutputFile.hpp"
#include "app/ResourceProbe.hpp"
#include "app/RunSettings.hpp"
#include "app/TreeBuilder.hpp"
#include "app/getopt/OptionParser.hpp"
#include "input/InputFormatDetection.hpp"
#include "input/InputSource.hpp"

namespace {

void writeFailure(const Failure& failure) {
    // A message meant for standard output goes there only when it is a terminal, never into a
    // file or pipe that expects the tree.
    if (failure.stream() == FailureStream::StandardOutput && isatty(STDOUT_FILENO)) {
        std::cout.write(failure.message().data(), static_cast<std::streamsize>(failure.message().size()));
        std::cout.flush();
    } else {
        writeText(failure.message());
    }
}

// A value option appears at most once and has a value; an integer value converts wholly and
// fits, so that a typing slip is refused instead of silently changing the run.
template <typename T>
void readValueOption(GetOpt::OptionParser& parser, char letter, const std::string& longName, T& target,
                     T absent) {
    // Messages name the option as the user typed it: the short form if the command line holds it,
    // otherwise the long one.
    const std::string name = parser.findShort(letter) ? std::string("-") + letter : "--" + longName;
    if (parser.occurrences(letter, longName) > 1)
        failLine("ERROR: Option " + name + " is given more than once.");
    parser.read(GetOpt::_DefValOption<T>(letter, longName, target, std::move(absent)));
    if (parser.lastResult() == GetOpt::ArgumentNotFound)
        failLine("ERROR: Option " + name + " needs a value.");
    if (parser.lastResult() == GetOpt::InvalidFormat)
        failLine("ERROR: Invalid value \"" + parser.argumentAfter(letter, longName) + "\" for option " +
                 name + ".");
}

void readRunSettings(GetOpt::OptionParser& parser) {
    using GetOpt::OptionPresent;
    bool noFastDistance = false;
    const std::string none;
    parser.read(OptionPresent('v', "verbose", settings.verbose));
    readValueOption(parser, 'i', "input-format", settings.inputFormat, none);
    readValueOption(parser, 'o', "output-format", settings.outputFormat, none);
    readValueOption(parser, 'a', "evolution-model", settings.evolutionModel, none);
    // Absent becomes -1, which makes probeMemoryBudget ask the system; an explicit 0 is a real
    // value and ends in its failure.
    readValueOption(parser, 'm', "memory-size", settings.memorySize, -1);
    parser.read(OptionPresent('r', "quorvex", settings.forceSorted));
    readValueOption(parser, 'k', "quorvex-mem", settings.memEfficientPercent, none);
    readValueOption(parser, 'd', "quorvex-disk", settings.cacheDirectory, none);
    parser.read(OptionPresent('s', "simplenj", settings.forceNaive));
    parser.read(OptionPresent('f', "no-quorvexdist", noFastDistance));
    readValueOption(parser, 'c', "cores", settings.coresRequested, -1);
    // Absent becomes -1 and the later tests ask for >= 0, so -b 0 still counts as a bootstrap
    // request and is refused with matrix input.
    readValueOption(parser, 'b', "bootstrap", settings.bootstrapSamples, -1);
    readValueOption(parser, 't', "alignment-type", settings.alignmentType, none);
    parser.read(OptionPresent('g', "gpu", settings.gpuRequested));
    parser.read(OptionPresent('n', "no-negative-length", settings.noNegativeLength));
    readValueOption(parser, 'x', "outfile", settings.outputFile, none);
    // The switch turns the fast method off, so the setting is its inverse: without -f it becomes
    // true, although the struct starts with false.
    settings.fastDistance = !noFastDistance;
}

// --seed N: a decimal number of 0 to 2^64 - 1, nothing else.
void readSeed(GetOpt::OptionParser& parser) {
    // Presence is kept apart from the value, so that --seed 0 counts as given and runBootstrap
    // does not replace it with a drawn seed.
    parser.read(GetOpt::OptionPresent('\0', "seed", settings.seedGiven));
    std::string text;
    readValueOption(parser, '\0', "seed", text, std::string());
    if (!settings.seedGiven) return;
    uint64_t seed = 0;
    // An empty text would skip the loop and pass as seed 0, so it starts out invalid.
    bool valid = !text.empty();
    for (char c : text) {
        const auto digit = static_cast<uint64_t>(c - '0');
        // The limit is tested before multiplying, because unsigned arithmetic would wrap silently.
        // After 1844674407370955161 a final 5 is accepted, as (2^64 - 1 - 5) / 10 is that same
        // number; a final 6 lowers the limit by one and is refused.
        if (c < '0' || c > '9' || seed > (UINT64_MAX - digit) / 10) {
            valid = false;
            break;
        }
        seed = seed * 10 + digit;
    }
    if (!valid) failLine("ERROR: Invalid value \"" + text + "\" for option --seed.");
    settings.bootstrapSeed = seed;
}

void decideInputFormat() {
    // A format given with -i is taken as it stands. Later only "pd" leads to the matrix path;
    // every other value is handed to the alignment loader.
    if (!settings.inputFormat.empty()) return;
    settings.inputFormat = detectInputFormat(settings.inputFile);
    if (settings.inputFormat == "sth")
        verboseLine("Input format determined as stockholm");
    else if (settings.inputFormat == "fa")
        verboseLine("Input format determined as FASTA");
    else
        verboseLine(std::string("Input format determined as phylip ") +
                    (settings.inputFormat == "pa" ? "alignment" : "distance matrix"));
}

} // namespace

std::unique_ptr<dataloader> readAlignment(const Reporter& reporter) {
    verboseText("Reading data...\n");
    return loadAlignment(settings.inputFile, settings.inputFormat, distanceOptions(settings), reporter);
}

void runBootstrap(JoinTree& tree, dataloader& loader, ProgressMeter& progress) {
    // The seed is settled before any replicate is built and reported in verbose mode, so a drawn
    // one can be passed back through --seed.
    if (!settings.seedGiven) settings.bootstrapSeed = entropySeed();
    verboseLine("Bootstrap seed: " + std::to_string(settings.bootstrapSeed));
    const std::vector<int32_t> counts =
        supportCounter()(tree, loader, settings.bootstrapSeed, settings.bootstrapSamples, progress);
    tree.addSupport(counts, settings.bootstrapSamples);
    // The empty line goes to standard output itself, also when the tree goes to a file.
    std::cout << '\n';
}

namespace {
// The run itself. A failure unwinds through the output file, which then removes its temporary
// file and leaves the target as it was.
int runJob(int argc, char** argv) {
    GetOpt::OptionParser parser(argc, argv);
    if (argc == 1) printHelp();
    parser.read(GetOpt::OptionPresent('h', "help"));
    if (parser.lastResult() == GetOpt::OK) printHelp();
    readRunSettings(parser);
    readSeed(parser);
    // Other words (dna, DNA, nt) were once ignored, and the type guessed instead.
    if (!settings.alignmentType.empty() && settings.alignmentType != "d" && settings.alignmentType != "p")
        failLine("ERROR: Unknown alignment type \"" + settings.alignmentType +
                 "\" for option -t: use d (DNA) or p (protein).");

    // Before the positional count, so that the value of an unknown option does not pass for a
    // second input file.
    if (parser.optionTokensRemain()) failLine("ERROR: One or more options were not recognised!");
    std::vector<std::string> positional;
    parser.read(GetOpt::_GlobalOption<std::vector<std::string>>(positional));
    if (positional.empty()) failLine("ERROR: An input file must be specified!");
    if (positional.size() > 1) failLine("ERROR: Only one input file can be specified!");
    settings.inputFile = positional.front();
    if (settings.inputFile == "-") {
        // Read once into a temporary file: detection and the matrix readers read it again.
        const std::string directory = DiskMatrixStore::chooseDirectory(settings.cacheDirectory);
        if (!spoolStandardInput(directory))
            failLine("ERROR: Could not keep standard input in a temporary file in " + directory + ".");
    }

    // Opened before the input is parsed and computed on, so that an unusable target ends the run
    // early. Being a local of this function, it is destroyed on every failure thrown further down,
    // which discards a result that was not committed.
    OutputFile outputFile;
    if (!settings.outputFile.empty()) {
        const OutputFile::Opened opened = outputFile.open(settings.outputFile, settings.inputFile);
        if (opened == OutputFile::Opened::IsInput)
            failLine("ERROR: The output file \"" + settings.outputFile + "\" is the input file.");
        if (opened == OutputFile::Opened::CannotOpen)
            failText("Could not open the output file \"" + settings.outputFile + "\"\n");
    }
    std::ostream& out = settings.outputFile.empty() ? std::cout : outputFile.stream();

    verboseLine("Quorvex v. " + settings.versionString);
    verboseLine(std::to_string(sizeof(void*) * 8) + " bit system detected.");
    // Must come before the alignment is loaded or a tree is built: the option structs made for
    // those stages copy coresUsed, which is still 0 until this call.
    probeCores();
    decideInputFormat();

    const Reporter reporter(std::cerr, settings.verbose);
    ProgressMeter progress(reporter);
    std::unique_ptr<dataloader> loader;
    if (settings.inputFormat == "pd") {
        // Bootstrapping resamples alignment columns, and a distance matrix no longer has any.
        if (settings.bootstrapSamples >= 0)
            failLine("ERROR: Cannot perform bootstrapping with a distance matrix input.");
        settings.matrixInput = true;
        // Only the size is needed here. The loader stays null on this path, and buildTree passes
        // that null on to the launchers.
        settings.taxonCount = readMatrixSize(settings.inputFile);
        if (settings.taxonCount <= 0)
            failLine("ERROR: The first line of the distance matrix must hold the number of taxa.");
    } else {
        loader = readAlignment(reporter);
        // Lines holding a name and no residue give an alignment without columns: no distance exists.
        if (loader->getSequenceLength() == 0)
            failLine("ERROR: The sequences of the alignment hold no residues.");
        settings.matrixInput = false;
        settings.taxonCount = static_cast<int32_t>(loader->getSequenceCount());
    }

    if (settings.outputFormat == "m") {
        const double budget = probeMemoryBudget();
        // This refusal also guards the lines below, which dereference the loader that matrix input
        // leaves null.
        if (settings.matrixInput) failLine("ERROR: Both input and output format is a distance matrix.");
        const double n = settings.taxonCount;
        const double length = loader->getSequenceLength();
        // Four bytes for each of the n * n distances, plus half a byte per residue for DNA or a
        // whole one otherwise. For 10000 DNA sequences of 1000 columns that is 400000000 + 5000000
        // = 405000000 bytes. Doubles keep the product from overflowing a 32-bit integer.
        const double needed = 4.0 * n * n + (loader->sequenceType == DNA ? length * n * 0.5 : length * n);
        // Naming a cache directory with -d forces the disk matrix even when everything would fit
        // in memory.
        const bool diskMode = needed > budget || !settings.cacheDirectory.empty();
        if (diskMode) verboseLine("Using disk based matrix");
        buildDistanceMatrix(*loader, distanceOptions(settings), diskMode, reporter, &out);
    } else {
        if (settings.taxonCount < 2) failLine("ERROR: At least 2 taxa are needed to build a tree.");
        // The first tree is one of bootstrapSamples + 1 equal shares of the progress: with -b 100
        // it gets 1/101, and the replicates have the rest. The interval has to be open before
        // buildTree starts reporting.
        if (settings.bootstrapSamples >= 0) progress.openInterval(1.0 / (settings.bootstrapSamples + 1.0));
        std::unique_ptr<JoinTree> tree = buildTree(loader.get(), progress);
        // Support has to be added before the tree is written, since writeNewick prints the tree as
        // it stands.
        if (settings.bootstrapSamples >= 0) runBootstrap(*tree, *loader, progress);
        tree->writeNewick(out);
    }
    loader.reset();

    if (settings.verbose) writeLine("");
    // Flushing first brings out errors that buffering has hidden, such as a full disk, before the
    // stream is tested. If the stream has failed, the short circuit skips commit, so a regular
    // target keeps its old content.
    out.flush();
    if (!out || (!settings.outputFile.empty() && !outputFile.commit()))
        failLine("ERROR: Could not write the result to " + (settings.outputFile.empty()
                                                                ? std::string("standard output")
                                                                : "\"" + settings.outputFile + "\""));
    return 0;
}
} // namespace

int runProgram(int argc, char** argv) {
    // Has to precede any stream input or output, because the standard leaves the effect of a later
    // call to the implementation.
    std::ios::sync_with_stdio(false);
    // Past a file-size limit a write fails with EFBIG and takes the ordinary error path.
    signal(SIGXFSZ, SIG_IGN);
    // Declared outside the try block, so that both handlers can still use it after the locals of
    // runJob are gone.
    ErrorLineTracker errorLine;
    try {
        return runJob(argc, argv);
    } catch (const Failure& failure) {
        if (failure.stream() == FailureStream::StandardError) errorLine.startFreshLine();
        writeFailure(failure);
        // The failure carries its own exit status, so different failures can end the process
        // differently.
        return failure.status();
    } catch (const std::bad_alloc&) {
        errorLine.startFreshLine();
        writeLine("ERROR: Out of memory.");
        return 1;
    }
}
