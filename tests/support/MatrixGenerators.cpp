/*
 * Makes distance matrices from a seed, either along a random tree or cell by cell, and turns them
 * into a reader or a text file. treeLikeMatrix joins random clusters, fills in distances as they
 * meet and writes the same tree as Newick. The long-branch and distant-taxa matrices start from
 * its result and change only the cells, so their newick still describes the tree before that
 * change. Reordering the draws changes the matrix a seed gives.
 */
#include "tests/support/MatrixGenerators.hpp"

#include "core/DistanceText.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <utility>

namespace {

// Library-independent mapping of the generator output, so every platform sees the same matrices.
double uniform01(std::mt19937_64& random) {
    return static_cast<double>(random() >> 11) * 0x1.0p-53;
}

double uniformBetween(std::mt19937_64& random, double low, double high) {
    return low + (high - low) * uniform01(random);
}

// Index in [0, count): the modulo bias is negligible for the counts used here.
int32_t uniformIndex(std::mt19937_64& random, int32_t count) {
    return static_cast<int32_t>(random() % static_cast<uint64_t>(count));
}

GeneratedMatrix emptyMatrix(int32_t n) {
    GeneratedMatrix matrix;
    matrix.n = n;
    matrix.cells.assign(static_cast<size_t>(n) * static_cast<size_t>(n), 0.0f);
    matrix.names.reserve(n);
    for (int32_t i = 0; i < n; ++i) {
        std::string name = "t";
        name += std::to_string(i);
        matrix.names.push_back(std::move(name));
    }
    return matrix;
}

std::string formatLength(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%.9g", value);
    return text;
}

// Nodes refer to each other by index. The leaves come first, so a leaf's id is also its index in
// the names; joined nodes follow. A node's length is filled in only when it is itself joined to
// another.
struct TreeNode {
    int32_t left = -1; // -1 for a leaf
    int32_t right = -1;
    double length = 0.0; // edge to the parent
};

// Writes node ids below the given top-level members without recursion.
std::string writeNewick(const std::vector<TreeNode>& nodes, const std::vector<std::string>& names,
                        const std::vector<std::pair<int32_t, double>>& top) {
    std::string out = "(";
    // Each frame: node, its length, and how many children have been written.
    struct Frame {
        int32_t node;
        double length;
        int state;
    };
    for (size_t t = 0; t < top.size(); ++t) {
        if (t > 0) out += ",";
        std::vector<Frame> stack{{top[t].first, top[t].second, 0}};
        while (!stack.empty()) {
            // A push or pop can leave this reference dangling, so state is advanced before each
            // push and frame is not read afterwards. A node with two leaves passes through states
            // 0, 1 and 2: opening bracket and left leaf, comma and right leaf, closing bracket and
            // length.
            Frame& frame = stack.back();
            const TreeNode& node = nodes[frame.node];
            if (node.left < 0) {
                out += "'" + names[frame.node] + "':" + formatLength(frame.length);
                stack.pop_back();
                continue;
            }
            if (frame.state == 0) {
                out += "(";
                frame.state = 1;
                stack.push_back({node.left, nodes[node.left].length, 0});
            } else if (frame.state == 1) {
                out += ",";
                frame.state = 2;
                stack.push_back({node.right, nodes[node.right].length, 0});
            } else {
                out += "):" + formatLength(frame.length);
                stack.pop_back();
            }
        }
    }
    out += ");";
    return out;
}

} // namespace

