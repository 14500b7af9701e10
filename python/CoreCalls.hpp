// What the Python module asks of the core, in plain C++ types: a tree from an in-memory matrix,
// a distance matrix from an alignment, a whole alignment run. Nothing here knows Python; the core
// is reached through its public header only, and calls on different threads share nothing.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "input/PhylipMatrixReader.hpp"

namespace pycore {

/// A failure of the core: its message text (without the final line end) and its exit status.
struct CoreError : std::runtime_error {
    CoreError(const std::string& message, int status) : std::runtime_error(message), status(status) {}
    int status;
};

enum class TreeVariant { Auto, Sorted, Memory, Disk, Naive };

struct CallOptions {
    TreeVariant variant = TreeVariant::Auto;
    /// Share (0 to 1) of the sorted columns the memory-efficient variant keeps; < 0: from the budget.
    double memoryShare = -1.0;
    std::string cacheDirectory;
    bool noNegativeLength = false;
    /// 0 = every processor.
    int32_t threads = 0;
    bool progress = false;
};

struct AlignmentOptions {
    /// "jc" or "kim".
    std::string model = "kim";
    /// "d", "p", or empty to decide from the first sequence.
    std::string sequenceType;
    bool fast = true;
};

/// An alignment: a file the command line could read, or (name, residues) pairs.
struct AlignmentSource {
    bool fromFile = false;
    std::string fileName;
    std::vector<std::pair<std::string, std::string>> sequences;
};

/// Set by another thread to stop a call between two joins or after the distance rows in hand;
/// the call then throws Interrupted. Every call below puts what the core writes besides its
/// progress display (its warnings) into `warnings`.
using StopFlag = std::atomic<bool>;
struct Interrupted {};

/// An n x n matrix held by the caller, read in blocks of rows as the variant needs it.
class MatrixSource {
  public:
    virtual ~MatrixSource() = default;
    virtual int32_t size() const = 0;
    /// Converts rows first .. first + count - 1 into out[0 .. count - 1]: columns 0 to n - 1, or
    /// 0 to the row itself with lowerTriangle. Returns the largest magnitude of the values read.
    virtual float readRows(int32_t first, int32_t count, float* const* out, bool lowerTriangle) const = 0;
};

/// The Newick line (without its line end) for the caller's matrix with these names; only the
/// form the variant works on is copied (the full square, the lower triangle, or cache files
/// written a block of rows at a time).
std::string treeFromMatrix(const MatrixSource& matrix, std::shared_ptr<NameList> names,
                           const CallOptions& options, const StopFlag& stop, std::string& warnings);

/// The alignment's names and its n x n matrix, as the command line computes it for -o m.
std::pair<NameList, std::vector<MatrixRow>> distancesOf(const AlignmentSource& source,
                                                        const AlignmentOptions& alignmentOptions,
                                                        const CallOptions& options, const StopFlag& stop,
                                                        std::string& warnings);

/// The command line's tree for an alignment, with bootstrapSamples replicates (0: none); seed < 0
/// draws the replicates from an entropy seed, as the command line does without --seed.
std::string treeFromAlignment(const AlignmentSource& source, const AlignmentOptions& alignmentOptions,
                              const CallOptions& options, int32_t bootstrapSamples, int64_t seed,
                              const StopFlag& stop, std::string& warnings);

} // namespace pycore
