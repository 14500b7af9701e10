#include "python/CoreCalls.hpp"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <sstream>
#include <streambuf>

#include "api/Quorvex.hpp"
#include "api/Replicates.hpp"
#include "core/MachineLimits.hpp"
#include "input/InputFormatDetection.hpp"

namespace pycore {
namespace {

// The stream one call's reporter writes to: messages become the error text or Python warnings,
// the progress display is dropped (or passed on to standard error when asked for), and every
// flush, one per join, is a point where an interrupt can stop the work.
class CallStream : public std::streambuf {
  public:
    CallStream(bool forward, const StopFlag& stop)
        : forwardTo(forward ? std::cerr.rdbuf() : nullptr), stop(stop) {
        // A throw from sync (an interrupt) must leave the stream's operator<< instead of being swallowed.
        stream.exceptions(std::ios::badbit);
    }
    CallStream(const CallStream&) = delete;
    CallStream& operator=(const CallStream&) = delete;

    std::ostream& out() { return stream; }
    /// Everything written except the progress display.
    const std::string& text() const { return collected; }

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
        if (stop.load(std::memory_order_relaxed)) throw Interrupted{};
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

    std::streambuf* forwardTo;
    const StopFlag& stop;
    std::ostream stream{this};
    std::string collected;
};

std::string withoutLineEnd(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
        text.pop_back();
    return text;
}

// One core call: its reporter and progress display, writing to a stream of its own, so calls on
// different threads share nothing.
class CoreCall {
  public:
    CoreCall(const CallOptions& options, const StopFlag& stop, std::string& warnings)
        : stream(options.progress, stop), reporter(stream.out()), progress(reporter), warnings(warnings) {}
    CoreCall(const CoreCall&) = delete;
    CoreCall& operator=(const CoreCall&) = delete;

    /// Runs work; a Failure of the core becomes a CoreError with its message.
    template <class Work> auto run(Work&& work) {
        try {
            auto result = work();
            warnings = withoutLineEnd(stream.text());
            return result;
        } catch (const Failure& failure) {
            throw CoreError(withoutLineEnd(failure.message()), failure.status());
        }
    }

    CallStream stream;
    Reporter reporter;
    ProgressMeter progress;