// Needs n of at least 2, since the last pair of clusters supplies the two top nodes.
GeneratedMatrix treeLikeMatrix(int32_t n, uint64_t seed, double noise) {
    std::mt19937_64 random(seed);
    GeneratedMatrix matrix = emptyMatrix(n);
    std::vector<TreeNode> nodes(static_cast<size_t>(n));
    nodes.reserve(2 * static_cast<size_t>(n));

    // Joins random pairs of clusters; every pair of leaves gets its distance when their clusters
    // meet, which costs O(n^2) in total.
    struct Member {
        int32_t leaf;
        double depth; // path length from the leaf up to the cluster's root
    };
    // Both vectors share their slots: one holds a cluster's leaves, the other the node id of its
    // root.
    std::vector<std::vector<Member>> clusters(n);
    std::vector<int32_t> clusterNode(n);
    for (int32_t i = 0; i < n; ++i) {
        clusters[i].push_back({i, 0.0});
        clusterNode[i] = i;
    }
    int32_t topLeft = -1;
    int32_t topRight = -1;
    while (clusters.size() > 1) {
        int32_t count = static_cast<int32_t>(clusters.size());
        int32_t a = uniformIndex(random, count);
        int32_t b = uniformIndex(random, count - 1);
        // Stepping over a gives two different clusters with equal chances: with five clusters and
        // a = 2, the draws 0, 1, 2, 3 stand for slots 0, 1, 3, 4.
        if (b >= a) ++b;
        double lengthA = uniformBetween(random, 0.05, 1.0);
        double lengthB = uniformBetween(random, 0.05, 1.0);
        for (const Member& x : clusters[a])
            for (const Member& y : clusters[b])
                matrix.set(x.leaf, y.leaf, static_cast<float>(x.depth + lengthA + y.depth + lengthB));
        nodes[clusterNode[a]].length = lengthA;
        nodes[clusterNode[b]].length = lengthB;
        if (count == 2) {
            topLeft = clusterNode[a];
            topRight = clusterNode[b];
            break;
        }
        TreeNode joined;
        joined.left = clusterNode[a];
        joined.right = clusterNode[b];
        nodes.push_back(joined);
        std::vector<Member> merged;
        merged.reserve(clusters[a].size() + clusters[b].size());
        for (const Member& x : clusters[a])
            merged.push_back({x.leaf, x.depth + lengthA});
        for (const Member& y : clusters[b])
            merged.push_back({y.leaf, y.depth + lengthB});
        // The merged cluster takes the lower slot and the last cluster fills the higher one. With
        // a as the smaller index, the slot popped is never the merged one. Both lengths are
        // already used up, so the swap cannot mix them.
        if (a > b) std::swap(a, b);
        clusters[a] = std::move(merged);
        clusterNode[a] = static_cast<int32_t>(nodes.size()) - 1;
        clusters[b] = std::move(clusters.back());
        clusterNode[b] = clusterNode[count - 1];
        clusters.pop_back();
        clusterNode.pop_back();
    }

    // Unrooted form: the two top clusters' edges merge into one, and an internal one opens up.
    std::vector<std::pair<int32_t, double>> top;
    // After this the right top node is a leaf only if both are, which happens just for n = 2.
    if (nodes[topRight].left < 0) std::swap(topLeft, topRight);
    double joinedEdge = nodes[topLeft].length + nodes[topRight].length;
    if (nodes[topRight].left < 0) {
        top = {{topLeft, joinedEdge / 2}, {topRight, joinedEdge / 2}}; // two leaves
    } else {
        // The right node is dissolved and its edge goes to the left member, while its children
        // keep theirs. With top edges 0.4 and 0.3 the left member gets 0.7, so all paths between
        // leaves keep their length.
        top = {{topLeft, joinedEdge},
               {nodes[topRight].left, nodes[nodes[topRight].left].length},
               {nodes[topRight].right, nodes[nodes[topRight].right].length}};
    }
    matrix.newick = writeNewick(nodes, matrix.names, top);

    // The tree is already written, so newick keeps the lengths without noise. With noise 0.05 a
    // distance of 2 ends up between 1.9 and 2.1.
    if (noise > 0.0) {
        for (int32_t i = 0; i < n; ++i)
            for (int32_t j = 0; j < i; ++j)
                matrix.set(
                    i, j,
                    static_cast<float>(matrix.at(i, j) * (1.0 + noise * uniformBetween(random, -1.0, 1.0))));
    }
    return matrix;
}

GeneratedMatrix uniformRandomMatrix(int32_t n, uint64_t seed) {
    std::mt19937_64 random(seed);
    GeneratedMatrix matrix = emptyMatrix(n);
    for (int32_t i = 0; i < n; ++i)
        for (int32_t j = 0; j < i; ++j) {
            // Strictly inside (0.1, 1): the end points are never drawn.
            double u = uniformBetween(random, 0.1, 1.0);
            if (u <= 0.1) u = 0.5;
            matrix.set(i, j, static_cast<float>(u));
        }
    return matrix;
}

