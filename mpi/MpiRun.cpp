#include "mpi/MpiRun.hpp"

#include <mpi.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <iostream>
#include <memory>
#include <new>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include "app/Bootstrap.hpp"
#include "app/ResourceProbe.hpp"
#include "app/RunFlow.hpp"
#include "app/RunSettings.hpp"
#include "core/Failure.hpp"
#include "core/ProgressMeter.hpp"
#include "distance/DistanceMatrixBuilder.hpp"
#include "input/dataloader.hpp"
#include "tree/JoinTree.hpp"

namespace {

enum Command : int32_t { END = 0, SETUP = 1, DISTANCES = 2, BOOTSTRAP = 3 };
// One message per row a rank computes for rank 0 (empty when the rank failed before it), and one
// per failed rank with its message after each step.
constexpr int TAG_ROW = 1;
constexpr int TAG_FAILURE = 2;
// Rows are dealt to the ranks in chunks of this many, in turn, so that every rank gets rows of
// every length of the upper triangle.
constexpr int32_t ROW_CHUNK = 8;

int worldRank = 0;
int worldSize = 1;

// Open MPI's blocking calls poll without pause. A rank waiting for rank 0, which reads, builds
// the main tree and writes alone, would keep a core busy that rank 0's threads need, and rank 0
// waiting for rows would take one from its own threads; so every wait tests and sleeps instead.
template <typename Ready> void awaitReady(Ready&& ready) {
    for (unsigned pause = 16; !ready(); pause = std::min(pause * 2, 2000u))
        std::this_thread::sleep_for(std::chrono::microseconds(pause));
}

void await(MPI_Request& request) {
    awaitReady([&] {
        int done = 0;
        MPI_Test(&request, &done, MPI_STATUS_IGNORE);
        return done != 0;
    });
}

void awaitAll(std::vector<MPI_Request>& requests) {
    awaitReady([&] {
        int done = 0;
        MPI_Testall(static_cast<int>(requests.size()), requests.data(), &done, MPI_STATUSES_IGNORE);
        return done != 0;
    });
}

MPI_Status probe(int source, int tag) {
    MPI_Status status;
    awaitReady([&] {
        int arrived = 0;
        MPI_Iprobe(source, tag, MPI_COMM_WORLD, &arrived, &status);
        return arrived != 0;
    });
    return status;
}

void broadcast(void* data, int count, MPI_Datatype type) {
    MPI_Request request;
    MPI_Ibcast(data, count, type, 0, MPI_COMM_WORLD, &request);
    await(request);
}

void reduceAtZero(const void* values, void* result, int count, MPI_Datatype type, MPI_Op operation) {
    MPI_Request request;
    MPI_Ireduce(values, result, count, type, operation, 0, MPI_COMM_WORLD, &request);
    await(request);
}

void sendToZero(const void* data, int count, MPI_Datatype type, int tag) {
    MPI_Request request;
    MPI_Isend(data, count, type, 0, tag, MPI_COMM_WORLD, &request);
    await(request);
}

void broadcastValue(auto& value) {
    broadcast(&value, static_cast<int>(sizeof value), MPI_BYTE);
}

void broadcastBytes(std::string& bytes) {
    uint64_t size = bytes.size();
    broadcastValue(size);
    bytes.resize(static_cast<size_t>(size));
    constexpr uint64_t PIECE = uint64_t{1} << 30;
    for (uint64_t at = 0; at < size; at += PIECE)
        broadcast(bytes.data() + at, static_cast<int>(std::min(PIECE, size - at)), MPI_BYTE);
}

void broadcastCommand(Command command) {
    int32_t value = command;
    broadcastValue(value);
}

std::vector<int32_t> rowsOfRank(int32_t n, int rank) {
    std::vector<int32_t> rows;
    for (int32_t chunk = rank; static_cast<int64_t>(chunk) * ROW_CHUNK < n; chunk += worldSize)
        for (int32_t row = chunk * ROW_CHUNK; row < std::min(n, (chunk + 1) * ROW_CHUNK); ++row)
            rows.push_back(row);
    return rows;
}

// The message, status and stream a failure ends the run with, as the command line writes it.
struct Outcome {
    bool failed = false;
    std::string message;
    int32_t status = 0;
    int32_t stream = 0;
};

Outcome outcomeOf(std::exception_ptr failure) {
    Outcome outcome;
    if (!failure) return outcome;
    outcome.failed = true;
    outcome.status = 1;
    try {
        std::rethrow_exception(failure);
    } catch (const Failure& f) {
        outcome.message = f.message();
        outcome.status = f.status();
        outcome.stream = f.stream() == FailureStream::StandardOutput ? 1 : 0;
    } catch (const std::bad_alloc&) {
        outcome.message = "ERROR: Out of memory.\n";
    } catch (const std::exception& e) {
        outcome.message = std::string("ERROR: ") + e.what() + "\n";
    }
    return outcome;
}

// Every rank calls this at the end of a step with what the step threw on it. Rank 0 then
// throws the failure of the lowest failed rank (its own first); the others return.
void settle(std::exception_ptr failure) {
    const Outcome own = outcomeOf(failure);
    int32_t failed = own.failed ? 1 : 0;
    std::vector<int32_t> flags(static_cast<size_t>(worldSize), 0);
    MPI_Request gathered;
    MPI_Igather(&failed, 1, MPI_INT32_T, flags.data(), 1, MPI_INT32_T, 0, MPI_COMM_WORLD, &gathered);
    await(gathered);
    if (worldRank != 0) {
        if (own.failed) {
            std::string packed(sizeof(int32_t) * 2, '\0');
            std::memcpy(packed.data(), &own.status, sizeof(int32_t));
            std::memcpy(packed.data() + sizeof(int32_t), &own.stream, sizeof(int32_t));
            packed += own.message;
            sendToZero(packed.data(), static_cast<int>(packed.size()), MPI_BYTE, TAG_FAILURE);
        }
        return;
    }
    Outcome first = own;
    for (int rank = 1; rank < worldSize; ++rank) {
        if (!flags[static_cast<size_t>(rank)]) continue;
        MPI_Status status = probe(rank, TAG_FAILURE);
        int size = 0;
        MPI_Get_count(&status, MPI_BYTE, &size);
        std::string packed(static_cast<size_t>(size), '\0');
        MPI_Recv(packed.data(), size, MPI_BYTE, rank, TAG_FAILURE, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
        if (first.failed) continue;
        first.failed = true;
        std::memcpy(&first.status, packed.data(), sizeof(int32_t));
        std::memcpy(&first.stream, packed.data() + sizeof(int32_t), sizeof(int32_t));
        first.message = packed.substr(2 * sizeof(int32_t));
    }
    if (own.failed) std::rethrow_exception(failure);
    if (first.failed)
        throw Failure(first.message, first.status,
                      first.stream == 1 ? FailureStream::StandardOutput : FailureStream::StandardError);
}

// Values laid out one after another, texts with their length first, for the other ranks.
class Packer {
  public:
    template <typename T> void operator()(const T& value) {
        bytes.append(reinterpret_cast<const char*>(&value), sizeof value);
    }
    void operator()(const std::string& text) {
        (*this)(static_cast<uint64_t>(text.size()));
        bytes += text;
    }
    std::string bytes;
};

class Unpacker {
  public:
    explicit Unpacker(const std::string& bytes) : bytes(bytes) {}
    template <typename T> void operator()(T& value) {
        std::memcpy(&value, bytes.data() + at, sizeof value);
        at += sizeof value;
    }
    void operator()(std::string& text) {
        uint64_t size = 0;
        (*this)(size);
        text = bytes.substr(at, static_cast<size_t>(size));
        at += static_cast<size_t>(size);
    }
    int32_t number() {
        int32_t value = 0;
        (*this)(value);
        return value;
    }

  private:
    const std::string& bytes;
    size_t at = 0;
};

// The settings a serving rank needs to compute distances and build trees as rank 0 would.
template <typename Visit> void visitSharedSettings(Visit& visit) {
    visit(settings.evolutionModel);
    visit(settings.memEfficientPercent);
    visit(settings.cacheDirectory);
    visit(settings.memorySize);
    visit(settings.forceSorted);
    visit(settings.forceNaive);
    visit(settings.fastDistance);
    visit(settings.coresRequested);
    visit(settings.noNegativeLength);
    visit(settings.taxonCount);
}

// The topology of a tree, all that a comparison reads.
std::string packTree(const JoinTree& tree) {
    Packer pack;
    pack(tree.leafCount);
    pack(tree.internalCount);
    pack(tree.rootLeft);
    pack(tree.rootRight);
    for (int32_t k = 0; k < tree.internalCount; ++k) {
        pack(tree.leftChild[static_cast<size_t>(k)]);
        pack(tree.rightChild[static_cast<size_t>(k)]);
    }
    return pack.bytes;
}

std::unique_ptr<JoinTree> unpackTree(const std::string& bytes) {
    Unpacker unpack(bytes);
    const int32_t leaves = unpack.number();
    const int32_t internal = unpack.number();
    const int32_t left = unpack.number();
    const int32_t right = unpack.number();
    auto tree = std::make_unique<JoinTree>(leaves, nullptr);
    for (int32_t k = 0; k < internal; ++k) {
        const int32_t a = unpack.number();
        tree->recordJoin(a, unpack.number(), 0.0, 0.0);
    }
    tree->setRoot(left, right, 0.0f);
    return tree;
}

// ---- rank 0 ----

const dataloader* sharedAlignment = nullptr;

// Hands the settings and the alignment to the other ranks once, before their first step.
void share(const dataloader& alignment) {
    if (sharedAlignment == &alignment) return;
    Packer pack;
    visitSharedSettings(pack);
    std::string settingsBytes = std::move(pack.bytes);
    std::string alignmentBytes = alignment.toBytes();
    broadcastCommand(SETUP);
    broadcastBytes(settingsBytes);
    broadcastBytes(alignmentBytes);
    sharedAlignment = &alignment;
    settle(nullptr);
}

class MpiRowSharing : public RowSharing {
  public:
    // The first matrix a run computes is that of the alignment it loaded; later ones belong to
    // bootstrap samples, which each rank draws for itself.
    bool shares(const dataloader& alignment) const override {
        if (runAlignment == nullptr) runAlignment = &alignment;
        return &alignment == runAlignment;
    }

    std::vector<int32_t> start(const dataloader& alignment, bool diskMode) override {
        share(alignment);
        n = static_cast<int32_t>(alignment.getSequenceCount());
        wholeRows = diskMode;
        pending.assign(static_cast<size_t>(worldSize), {});
        nextOf.assign(static_cast<size_t>(worldSize), 0);
        left = 0;
        for (int rank = 1; rank < worldSize; ++rank) {
            pending[static_cast<size_t>(rank)] = rowsOfRank(n, rank);
            left += static_cast<int64_t>(pending[static_cast<size_t>(rank)].size());
        }
        scratch.resize(static_cast<size_t>(n));
        std::vector<int32_t> own = rowsOfRank(n, 0);
        // Nothing is sent before everything that could fail here is done.
        broadcastCommand(DISTANCES);
        int32_t disk = diskMode ? 1 : 0;
        broadcastValue(disk);
        return own;
    }

    int32_t receive(bool wait, const std::function<float*(int32_t row)>& into) override {
        while (left > 0) {
            MPI_Status status;
            if (!wait) {
                int arrived = 0;
                MPI_Iprobe(MPI_ANY_SOURCE, TAG_ROW, MPI_COMM_WORLD, &arrived, &status);
                if (!arrived) return -1;
            } else {
                status = probe(MPI_ANY_SOURCE, TAG_ROW);
            }
            const int source = status.MPI_SOURCE;
            const int32_t row = pending[static_cast<size_t>(source)][nextOf[static_cast<size_t>(source)]++];
            --left;
            int count = 0;
            MPI_Get_count(&status, MPI_FLOAT, &count);
            MPI_Recv(scratch.data(), count, MPI_FLOAT, source, TAG_ROW, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
            // An empty message stands for a row its rank could not compute; the step fails in finish.
            if (count == 0) continue;
            if (wholeRows)
                std::copy_n(scratch.data(), n, into(row));
            else
                std::copy_n(scratch.data() + 1, n - row - 1, into(row));
            return row;
        }
        return -2;
    }

    void finish(float& largest, uint64_t& withoutSites, std::exception_ptr failure) override {
        while (left > 0)
            receive(true, [this](int32_t) { return scratch.data(); });
        const float own = largest;
        const uint64_t ownWithoutSites = withoutSites;
        reduceAtZero(&own, &largest, 1, MPI_FLOAT, MPI_MAX);
        reduceAtZero(&ownWithoutSites, &withoutSites, 1, MPI_UINT64_T, MPI_SUM);
        settle(failure);
    }

  private:
    mutable const dataloader* runAlignment = nullptr;
    int32_t n = 0;
    bool wholeRows = false;
    std::vector<std::vector<int32_t>> pending;
    std::vector<size_t> nextOf;
    int64_t left = 0;
    std::vector<float> scratch;
};

MpiRowSharing rowSharing;

std::vector<int32_t> countSupportOnAllRanks(const JoinTree& tree, const dataloader& loader, uint64_t seed,
                                            int32_t total, ProgressMeter& progress) {
    share(loader);
    std::string bytes = packTree(tree);
    std::vector<int32_t> counts(static_cast<size_t>(tree.leafCount), 0);
    std::vector<int32_t> summed(counts.size(), 0);
    broadcastCommand(BOOTSTRAP);
    broadcastBytes(bytes);
    broadcastValue(seed);
    broadcastValue(total);
    std::exception_ptr failure;
    try {
        // This rank's replicates fill the display, so that it ends at 100 %.
        const int32_t mine = (total + worldSize - 1) / worldSize;
        const double step = mine > 0 ? (total / (total + 1.0)) / mine : 0.0;
        counts = countSupport(tree, loader, seed, total, 0, worldSize, progress, step);
    } catch (...) {
        failure = std::current_exception();
        std::fill(counts.begin(), counts.end(), 0);
    }
    reduceAtZero(counts.data(), summed.data(), static_cast<int>(counts.size()), MPI_INT32_T, MPI_SUM);
    settle(failure);
    return summed;
}

// ---- the other ranks ----

class NullBuffer : public std::streambuf {
  protected:
    int overflow(int c) override { return c == traits_type::eof() ? 0 : c; }
    std::streamsize xsputn(const char*, std::streamsize count) override { return count; }
};

// Sends standard output and standard error nowhere while it lives, and gives the streams their
// buffers back before the process ends, which flushes them.
class Silence {
  public:
    Silence() : out(std::cout.rdbuf(&discard)), err(std::cerr.rdbuf(&discard)) {}
    ~Silence() {
        std::cout.rdbuf(out);
        std::cerr.rdbuf(err);
    }
    Silence(const Silence&) = delete;
    Silence& operator=(const Silence&) = delete;

  private:
    NullBuffer discard;
    std::streambuf* out;
    std::streambuf* err;
};

int serve() {
    // Messages, warnings and the display belong to rank 0.
    Silence silence;
    std::unique_ptr<dataloader> alignment;
    for (;;) {
        int32_t command = END;
        broadcastValue(command);
        if (command == END) {
            int32_t status = 0;
            broadcastValue(status);
            return status;
        }
        std::exception_ptr failure;
        if (command == SETUP) {
            std::string settingsBytes, alignmentBytes;
            broadcastBytes(settingsBytes);
            broadcastBytes(alignmentBytes);
            try {
                Unpacker unpack(settingsBytes);
                visitSharedSettings(unpack);
                settings.verbose = false;
                probeCores();
                alignment = dataloader::fromBytes(alignmentBytes);
            } catch (...) {
                failure = std::current_exception();
            }
            settle(failure);
        } else if (command == DISTANCES) {
            int32_t disk = 0;
            broadcastValue(disk);
            const int32_t n = alignment ? static_cast<int32_t>(alignment->getSequenceCount()) : 0;
            const std::vector<int32_t> rows = rowsOfRank(n, worldRank);
            size_t sent = 0;
            float largest = 0.0f;
            uint64_t withoutSites = 0;
            try {
                if (!alignment) failLine("ERROR: No alignment was shared.");
                DistanceMatrixBuilder builder(
                    chooseEvolutionModel(settings.evolutionModel, standardErrorReporter()), *alignment,
                    nullptr);
                // Ring rows go one at a time, as their buffer is needed again; rows in memory all
                // at once, so that the transfer runs at the speed of the link.
                std::vector<MPI_Request> sending;
                builder.streamRows(
                    settings.coresUsed, rows, disk == 0, [&](int32_t row, const float* values) {
                        // From the diagonal on: even the last row's message is not empty.
                        const float* first = disk ? values : values + row;
                        const int count = disk ? n : n - row;
                        sending.emplace_back();
                        MPI_Isend(first, count, MPI_FLOAT, 0, TAG_ROW, MPI_COMM_WORLD, &sending.back());
                        ++sent;
                        if (disk || sent == rows.size()) {
                            awaitAll(sending);
                            sending.clear();
                        }
                    });
                largest = builder.getLargestDistance();
                withoutSites = builder.getPairsWithoutSites();
            } catch (...) {
                failure = std::current_exception();
            }
            for (; sent < rows.size(); ++sent)
                sendToZero(nullptr, 0, MPI_FLOAT, TAG_ROW);
            reduceAtZero(&largest, nullptr, 1, MPI_FLOAT, MPI_MAX);
            reduceAtZero(&withoutSites, nullptr, 1, MPI_UINT64_T, MPI_SUM);
            settle(failure);
        } else if (command == BOOTSTRAP) {
            std::string treeBytes;
            broadcastBytes(treeBytes);
            uint64_t seed = 0;
            int32_t total = 0;
            broadcastValue(seed);
            broadcastValue(total);
            std::vector<int32_t> counts;
            try {
                if (!alignment) failLine("ERROR: No alignment was shared.");
                const std::unique_ptr<JoinTree> tree = unpackTree(treeBytes);
                counts.assign(static_cast<size_t>(tree->leafCount), 0);
                ProgressMeter hidden(false);
                counts = countSupport(*tree, *alignment, seed, total, worldRank, worldSize, hidden);
            } catch (...) {
                failure = std::current_exception();
            }
            // The reduction needs this rank's slots even when it failed.
            int32_t leaves = 0;
            std::memcpy(&leaves, treeBytes.data(), sizeof leaves);
            counts.resize(static_cast<size_t>(leaves), 0);
            if (failure) std::fill(counts.begin(), counts.end(), 0);
            reduceAtZero(counts.data(), nullptr, static_cast<int>(counts.size()), MPI_INT32_T, MPI_SUM);
            settle(failure);
        }
    }
}

} // namespace

int runMpiProgram(int argc, char** argv) {
    MPI_Comm_rank(MPI_COMM_WORLD, &worldRank);
    MPI_Comm_size(MPI_COMM_WORLD, &worldSize);
    if (worldSize == 1) return runProgram(argc, argv);
    if (worldRank != 0) return serve();
    setRowSharing(&rowSharing);
    setSupportCounter(&countSupportOnAllRanks);
    int32_t status = runProgram(argc, argv);
    broadcastCommand(END);
    broadcastValue(status);
    return status;
}