  private:
    std::string& warnings;
};

int32_t threadsFor(const CallOptions& options) {
    const int32_t usable = usableProcessors();
    return options.threads > 0 ? std::min(options.threads, usable) : usable;
}

// The command line's budget: 0.8 of the memory the process may use.
double memoryBudget() {
    const double memory = static_cast<double>(usableMemoryBytes());
    if (memory <= 0) failLine("ERROR: The memory size is unknown; name a variant other than 'auto'.");
    return 0.8 * memory;
}

// The core's options for n taxa, the variant resolved as the command line resolves it.
::TreeOptions coreOptions(const CallOptions& options, int32_t n) {
    ::TreeOptions core;
    core.join.noNegativeLength = options.noNegativeLength;
    core.join.threads = threadsFor(options);
    core.cacheDirectory = options.cacheDirectory;
    const bool forcedMemory = options.variant == TreeVariant::Memory || options.memoryShare >= 0;
    switch (options.variant) {
    case TreeVariant::Sorted:
        core.variant = Variant::Sorted;
        return core;
    case TreeVariant::Naive:
        core.variant = Variant::Naive;
        return core;
    case TreeVariant::Memory:
        core.variant = Variant::MemoryEfficient;
        break;
    case TreeVariant::Disk:
        core.variant = Variant::Disk;
        break;
    case TreeVariant::Auto:
        core.variant = forcedMemory                      ? Variant::MemoryEfficient
                       : !options.cacheDirectory.empty() ? Variant::Disk
                                                         : automaticVariant(n, memoryBudget());
        if (core.variant == Variant::Sorted) return core;
        break;
    }
    const double budget = memoryBudget();
    if (core.variant == Variant::Disk) {
        core.sortedColumns = diskColumnsFor(n, budget);
    } else if (forcedMemory) {
        // A whole percent, as -k takes it; without a share, as many as the budget holds.
        const int64_t percent =
            options.memoryShare >= 0
                ? static_cast<int64_t>(std::floor(options.memoryShare * 100 + 1e-9))
                : std::clamp<int64_t>(static_cast<int64_t>(100.0 * partialColumnsFor(n, budget) / n), 0, 100);
        core.sortedColumns = std::max(static_cast<int32_t>((percent / 100.0) * n), 1);
    } else {
        core.sortedColumns = std::max(partialColumnsFor(n, budget), 1);
    }
    return core;
}

DistanceOptions distanceOptions(const AlignmentOptions& alignment, const CallOptions& options,
                                const StopFlag& stop) {
    DistanceOptions distances;
    distances.evolutionModel = alignment.model;
    distances.fastDistance = alignment.fast;
    distances.sequenceType = alignment.sequenceType == "d"   ? DNA
                             : alignment.sequenceType == "p" ? PROTEIN
                                                             : UNKNOWN;
    distances.threads = threadsFor(options);
    distances.cacheDirectory = options.cacheDirectory;
    distances.stopRequest = &stop;
    return distances;
}

std::string newickLine(const JoinTree& tree) {
    std::ostringstream out;
    writeNewick(tree, out);
    return withoutLineEnd(out.str());
}

// The alignment of a file or of the given pairs; null for a PHYLIP matrix file.
std::unique_ptr<dataloader> alignmentOf(const AlignmentSource& source, const DistanceOptions& options,
                                        const Reporter& reporter) {
    std::unique_ptr<dataloader> alignment;
    if (source.fromFile) {
        const std::string format = detectInputFormat(source.fileName);
        if (format == "pd") return nullptr;
        alignment = loadAlignment(source.fileName, format, options, reporter);
    } else {
        std::vector<std::string> names, sequences;
        for (const auto& [name, residues] : source.sequences) {
            names.push_back(name);
            sequences.push_back(residues);
        }
        alignment = alignmentFromSequences(names, sequences, options);
    }
    if (alignment->getSequenceLength() == 0)
        failLine("ERROR: The sequences of the alignment hold no residues.");
    return alignment;
}

// One tree of an alignment's current columns, its distances computed as the variant needs them.
std::unique_ptr<JoinTree> alignmentTree(const dataloader& alignment, const DistanceOptions& distances,
                                        const ::TreeOptions& options, CoreCall& call) {
    if (options.variant == Variant::Disk)
        return joinDiskMatrix(diskMatrixFromAlignment(alignment, distances, options, call.reporter), options,
                              call.progress);
    const bool lowerTriangle = options.variant == Variant::MemoryEfficient;
    return joinMatrix(matrixFromAlignment(alignment, distances, lowerTriangle, call.reporter), options,
                      call.progress);
}

} // namespace

std::string treeFromMatrix(const MatrixSource& matrix, std::shared_ptr<NameList> names,
                           const CallOptions& options, const StopFlag& stop, std::string& warnings) {
    CoreCall call(options, stop, warnings);
    return call.run([&] {
        const int32_t n = matrix.size();
        const ::TreeOptions core = coreOptions(options, n);
        if (core.variant == Variant::Disk) {
            // Straight into the cache files, a block of rows at a time: no n x n copy in memory.
            constexpr int32_t BLOCK_ROWS = 64;
            auto store = std::make_unique<DiskMatrixStore>(n, core.cacheDirectory);
            std::vector<float> block(static_cast<size_t>(BLOCK_ROWS) * static_cast<size_t>(n));
            std::vector<float*> out(BLOCK_ROWS);
            for (int32_t k = 0; k < BLOCK_ROWS; ++k)
                out[k] = block.data() + static_cast<size_t>(k) * static_cast<size_t>(n);
            float largest = 0.0f;
            for (int32_t first = 0; first < n; first += BLOCK_ROWS) {
                const int32_t count = std::min(BLOCK_ROWS, n - first);
                largest = std::max(largest, matrix.readRows(first, count, out.data(), false));
                for (int32_t k = 0; k < count; ++k)
                    store->writeRow(out[k], first + k, n);
            }
            requireDistancesFitSingleSums(largest, n);
            auto loader = std::make_unique<DiskMatrixLoader>(core.sortedColumns, core.cacheDirectory, n);
            loader->takeStore(*names, std::move(store));
            return newickLine(*joinDiskMatrix(std::move(loader), core, call.progress));
        }
        const bool lowerTriangle = core.variant == Variant::MemoryEfficient;
        // Refused memory raises MemoryError in Python.
        std::vector<MatrixRow> rows(static_cast<size_t>(n));
        std::vector<float*> out(static_cast<size_t>(n));
        for (int32_t i = 0; i < n; ++i) {
            rows[i] = std::make_unique_for_overwrite<float[]>(lowerTriangle ? i + 1 : n);
            out[i] = rows[i].get();
        }
        requireDistancesFitSingleSums(matrix.readRows(0, n, out.data(), lowerTriangle), n);
        auto held = std::make_unique<PhylipMatrixReader>(lowerTriangle, std::move(names), std::move(rows));
        return newickLine(*joinMatrix(std::move(held), core, call.progress));
    });
}

std::pair<NameList, std::vector<MatrixRow>> distancesOf(const AlignmentSource& source,
                                                        const AlignmentOptions& alignmentOptions,
                                                        const CallOptions& options, const StopFlag& stop,
                                                        std::string& warnings) {
    CoreCall call(options, stop, warnings);
    return call.run([&] {
        const DistanceOptions distances = distanceOptions(alignmentOptions, options, stop);
        std::unique_ptr<dataloader> alignment = alignmentOf(source, distances, call.reporter);
        if (!alignment) failLine("ERROR: Both input and output format is a distance matrix.");
        std::unique_ptr<DistanceMatrixResult> result =
            buildDistanceMatrix(*alignment, distances, false, call.reporter);
        return std::make_pair(*result->names, std::move(result->rows));
    });
}

std::string treeFromAlignment(const AlignmentSource& source, const AlignmentOptions& alignmentOptions,
                              const CallOptions& options, int32_t bootstrapSamples, int64_t seed,
                              const StopFlag& stop, std::string& warnings) {
    CoreCall call(options, stop, warnings);
    return call.run([&] {
        const DistanceOptions distances = distanceOptions(alignmentOptions, options, stop);
        std::unique_ptr<dataloader> alignment = alignmentOf(source, distances, call.reporter);
        if (!alignment) {
            if (bootstrapSamples > 0)
                failLine("ERROR: Cannot perform bootstrapping with a distance matrix input.");
            const int32_t n = readMatrixSize(source.fileName);
            if (n <= 0)
                failLine("ERROR: The first line of the distance matrix must hold the number of taxa.");
            const ::TreeOptions core = coreOptions(options, n);
            if (core.variant == Variant::Disk)
                return newickLine(*joinDiskMatrix(readDiskMatrixFile(source.fileName, core, call.reporter),
                                                  core, call.progress));
            const bool lowerTriangle = core.variant == Variant::MemoryEfficient;
            return newickLine(*joinMatrix(readMatrixFile(source.fileName, n, lowerTriangle, call.reporter),
                                          core, call.progress));
        }
        const auto n = static_cast<int32_t>(alignment->getSequenceCount());
        const ::TreeOptions core = coreOptions(options, n);
        if (bootstrapSamples > 0) call.progress.openInterval(1.0 / (bootstrapSamples + 1.0));
        std::unique_ptr<JoinTree> tree = alignmentTree(*alignment, distances, core, call);
        if (bootstrapSamples > 0) {
            // Replicate r is drawn from (seed, r) alone, so this gives the command line's support.
            const uint64_t replicateSeed = seed >= 0 ? static_cast<uint64_t>(seed) : entropySeed();
            const double step = 1.0 / (bootstrapSamples + 1.0);
            const int32_t threads = core.join.threads;
            // With the memory unknown, one replicate after the other, as the budget cannot say more.
            const int32_t workers = usableMemoryBytes() > 0
                                        ? replicatesSideBySide(core.variant, threads, bootstrapSamples, n,
                                                               sampleBytes(*alignment), memoryBudget())
                                        : 1;
            std::vector<int32_t> counts(static_cast<size_t>(tree->leafCount), 0);
            if (workers <= 1) {
                std::unique_ptr<dataloader> sample = alignment->makeSampleStore();
                for (int32_t r = 0; r < bootstrapSamples; ++r) {
                    sample->drawSample(*alignment, replicateSeed, static_cast<uint64_t>(r));
                    call.progress.openInterval(step);
                    tree->countMatches(*alignmentTree(*sample, distances, core, call), counts);
                }
            } else {
                // As the command line does: the replicates side by side on a share of the threads
                // each, writing nothing; their messages are the first tree's.
                DistanceOptions replicateDistances = distances;
                replicateDistances.threads = std::max(1, threads / workers);
                ::TreeOptions replicateCore = core;
                replicateCore.join.threads = replicateDistances.threads;
                counts = countReplicatesSideBySide(
                    *tree, *alignment, replicateSeed, bootstrapSamples, 0, 1, workers,
                    [&](const dataloader& sample) {
                        // Its text goes nowhere, but its flushes, one per join, still stop it on an
                        // interrupt.
                        CallStream quiet(false, stop);
                        const Reporter silent(quiet.out());
                        ProgressMeter progress(silent);
                        return joinMatrix(matrixFromAlignment(sample, replicateDistances, false, silent),
                                          replicateCore, progress);
                    },
                    [&] {
                        call.progress.openInterval(step);
                        call.progress.reportProgress(1.0);
                        call.progress.closeInterval();
                    });
            }
            tree->addSupport(counts, bootstrapSamples);
        }
        return newickLine(*tree);
    });
}

} // namespace pycore
