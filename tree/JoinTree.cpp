#include "tree/JoinTree.hpp"

#include <cstdint>
#include <cstdio>

#include "core/Failure.hpp"

JoinTree::JoinTree(int32_t leafCount, const std::vector<std::string>* names)
    : supportCount(static_cast<size_t>(leafCount), 0), branchLength(2 * static_cast<size_t>(leafCount), 0.0),
      leftChild(static_cast<size_t>(leafCount), -1), rightChild(static_cast<size_t>(leafCount), -1),
      parent(2 * static_cast<size_t>(leafCount), -1), names(static_cast<size_t>(leafCount)),
      leafCount(leafCount) {
    if (names == nullptr) return;
    // The matrix readers always deliver leafCount names; a shorter list leaves the rest empty
    // rather than reading past its end.
    const size_t available = names->size() < this->names.size() ? names->size() : this->names.size();
    for (size_t i = 0; i < available; ++i)
        appendName((*names)[i]);
}

void JoinTree::appendName(std::string name) {
    if (nameCount >= leafCount) return;
    names[nameCount] = std::move(name);
    ++nameCount;
}

void JoinTree::recordJoin(int32_t a, int32_t b, double lengthA, double lengthB) {
    const int32_t k = internalCount;
    leftChild[k] = a;
    rightChild[k] = b;
    branchLength[a] = lengthA;
    branchLength[b] = lengthB;
    parent[a] = leafCount + k;
    parent[b] = leafCount + k;
    ++internalCount;
}

void JoinTree::setRoot(int32_t a, int32_t b, double distance) {
    rootLeft = a;
    rootRight = b;
    rootEdgeLength = distance;
}

namespace {

void appendLength(std::string& line, double length) {
    char text[64];
    const int size = std::snprintf(text, sizeof text, "%.5g", length);
    if (size > 0)
        line.append(text,
                    static_cast<size_t>(size) < sizeof text ? static_cast<size_t>(size) : sizeof text - 1);
}

} // namespace

void JoinTree::appendSupport(std::string& line, int32_t node) const {
    if (replicateCount <= 0) return;
    // In integers: a floating-point quotient first would turn 29 of 100 into 28.
    line += std::to_string(100 * static_cast<int64_t>(supportCount[node - leafCount]) / replicateCount);
}

void JoinTree::appendLeaf(std::string& line, int32_t leaf, double length) const {
    line += '\'';
    // A quote inside a quoted name is doubled, as Newick readers expect.
    for (const char c : names[leaf]) {
        if (c == '\'') line += '\'';
        line += c;
    }
    line += "':";
    appendLength(line, length);
}

void JoinTree::appendChildText(std::string& line, int32_t node) const {
    // A neighbour-joining tree can be as deep as it has leaves, so the walk keeps its own stack.
    // An entry is a node to write whole, or (with the close flag) the ")" support ":" length
    // that ends an internal node; a comma goes before every right child.
    struct Step {
        int32_t node;
        bool close;
        bool comma;
    };
    std::vector<Step> stack;
    auto pushChildren = [&](int32_t inner) {
        stack.push_back({rightChild[inner - leafCount], false, true});
        stack.push_back({leftChild[inner - leafCount], false, false});
    };
    pushChildren(node);
    while (!stack.empty()) {
        const Step step = stack.back();
        stack.pop_back();
        if (step.close) {
            line += ')';
            appendSupport(line, step.node);
            line += ':';
            appendLength(line, branchLength[step.node]);
            continue;
        }
        if (step.comma) line += ',';
        if (step.node < leafCount) {
            appendLeaf(line, step.node, branchLength[step.node]);
        } else {
            line += '(';
            stack.push_back({step.node, true, false});
            pushChildren(step.node);
        }
    }
}

void JoinTree::writeNewick(std::ostream& out) const {
    const int32_t n = leafCount;
    const int32_t left = rootLeft;
    const int32_t right = rootRight;
    const int32_t nodeEnd = n + internalCount;
    // Without a root pair (fewer than two taxa never reach a joiner) there is no tree to show.
    if (left < 0 || left >= nodeEnd || right < 0 || right >= nodeEnd) return;
    // The edge between the root pair is written whole on the one side that shows it; only a tree
    // of two leaves, which shows it on both, gives each leaf half.
    const double edge = left < n && right < n ? 0.5 * rootEdgeLength : rootEdgeLength;

    std::string line;
    // Names, and per node at most a 12-character length, a support value and punctuation.
    size_t nameBytes = 0;
    for (int32_t x = 0; x < n; ++x)
        nameBytes += names[x].size();
    line.reserve(nameBytes + 2 * static_cast<size_t>(n) * 20 + 16);
    line += '(';
    if (left < n) {
        appendLeaf(line, left, edge);
    } else if (right >= n) {
        line += '(';
        appendChildText(line, left);
        line += ')';
        appendSupport(line, left);
        line += ':';
        appendLength(line, edge);
    } else {
        appendChildText(line, left);
    }
    line += ',';
    if (right < n) {
        appendLeaf(line, right, edge);
    } else {
        appendChildText(line, right);
    }
    line += ')';
    if (right >= n) appendSupport(line, right);
    line += ';';
    out.write(line.data(), static_cast<std::streamsize>(line.size()));
    out << std::endl;
}

