#include "python/CoreCalls.hpp"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <mutex>
#include <sstream>
#include <streambuf>

#include "app/ResourceProbe.hpp"
#include "app/RunFlow.hpp"
#include "app/RunSettings.hpp"
#include "app/TreeBuilder.hpp"
#include "core/Failure.hpp"
#include "core/ProgressMeter.hpp"
#include "distance/DiskMatrixStore.hpp"
#include "distance/DistanceMatrixBuilder.hpp"
#include "input/InputFormatDetection.hpp"
#include "input/dataloader.hpp"
#include "nj/DiskMatrixLoader.hpp"
#include "nj/DiskSortedJoiner.hpp"

namespace pycore {
namespace {

// The core still reads process-wide run settings and writes to the process streams, so one
// computation runs at a time.
std::mutex coreMutex;

// Collects what the core writes to a standard stream: messages become the error text or Python
// warnings, the progress display is dropped (or passed on when asked for), and every flush is a
// point where an interrupt can stop the work.
class StreamCapture : public std::streambuf {
  public:
    StreamCapture(std::ostream& stream, bool forward, const InterruptCheck* interrupted)
        : stream(stream), forwardTo(forward ? stream.rdbuf() : nullptr), interrupted(interrupted) {
        saved.copyfmt(stream);
        stream.copyfmt(std::ios(nullptr)); // every call starts with a fresh stream's number format
        previous = stream.rdbuf(this);
        stream.clear();
        // A throw from sync (an interrupt) must leave the stream's operator<< instead of being swallowed.
        stream.exceptions(std::ios::badbit);
    }
    ~StreamCapture() override {
        stream.rdbuf(previous);
        stream.copyfmt(saved);
        stream.clear();
    }
    StreamCapture(const StreamCapture&) = delete;
    StreamCapture& operator=(const StreamCapture&) = delete;

    /// Everything written except the progress display.
    std::string text() const { return collected; }

  protected:
    int_type overflow(int_type c) override {
        if (c != traits_type::eof()) {
            const char ch = traits_type::to_char_type(c);
            collected.push_back(ch);
            if (forwardTo) forwardTo->sputc(ch);
        }
        return traits_type::not_eof(c);
    }
    std::streamsize xsputn(const char* s, std::streamsize count) override {
        collected.append(s, static_cast<size_t>(count));
        if (forwardTo) forwardTo->sputn(s, count);
        return count;
    }
    int sync() override {
        dropProgress();
        if (forwardTo) forwardTo->pubsync();
        if (interrupted && *interrupted) (*interrupted)();
        return 0;
    }

  private:
    // The display writes "12.34% \r" and flushes, so a display step is always the tail at a flush.
    void dropProgress() {
        static constexpr std::string_view tail = "% \r";
        if (collected.size() < tail.size() ||
            collected.compare(collected.size() - tail.size(), tail.size(), tail) != 0)
            return;
        size_t start = collected.size() - tail.size();
        while (start > 0 && (std::isdigit(static_cast<unsigned char>(collected[start - 1])) ||
                             collected[start - 1] == '.'))
            --start;
        collected.resize(start);
    }

    std::ostream& stream;
    std::streambuf* forwardTo;
    const InterruptCheck* interrupted;
    std::streambuf* previous = nullptr;
    std::ios saved{nullptr};
    std::string collected;
};

std::string withoutLineEnd(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
        text.pop_back();
    return text;
}

// One core call: the lock, the settings it runs under, and the captured streams; the settings
// of the process are restored afterwards.
class CoreCall {
  public:
    CoreCall(const TreeOptions& options, const InterruptCheck& interrupted, std::string& warnings)
        : lock(coreMutex), savedSettings(settings), errors(std::cerr, options.progress, &interrupted),
          output(std::cout, false, nullptr), warnings(warnings) {
        settings = RunSettings{};
        settings.memorySize = -1;
        settings.coresRequested = options.threads;
        settings.noNegativeLength = options.noNegativeLength;
        settings.fastDistance = true;
        settings.bootstrapSamples = -1;
        probeCores();
    }
    ~CoreCall() { settings = savedSettings; }
    CoreCall(const CoreCall&) = delete;
    CoreCall& operator=(const CoreCall&) = delete;

