#include "tests/support/TreeCompare.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <sstream>
#include <unordered_map>
#include <vector>

namespace {

// Both kinds of input become this rooted form; the root is an arbitrary node, since only the
// splits of the edges matter. A leaf may have children (a JoinTree rooted at a leaf).
struct PlainTree {
    std::vector<int32_t> parent;  // -1 for the root only
    std::vector<double> length;   // edge to the parent
    std::vector<char> isLeaf;
    std::vector<std::string> name;  // leaves only
    int32_t root = 0;

    int32_t add(int32_t up, bool leaf) {
        parent.push_back(up);
        length.push_back(0.0);
        isLeaf.push_back(leaf ? 1 : 0);
        name.emplace_back();
        return static_cast<int32_t>(parent.size() - 1);
    }
    int32_t size() const { return static_cast<int32_t>(parent.size()); }
};

// Children in compressed rows, and a top-down order of all nodes.
struct Layout {
    std::vector<int32_t> firstChild;  // size + 1 offsets into children
    std::vector<int32_t> children;
    std::vector<int32_t> topDown;
};

bool buildLayout(const PlainTree& t, Layout& lay, std::string& error) {
    const int32_t count = t.size();
    lay.firstChild.assign(static_cast<size_t>(count) + 1, 0);
    for (int32_t x = 0; x < count; ++x) {
        if (x == t.root) continue;
        if (t.parent[x] < 0 || t.parent[x] >= count) {
            error = "node " + std::to_string(x) + " has no valid parent";
            return false;
        }
        ++lay.firstChild[t.parent[x] + 1];
    }
    for (int32_t x = 0; x < count; ++x) lay.firstChild[x + 1] += lay.firstChild[x];
    lay.children.assign(static_cast<size_t>(lay.firstChild[count]), 0);
    std::vector<int32_t> fill(lay.firstChild.begin(), lay.firstChild.end() - 1);
    for (int32_t x = 0; x < count; ++x)
        if (x != t.root) lay.children[fill[t.parent[x]]++] = x;
    lay.topDown.clear();
    lay.topDown.reserve(static_cast<size_t>(count));
    lay.topDown.push_back(t.root);
    for (size_t i = 0; i < lay.topDown.size(); ++i) {
        const int32_t x = lay.topDown[i];
        for (int32_t c = lay.firstChild[x]; c < lay.firstChild[x + 1]; ++c) lay.topDown.push_back(lay.children[c]);
    }
    if (static_cast<int32_t>(lay.topDown.size()) != count) {
        error = "the parent links do not form one tree";
        return false;
    }
    return true;
}

struct SplitKey {
    uint64_t low = 0;
    uint64_t high = 0;
    bool operator==(const SplitKey& o) const { return low == o.low && high == o.high; }
    SplitKey& operator^=(const SplitKey& o) {
        low ^= o.low;
        high ^= o.high;
        return *this;
    }
};

struct SplitKeyHash {
    size_t operator()(const SplitKey& k) const { return static_cast<size_t>(k.low ^ (k.high * 0x9e3779b97f4a7c15ULL)); }
};

uint64_t splitMix(uint64_t x) {
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

struct Edge {
    double length = 0.0;
    int32_t node = -1;  // lower end of the (first) edge with this split
};

// A split is keyed by a 128-bit random signature of the side without leaf 0, so equal keys mean
// equal leaf sets (a false match has probability about 2^-128 per pair).
struct SplitSet {
    std::unordered_map<SplitKey, Edge, SplitKeyHash> edges;
};

void collectSplits(const PlainTree& t, const Layout& lay, const std::vector<int32_t>& leafIndex, SplitSet& out) {
    const int32_t count = t.size();
    std::vector<SplitKey> key(static_cast<size_t>(count));
    std::vector<char> hasZero(static_cast<size_t>(count), 0);
    SplitKey total;
    for (int32_t x = 0; x < count; ++x) {
        if (!t.isLeaf[x]) continue;
        const auto idx = static_cast<uint64_t>(leafIndex[x]);
        key[x] = SplitKey{splitMix(2 * idx + 1), splitMix(2 * idx + 2)};
        hasZero[x] = leafIndex[x] == 0;
        total ^= key[x];
    }
    for (auto it = lay.topDown.rbegin(); it != lay.topDown.rend(); ++it) {
        const int32_t x = *it;
        if (x == t.root) continue;
        key[t.parent[x]] ^= key[x];
        hasZero[t.parent[x]] |= hasZero[x];
    }
    out.edges.reserve(static_cast<size_t>(count) * 2);
    for (const int32_t x : lay.topDown) {
        if (x == t.root) continue;
        SplitKey k = key[x];
        if (hasZero[x]) k ^= total;
        auto [pos, fresh] = out.edges.try_emplace(k, Edge{t.length[x], x});
        // Equal splits on two edges only happen around a node of degree 2: one edge in effect.
        if (!fresh) pos->second.length += t.length[x];
    }
}

std::string describeSplit(const PlainTree& t, const Layout& lay, int32_t node) {
    std::vector<std::string> below;
    std::vector<int32_t> stack{node};
    while (!stack.empty()) {
        const int32_t x = stack.back();
        stack.pop_back();
        if (t.isLeaf[x]) below.push_back(t.name[x]);
        for (int32_t c = lay.firstChild[x]; c < lay.firstChild[x + 1]; ++c) stack.push_back(lay.children[c]);
    }
    std::sort(below.begin(), below.end());
    std::ostringstream text;
    text << "the split of " << below.size() << " leaves {";
    const size_t shown = std::min<size_t>(below.size(), 8);
    for (size_t i = 0; i < shown; ++i) text << (i ? ", " : "") << "'" << below[i] << "'";
    if (shown < below.size()) text << ", ...";
    text << "}";
    return text.str();
}

bool closeEnough(double x, double y, double relTolerance) {
    const double scale = std::max({1.0, std::fabs(x), std::fabs(y)});
    return std::fabs(x - y) <= relTolerance * scale;
}

testing::AssertionResult compareTrees(const PlainTree& a, const PlainTree& b, double relTolerance) {
    Layout layA;
    Layout layB;
    std::string error;
    if (!buildLayout(a, layA, error)) return testing::AssertionFailure() << "tree A: " << error;
    if (!buildLayout(b, layB, error)) return testing::AssertionFailure() << "tree B: " << error;

    std::unordered_map<std::string, int32_t> indexOfName;
    std::vector<int32_t> leafIndexA(static_cast<size_t>(a.size()), -1);
    std::vector<int32_t> leafIndexB(static_cast<size_t>(b.size()), -1);
    int32_t leavesA = 0;
    for (int32_t x = 0; x < a.size(); ++x) {
        if (!a.isLeaf[x]) continue;
        auto [pos, fresh] = indexOfName.try_emplace(a.name[x], leavesA);
        if (!fresh) return testing::AssertionFailure() << "tree A has the leaf name '" << a.name[x] << "' twice";
        leafIndexA[x] = leavesA++;
    }
    std::vector<char> seen(static_cast<size_t>(leavesA), 0);
    int32_t leavesB = 0;
    for (int32_t x = 0; x < b.size(); ++x) {
        if (!b.isLeaf[x]) continue;
        ++leavesB;
        auto pos = indexOfName.find(b.name[x]);
        if (pos == indexOfName.end())
            return testing::AssertionFailure() << "leaf '" << b.name[x] << "' of tree B is not in tree A";
        if (seen[pos->second]) return testing::AssertionFailure() << "tree B has the leaf name '" << b.name[x] << "' twice";
        seen[pos->second] = 1;
        leafIndexB[x] = pos->second;
    }
    if (leavesA != leavesB)
        return testing::AssertionFailure() << "tree A has " << leavesA << " leaves, tree B " << leavesB;

    SplitSet splitsA;
    SplitSet splitsB;
    collectSplits(a, layA, leafIndexA, splitsA);
    collectSplits(b, layB, leafIndexB, splitsB);

    std::ostringstream problems;
    int reported = 0;
    const int reportLimit = 5;
    for (const auto& [key, edge] : splitsA.edges) {
        auto other = splitsB.edges.find(key);
        if (other == splitsB.edges.end()) {
            if (reported++ < reportLimit) problems << "\n  only tree A has " << describeSplit(a, layA, edge.node);
        } else if (!closeEnough(edge.length, other->second.length, relTolerance)) {
            if (reported++ < reportLimit)
                problems << "\n  " << describeSplit(a, layA, edge.node) << " has length " << edge.length
                         << " in tree A and " << other->second.length << " in tree B";
        }
    }
    for (const auto& [key, edge] : splitsB.edges) {
        if (splitsA.edges.count(key) == 0 && reported++ < reportLimit)
            problems << "\n  only tree B has " << describeSplit(b, layB, edge.node);
    }
    if (reported == 0) return testing::AssertionSuccess();
    testing::AssertionResult result = testing::AssertionFailure();
    result << "the trees differ in " << reported << " edge(s):" << problems.str();
    if (reported > reportLimit) result << "\n  ...";
    return result;
}

bool fromJoinTree(const JoinTree& tree, PlainTree& out, std::string& error) {
    const int32_t n = tree.leafCount;
    if (n < 2) {
        error = "fewer than two leaves";
        return false;
    }
    if (tree.internalCount < 0 || tree.internalCount > n - 2 || tree.names.size() < static_cast<size_t>(n) ||
        tree.parent.size() < static_cast<size_t>(2 * n) || tree.branchLength.size() < static_cast<size_t>(2 * n) ||
        tree.leftChild.size() < static_cast<size_t>(n) || tree.rightChild.size() < static_cast<size_t>(n)) {
        error = "the tables are not sized for " + std::to_string(n) + " leaves";
        return false;
    }
    const int32_t count = n + tree.internalCount;
    const int32_t left = tree.rootLeft;
    const int32_t right = tree.rootRight;
    if (left < 0 || left >= count || right < 0 || right >= count || left == right || tree.parent[left] != -1 ||
        tree.parent[right] != -1) {
        error = "no valid root pair";
        return false;
    }
    for (int32_t k = 0; k < tree.internalCount; ++k) {
        const int32_t l = tree.leftChild[k];
        const int32_t r = tree.rightChild[k];
        if (l < 0 || l >= count || r < 0 || r >= count || tree.parent[l] != n + k || tree.parent[r] != n + k) {
            error = "the children of node " + std::to_string(n + k) + " do not match the parent links";
            return false;
        }
    }
    out = PlainTree{};
    for (int32_t x = 0; x < count; ++x) {
        out.add(tree.parent[x], x < n);
        out.length[x] = tree.branchLength[x];
        if (x < n) out.name[x] = tree.names[x];
    }
    out.root = left;
    out.parent[right] = left;
    // The line shows the last edge as rootEdgeLength; with two leaves both halves stand for it.
    const double edge = static_cast<double>(tree.rootEdgeLength);
    out.length[right] = n == 2 ? 2.0 * edge : edge;
    return true;
}

void skipSpace(const std::string& s, size_t& pos) {
    while (pos < s.size() && (s[pos] == ' ' || s[pos] == '\t' || s[pos] == '\n' || s[pos] == '\r')) ++pos;
}

bool parseLength(const std::string& s, size_t& pos, double& value) {
    skipSpace(s, pos);
    if (pos >= s.size() || s[pos] != ':') return true;
    ++pos;
    const char* begin = s.c_str() + pos;
    char* end = nullptr;
    value = std::strtod(begin, &end);
    if (end == begin) return false;
    pos += static_cast<size_t>(end - begin);
    return true;
}

bool isDelimiter(char c) {
    return c == ':' || c == ',' || c == '(' || c == ')' || c == ';' || c == ' ' || c == '\t' || c == '\n' ||
           c == '\r';
}

bool parseNewick(const std::string& s, PlainTree& t, std::string& error) {
    t = PlainTree{};
    size_t pos = 0;
    auto fail = [&](const char* what) {
        error = std::string(what) + " at byte " + std::to_string(pos);
        return false;
    };
    skipSpace(s, pos);
    if (pos >= s.size() || s[pos] != '(') return fail("expected '('");
    ++pos;
    t.root = t.add(-1, false);
    int32_t current = t.root;
    while (true) {
        skipSpace(s, pos);
        if (pos >= s.size()) return fail("unexpected end");
        if (s[pos] == '(') {
            current = t.add(current, false);
            ++pos;
            continue;
        }
        const int32_t leaf = t.add(current, true);
        if (s[pos] == '\'') {
            size_t close = s.find("':", pos + 1);
            if (close == std::string::npos) close = s.find('\'', pos + 1);
            if (close == std::string::npos) return fail("unterminated name");
            t.name[leaf] = s.substr(pos + 1, close - pos - 1);
            pos = close + 1;
        } else {
            const size_t start = pos;
            while (pos < s.size() && !isDelimiter(s[pos])) ++pos;
            t.name[leaf] = s.substr(start, pos - start);
        }
        if (!parseLength(s, pos, t.length[leaf])) return fail("bad length");
        // After a member: more members, or the end of one or more groups.
        while (true) {
            skipSpace(s, pos);
            if (pos >= s.size()) return fail("unexpected end");
            if (s[pos] == ',') {
                ++pos;
                break;
            }
            if (s[pos] != ')') return fail("expected ',' or ')'");
            ++pos;
            const int32_t closed = current;
            while (pos < s.size() && !isDelimiter(s[pos])) ++pos;  // support value
            if (closed == t.root) {
                skipSpace(s, pos);
                if (pos >= s.size() || s[pos] != ';') return fail("expected ';'");
                ++pos;
                skipSpace(s, pos);
                if (pos != s.size()) return fail("text after ';'");
                return true;
            }
            if (!parseLength(s, pos, t.length[closed])) return fail("bad length");
            current = t.parent[closed];
        }
    }
}

}  // namespace

testing::AssertionResult sameUnrootedTree(const JoinTree& a, const JoinTree& b, double relTolerance) {
    PlainTree plainA;
    PlainTree plainB;
    std::string error;
    if (!fromJoinTree(a, plainA, error)) return testing::AssertionFailure() << "tree A: " << error;
    if (!fromJoinTree(b, plainB, error)) return testing::AssertionFailure() << "tree B: " << error;
    return compareTrees(plainA, plainB, relTolerance);
}

testing::AssertionResult sameUnrootedTree(const std::string& newickA, const std::string& newickB,
                                          double relTolerance) {
    PlainTree plainA;
    PlainTree plainB;
    std::string error;
    if (!parseNewick(newickA, plainA, error)) return testing::AssertionFailure() << "Newick A: " << error;
    if (!parseNewick(newickB, plainB, error)) return testing::AssertionFailure() << "Newick B: " << error;
    return compareTrees(plainA, plainB, relTolerance);
}

std::string newickOf(const JoinTree& tree) {
    std::ostringstream out;
    tree.writeNewick(out);
    return out.str();
}
