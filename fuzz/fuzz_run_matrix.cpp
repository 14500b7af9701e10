// Fuzz target: a matrix file through every neighbour-joining variant the run flow can pick (sorted,
// memory-efficient, naive, disk). A file the readers accept must give a well-formed tree with
// finite branch lengths; nothing may crash on the way.
#include <cmath>
#include <memory>
#include <sstream>
#include <string>

#include "app/RunSettings.hpp"
#include "app/TreeBuilder.hpp"
#include "core/ProgressMeter.hpp"
#include "fuzz/FuzzSupport.hpp"
#include "input/PhylipMatrixReader.hpp"

namespace {
RunSettings initialSettings;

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

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    initialSettings = settings;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string path = writeInputFile(data, size, "matrix");
    int32_t n = 0;
    if (!survives([&] { n = readMatrixSize(path); }))
        invariantFailed("readMatrixSize refused a readable file");
    if (n < 2) return 0; // the run flow refuses these before any variant runs
    const bool noNegative = pickPosition(data, size) % 2 == 1;
    for (int variant = 0; variant < 4; ++variant) {
        settings = initialSettings;
        settings.inputFile = path;
        settings.matrixInput = true;
        settings.taxonCount = n;
        settings.memorySize = 1024;
        settings.noNegativeLength = noNegative;
        if (variant == 0) settings.forceSorted = true;
        if (variant == 1) settings.memEfficientPercent = "50";
        if (variant == 2) settings.forceNaive = true;
        if (variant == 3) settings.cacheDirectory = scratchDirectory();
        ProgressMeter progress;
        std::unique_ptr<JoinTree> tree;
        if (survives([&] { tree = buildTree(nullptr, progress); })) checkTree(*tree);
    }
    return 0;
}