void JoinTree::compareWith(const JoinTree& replicate) {
    ++replicateCount;
    if (replicate.leafCount != leafCount) failLine("Cannot compare trees with different sizes");
    countMatches(replicate, supportCount);
}

void JoinTree::addSupport(const std::vector<int32_t>& counts, int32_t replicates) {
    replicateCount += replicates;
    for (size_t k = 0; k < supportCount.size() && k < counts.size(); ++k)
        supportCount[k] += counts[k];
}

void JoinTree::countMatches(const JoinTree& replicate, std::vector<int32_t>& counts) const {
    const int32_t n = leafCount;
    if (n < 3) return;

    // Every cluster (the leaves below a node) has at most one equal cluster in the replicate, as
    // a parent's leaf set always strictly contains its children's. So the node matched to each
    // cluster does not depend on the order in which clusters are visited, and growing leaf lists
    // size by size can give way to one bottom-up pass that compares leaf intervals:
    // numbering the replicate's leaves in depth-first order makes each of its clusters a
    // contiguous range [low, high], and a cluster of this tree equals a replicate cluster exactly
    // when its leaves' numbers span a range as wide as its size and that range is a replicate
    // cluster.
    const int32_t replicateEnd = n + replicate.internalCount;
    std::vector<int32_t> low(static_cast<size_t>(replicateEnd));
    std::vector<int32_t> high(static_cast<size_t>(replicateEnd));
    std::vector<int32_t> number(static_cast<size_t>(n), -1);
    // A range is filed under its high end when its node is not a right child (the chain of nodes
    // ending at one leaf has exactly one such node on top), otherwise under its low end (the same
    // argument for left-ending chains): one slot per entry, exact lookups.
    std::vector<int32_t> byHigh(static_cast<size_t>(n), -1);
    std::vector<int32_t> byLow(static_cast<size_t>(n), -1);
    {
        int32_t nextNumber = 0;
        struct Visit {
            int32_t node;
            bool done;
        };
        std::vector<Visit> stack;
        for (int32_t top = 0; top < replicateEnd; ++top) {
            if (replicate.parent[top] != -1) continue;
            stack.push_back({top, false});
            while (!stack.empty()) {
                const Visit visit = stack.back();
                stack.pop_back();
                const int32_t x = visit.node;
                if (x < n) {
                    number[x] = nextNumber;
                    low[x] = high[x] = nextNumber;
                    ++nextNumber;
                } else if (!visit.done) {
                    stack.push_back({x, true});
                    stack.push_back({replicate.rightChild[x - n], false});
                    stack.push_back({replicate.leftChild[x - n], false});
                } else {
                    low[x] = low[replicate.leftChild[x - n]];
                    high[x] = high[replicate.rightChild[x - n]];
                    const int32_t up = replicate.parent[x];
                    if (up != -1 && replicate.rightChild[up - n] == x) {
                        byLow[low[x]] = x;
                    } else {
                        byHigh[high[x]] = x;
                    }
                }
            }
        }
    }
    auto replicateNode = [&](int32_t lo, int32_t hi) {
        const int32_t h = byHigh[hi];
        if (h != -1 && low[h] == lo) return h;
        const int32_t l = byLow[lo];
        if (l != -1 && high[l] == hi) return l;
        return int32_t{-1};
    };

    const int32_t nodeEnd = n + internalCount;
    std::vector<int32_t> match(static_cast<size_t>(nodeEnd), -1);
    std::vector<int32_t> size(static_cast<size_t>(nodeEnd), 1);
    std::vector<int32_t> lowest(static_cast<size_t>(nodeEnd));
    std::vector<int32_t> highest(static_cast<size_t>(nodeEnd));
    for (int32_t x = 0; x < n; ++x) {
        match[x] = x;
        lowest[x] = highest[x] = number[x];
    }
    // Children always have smaller ids than their parent, so ascending order is bottom-up.
    for (int32_t j = n; j < nodeEnd; ++j) {
        const int32_t a = leftChild[j - n];
        const int32_t b = rightChild[j - n];
        size[j] = size[a] + size[b];
        lowest[j] = lowest[a] < lowest[b] ? lowest[a] : lowest[b];
        highest[j] = highest[a] > highest[b] ? highest[a] : highest[b];
        // Clusters as large as the whole tree are never compared.
        if (size[j] >= n || lowest[j] < 0 || highest[j] - lowest[j] + 1 != size[j]) continue;
        // The common case: the parent of the left child's match is this cluster's match.
        const int32_t m = match[a];
        if (m != -1) {
            const int32_t q = replicate.parent[m];
            if (q != -1 && low[q] == lowest[j] && high[q] == highest[j]) match[j] = q;
        }
        if (match[j] == -1) match[j] = replicateNode(lowest[j], highest[j]);
        if (match[j] != -1) ++counts[static_cast<size_t>(j - n)];
    }
}
