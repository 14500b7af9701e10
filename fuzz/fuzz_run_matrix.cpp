// Fuzz target: a matrix file through every neighbour-joining variant of the core (sorted,
// memory-efficient, naive, disk), called directly. A file the readers accept must give a well-formed tree
// with finite branch lengths; nothing may crash on the way.
#include <algorithm>
#include <cmath>
#include <memory>
#include <sstream>
#include <string>

#include "api/Quorvex.hpp"
#include "fuzz/FuzzSupport.hpp"

namespace {
void checkTree(const JoinTree& tree) {
    const int32_t n = tree.leafCount;
    if (n < 2 || tree.internalCount != n - 2 || tree.nameCount != n)
        invariantFailed("a tree of the wrong shape");
    const int32_t nodes = n + tree.internalCount;
    if (tree.rootLeft < 0 || tree.rootRight < 0 || tree.rootLeft >= nodes || tree.rootRight >= nodes ||
        tree.rootLeft == tree.rootRight)
        invariantFailed("a bad root pair");
    if (!std::isfinite(tree.rootEdgeLength)) invariantFailed("a root edge that is not finite");
    for (int32_t node = 0; node < nodes; ++node) {
        const bool root = node == tree.rootLeft || node == tree.rootRight;
        if (root != (tree.parent[static_cast<size_t>(node)] < 0)) invariantFailed("a node without parent");
        if (!root && !std::isfinite(tree.branchLength[static_cast<size_t>(node)]))
            invariantFailed("a branch length that is not finite");
    }
    std::ostringstream newick;
    tree.writeNewick(newick);
    const std::string line = newick.str();
    if (line.size() < 3 || line.compare(line.size() - 2, 2, ";\n") != 0)
        invariantFailed("a Newick line without end");
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A gzip file's count is not checked against its size: the tests cover those.
    if (looksCompressed(data, size)) return 0;
    const std::string path = writeInputFile(data, size, "matrix");
    int32_t n = 0;
    if (!survives([&] { n = readMatrixSize(path); }))
        invariantFailed("readMatrixSize refused a readable file");
    if (n < 2) return 0; // the run flow refuses these before any variant runs
    const bool noNegative = pickPosition(data, size) % 2 == 1;
    for (Variant variant : {Variant::Sorted, Variant::MemoryEfficient, Variant::Naive, Variant::Disk}) {
        TreeOptions options;
        options.variant = variant;
        options.sortedColumns = variant == Variant::MemoryEfficient ? std::max(1, n / 2) : n;
        options.cacheDirectory = scratchDirectory();
        options.join.noNegativeLength = noNegative;
        ProgressMeter progress;
        std::unique_ptr<JoinTree> tree;
        const bool built = survives([&] {
            tree = variant == Variant::Disk
                       ? joinDiskMatrix(readDiskMatrixFile(path, options), options, progress)
                       : joinMatrix(readMatrixFile(path, n, variant == Variant::MemoryEfficient), options,
                                    progress);
        });
        if (built) checkTree(*tree);
    }
    return 0;
}