    /// Runs work; a Failure of the core becomes a CoreError with its message.
    template <class Work> auto run(Work&& work) {
        try {
            auto result = work();
            warnings = withoutLineEnd(errors.text());
            return result;
        } catch (const Failure& failure) {
            throw CoreError(withoutLineEnd(failure.message()), failure.status());
        }
    }

  private:
    std::lock_guard<std::mutex> lock;
    RunSettings savedSettings;
    StreamCapture errors;
    StreamCapture output;
    std::string& warnings;
};

// The -k percentage for the memory-efficient variant: the share given, as a whole percent, or as
// many columns as the budget holds.
int64_t memoryPercent(const TreeOptions& options, int32_t n, double budget) {
    if (options.memoryShare >= 0) return static_cast<int64_t>(std::floor(options.memoryShare * 100 + 1e-9));
    return std::clamp<int64_t>(static_cast<int64_t>(100.0 * partialColumnsFor(n, budget) / n), 0, 100);
}

Variant chosenVariant(const TreeOptions& options, int32_t n, double budget) {
    switch (options.variant) {
    case TreeVariant::Sorted:
        return Variant::Sorted;
    case TreeVariant::Memory:
        return Variant::MemoryEfficient;
    case TreeVariant::Disk:
        return Variant::Disk;
    case TreeVariant::Naive:
        return Variant::Naive;
    case TreeVariant::Auto:
        break;
    }
    if (options.memoryShare >= 0) return Variant::MemoryEfficient;
    if (!options.cacheDirectory.empty()) return Variant::Disk;
    return chooseVariant(n, budget);
}

std::string newickLine(const JoinTree& tree) {
    std::ostringstream out;
    tree.writeNewick(out);
    return withoutLineEnd(out.str());
}

std::unique_ptr<JoinTree> joinInMemory(std::vector<MatrixRow> rows, std::shared_ptr<NameList> names,
                                       const TreeOptions& options, ProgressMeter& progress) {
    const auto n = static_cast<int32_t>(rows.size());
    settings.taxonCount = n;
    settings.matrixInput = true;
    float largest = 0.0f;
    for (const MatrixRow& row : rows)
        for (int32_t j = 0; j < n; ++j)
            largest = std::max(largest, std::fabs(row[j]));
    requireDistancesFitSingleSums(largest, n);

    const double budget = probeMemoryBudget();
    ::TreeOptions core;
    core.variant = chosenVariant(options, n, budget);
    core.join = joinOptions(settings);
    core.cacheDirectory = DiskMatrixStore::chooseDirectory(options.cacheDirectory);
    if (core.variant == Variant::MemoryEfficient) {
        // Forced, the variant keeps what -k would keep; chosen by the budget, what fits.
        const bool forced = options.variant == TreeVariant::Memory || options.memoryShare >= 0;
        core.sortedColumns =
            std::max(forced ? static_cast<int32_t>((memoryPercent(options, n, budget) / 100.0) * n)
                            : partialColumnsFor(n, budget),
                     1);
    } else if (core.variant == Variant::Disk) {
        core.sortedColumns = diskColumnsFor(n, budget);
    }
    return joinMatrix(std::make_unique<PhylipMatrixReader>(false, names, std::move(rows)), core, progress);
}

class SequenceListLoader : public dataloader {
  public:
    void addAll(const std::vector<std::pair<std::string, std::string>>& sequences) {
        for (const auto& [name, residues] : sequences)
            addSequence(name, residues);
        finishLoad();
    }
};

// Reads or stores the alignment under the current settings.
std::unique_ptr<dataloader> alignmentOf(const AlignmentSource& source, const AlignmentOptions& options) {
    settings.evolutionModel = options.model;
    settings.alignmentType = options.sequenceType;
    settings.fastDistance = options.fast;
    std::unique_ptr<dataloader> loader;
    if (source.fromFile) {
        settings.inputFile = source.fileName;
        settings.inputFormat = detectInputFormat(source.fileName);
        if (settings.inputFormat == "pd") return nullptr;
        loader = readAlignment(standardErrorReporter());
    } else {
        auto list = std::make_unique<SequenceListLoader>();
        list->fastDistance = options.fast;
        list->sequenceType = options.sequenceType == "d"   ? DNA
                             : options.sequenceType == "p" ? PROTEIN
                                                           : UNKNOWN;
        list->addAll(source.sequences);
        loader = std::move(list);
    }
    if (loader->getSequenceLength() == 0) failLine("ERROR: The sequences of the alignment hold no residues.");
    settings.matrixInput = false;
    settings.taxonCount = static_cast<int32_t>(loader->getSequenceCount());
    return loader;
}

// The run settings that make the command line's buildTree pick what the options ask for.
void forceVariant(const TreeOptions& options, int32_t n) {
    settings.forceSorted = options.variant == TreeVariant::Sorted;
    settings.forceNaive = options.variant == TreeVariant::Naive;
    settings.cacheDirectory = options.cacheDirectory;
    if (options.variant == TreeVariant::Disk && settings.cacheDirectory.empty())
        settings.cacheDirectory = DiskMatrixStore::chooseDirectory("");
    if (options.variant == TreeVariant::Memory || options.memoryShare >= 0)
        settings.memEfficientPercent = std::to_string(memoryPercent(options, n, probeMemoryBudget()));
}

} // namespace

std::string treeFromMatrix(std::vector<MatrixRow> rows, std::shared_ptr<NameList> names,
                           const TreeOptions& options, const InterruptCheck& interrupted,
                           std::string& warnings) {
    CoreCall call(options, interrupted, warnings);
    return call.run([&] {
        ProgressMeter progress;
        return newickLine(*joinInMemory(std::move(rows), std::move(names), options, progress));
    });
}

std::pair<NameList, std::vector<MatrixRow>>
distancesOf(const AlignmentSource& source, const AlignmentOptions& alignmentOptions,
            const TreeOptions& options, const InterruptCheck& interrupted, std::string& warnings) {
    CoreCall call(options, interrupted, warnings);
    return call.run([&] {
        std::unique_ptr<dataloader> loader = alignmentOf(source, alignmentOptions);
        if (!loader) failLine("ERROR: Both input and output format is a distance matrix.");
        std::unique_ptr<DistanceMatrixResult> result =
            buildDistanceMatrix(*loader, distanceOptions(settings), false);
        return std::make_pair(*result->names, std::move(result->rows));
    });
}

std::string treeFromAlignment(const AlignmentSource& source, const AlignmentOptions& alignmentOptions,
                              const TreeOptions& options, int32_t bootstrapSamples, int64_t seed,
                              const InterruptCheck& interrupted, std::string& warnings) {
    CoreCall call(options, interrupted, warnings);
    return call.run([&] {
        std::unique_ptr<dataloader> loader = alignmentOf(source, alignmentOptions);
        if (!loader) {
            if (bootstrapSamples > 0)
                failLine("ERROR: Cannot perform bootstrapping with a distance matrix input.");
            settings.matrixInput = true;
            settings.taxonCount = readMatrixSize(settings.inputFile);
            if (settings.taxonCount <= 0)
                failLine("ERROR: The first line of the distance matrix must hold the number of taxa.");
        }
        if (settings.taxonCount < 2) failLine("ERROR: At least 2 taxa are needed to build a tree.");
        forceVariant(options, settings.taxonCount);
        ProgressMeter progress;
        if (bootstrapSamples > 0) {
            settings.bootstrapSamples = bootstrapSamples;
            settings.seedGiven = seed >= 0;
            settings.bootstrapSeed = static_cast<uint64_t>(seed);
            progress.openInterval(1.0 / (bootstrapSamples + 1.0));
        }
        std::unique_ptr<JoinTree> tree = buildTree(loader.get(), progress);
        if (bootstrapSamples > 0) runBootstrap(*tree, *loader, progress);
        return newickLine(*tree);
    });
}

} // namespace pycore