GeneratedMatrix longBranchMatrix(int32_t n, uint64_t seed) {
    GeneratedMatrix matrix = treeLikeMatrix(n, seed, 0.02);
    std::vector<float> extra(n, 0.0f);
    // Every fourth taxon gets an extra from 2 to 21.98: for i = 4, 31676 % 1000 = 676 gives 2 +
    // 13.52. Added to all its distances it acts like a longer leaf edge, so the tree keeps its
    // shape. The product fits int32_t only up to i = 271181.
    for (int32_t i = 0; i < n; i += 4)
        extra[i] = 2.0f + static_cast<float>((i * 7919) % 1000) / 50.0f;
    for (int32_t i = 0; i < n; ++i)
        for (int32_t j = 0; j < i; ++j)
            matrix.set(i, j, matrix.at(i, j) + extra[i] + extra[j]);
    return matrix;
}

GeneratedMatrix distantTaxaMatrix(int32_t n, uint64_t seed) {
    GeneratedMatrix matrix = treeLikeMatrix(n, seed, 0.05);
    for (int32_t i = 0; i < n; i += 37)
        for (int32_t k = 0; k < n; ++k)
            if (k != i) matrix.set(i, k, matrix.at(i, k) + 6.0f);
    return matrix;
}

GeneratedMatrix coarseMatrix(int32_t n, uint64_t seed, float steps) {
    GeneratedMatrix matrix = uniformRandomMatrix(n, seed);
    // With 8 steps, 0.3 becomes round(2.4) / 8 = 0.25. With 4 steps, draws below 0.125 become 0,
    // so different taxa can be at distance zero.
    for (int32_t i = 0; i < n; ++i)
        for (int32_t j = 0; j < i; ++j)
            matrix.set(i, j, std::round(matrix.at(i, j) * steps) / steps);
    return matrix;
}

std::vector<std::pair<std::string, GeneratedMatrix>> hardSearchMatrices() {
    GeneratedMatrix copies = coarseMatrix(150, 8, 4.0f);
    for (int32_t k = 0; k < 150; ++k)
        copies.set(7, k, copies.at(50, k)); // row 7 becomes a copy of row 50
    // At k = 7 the loop put the distance between 50 and 7 on the diagonal. Both cells are set to
    // 0, so that row 7 is at no distance from itself or from the row it copies.
    copies.set(7, 7, 0.0f);
    copies.set(7, 50, 0.0f);
    std::vector<std::pair<std::string, GeneratedMatrix>> cases;
    cases.emplace_back("distant taxa", distantTaxaMatrix(400, 5));
    cases.emplace_back("long branches", longBranchMatrix(300, 3));
    cases.emplace_back("uniform", uniformRandomMatrix(300, 4));
    cases.emplace_back("eight distances", coarseMatrix(250, 6, 8.0f));
    cases.emplace_back("identical taxa, four distances", std::move(copies));
    return cases;
}

std::unique_ptr<PhylipMatrixReader> toReader(const GeneratedMatrix& matrix, bool half) {
    std::vector<MatrixRow> rows(matrix.n);
    for (int32_t i = 0; i < matrix.n; ++i) {
        int32_t width = half ? i + 1 : matrix.n;
        // Left uninitialised because the loop below fills every cell. A half row includes its
        // diagonal cell, so row 3 holds four values.
        rows[i] = std::make_unique_for_overwrite<float[]>(width);
        for (int32_t j = 0; j < width; ++j)
            rows[i][j] = matrix.at(i, j);
    }
    auto reader =
        std::make_unique<PhylipMatrixReader>(half, std::make_shared<NameList>(matrix.names), std::move(rows));
    reader->size = matrix.n;
    return reader;
}

namespace {

// Exactly the matrix reader's written form of a value.
void appendFixedSix(std::string& out, float value) {
    char text[FIXED6_MAX_CHARS];
    out.append(text, formatFixed6(text, value));
}

} // namespace

void writeMatrixFile(const std::string& path, const GeneratedMatrix& matrix) {
    std::FILE* file = std::fopen(path.c_str(), "w");
    if (file == nullptr) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        std::exit(1);
    }
    bool ok = std::fprintf(file, "\t%d\n", matrix.n) > 0;
    std::string line;
    for (int32_t i = 0; i < matrix.n && ok; ++i) {
        line = matrix.names[i];
        line += '\t';
        for (int32_t j = 0; j < matrix.n; ++j) {
            appendFixedSix(line, matrix.at(i, j));
            line += ' ';
        }
        line += '\n';
        ok = std::fwrite(line.data(), 1, line.size(), file) == line.size();
    }
    // fclose is called first so that the file is closed even after a failed write, and because
    // buffered data may fail only then. Failure ends the process, so callers have no result to
    // check.
    if (std::fclose(file) != 0 || !ok) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        std::exit(1);
    }
}
