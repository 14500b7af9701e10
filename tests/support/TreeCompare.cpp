/*
 * Decides whether two trees have the same leaves, the same edges and nearly equal lengths,
 * whatever their rooting or child order, and makes random and altered trees to test with. A
 * JoinTree or a Newick line is first turned into a PlainTree; compareTrees then numbers the leaves
 * by name, reduces each tree to a sorted list of leaf splits and walks both lists together.
 * Separately, compareByGrowingClusters counts support by plain comparison of leaf lists. The
 * random functions thread one state variable through their draws, so adding or moving a draw
 * changes what follows.
 */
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
    std::vector<int32_t> parent; // -1 for the root only
    std::vector<double> length;  // edge to the parent
    std::vector<char> isLeaf;
    std::vector<std::string> name; // leaves only
    int32_t root = 0;

    // Appends to all four arrays so that they stay equally long. The length starts at 0, which is
    // what a Newick member without a length keeps. Growing the arrays may move them, so no
    // reference into them may be held across a call.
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
    std::vector<int32_t> firstChild; // size + 1 offsets into children
    std::vector<int32_t> children;
    std::vector<int32_t> topDown;
};

// Builds the child rows by counting, and fails unless every node hangs from the root. With root 0
// and parents {-1, 0, 0, 1} the counts {0, 2, 1, 0, 0} add up to the offsets {0, 2, 3, 3, 3}, and
// children becomes {1, 2, 3}.
bool buildLayout(const PlainTree& t, Layout& lay, std::string& error) {
    const int32_t count = t.size();
    lay.firstChild.assign(static_cast<size_t>(count) + 1, 0);
    for (int32_t x = 0; x < count; ++x) {
        if (x == t.root) continue;
        if (t.parent[x] < 0 || t.parent[x] >= count) {
            error = "node " + std::to_string(x) + " has no valid parent";
            return false;
        }
        // Counted one slot to the right, so that the running sum turns slot x into the start of
        // the row of x.
        ++lay.firstChild[t.parent[x] + 1];
    }
    for (int32_t x = 0; x < count; ++x)
        lay.firstChild[x + 1] += lay.firstChild[x];
    lay.children.assign(static_cast<size_t>(lay.firstChild[count]), 0);
    // A moving write position for each row; firstChild itself has to keep the starts.
    std::vector<int32_t> fill(lay.firstChild.begin(), lay.firstChild.end() - 1);
    for (int32_t x = 0; x < count; ++x)
        if (x != t.root) lay.children[fill[t.parent[x]]++] = x;
    lay.topDown.clear();
    lay.topDown.reserve(static_cast<size_t>(count));
    lay.topDown.push_back(t.root);
    // topDown is both the queue and the result, so its size is read anew on each pass. The root is
    // nobody's child and each other node sits in one row, so no node enters twice and the loop
    // ends.
    for (size_t i = 0; i < lay.topDown.size(); ++i) {
        const int32_t x = lay.topDown[i];
        for (int32_t c = lay.firstChild[x]; c < lay.firstChild[x + 1]; ++c)
            lay.topDown.push_back(lay.children[c]);
    }
    // Nodes on a cycle of parent links are never reached from the root, which leaves the order
    // short.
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
    // The order itself has no meaning; both split lists only have to be sorted by the same one for
    // the merge in compareTrees.
    bool operator<(const SplitKey& o) const { return high != o.high ? high < o.high : low < o.low; }
    SplitKey& operator^=(const SplitKey& o) {
        low ^= o.low;
        high ^= o.high;
        return *this;
    }
};

// Each step can be undone, so different inputs give different outputs; nearby inputs come out
// unrelated.
uint64_t splitMix(uint64_t x) {
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

struct Edge {
    SplitKey key;
    double length = 0.0;
    int32_t node = -1; // lower end of the (first) edge with this split
};

// A split is keyed by a 128-bit random signature of the side without leaf 0, so equal keys mean
// equal leaf sets (a false match has probability about 2^-128 per pair). Sorted by key.
std::vector<Edge> collectSplits(const PlainTree& t, const Layout& lay,
                                const std::vector<int32_t>& leafIndex) {
    const int32_t count = t.size();
    std::vector<SplitKey> key(static_cast<size_t>(count));
    std::vector<char> hasZero(static_cast<size_t>(count), 0);
    SplitKey total;
    for (int32_t x = 0; x < count; ++x) {
        if (!t.isLeaf[x]) continue;
        const auto idx = static_cast<uint64_t>(leafIndex[x]);
        // Leaf 0 uses the inputs 1 and 2, leaf 1 uses 3 and 4, so no two leaves share an input.
        // The index comes from tree A for both trees, which is what makes their keys comparable.
        key[x] = SplitKey{splitMix(2 * idx + 1), splitMix(2 * idx + 2)};
        hasZero[x] = leafIndex[x] == 0;
        total ^= key[x];
    }
    // Backwards through the top-down order, a node has received all its children before it is
    // passed to its parent. XOR acts as a union here because the leaf sets of siblings do not
    // overlap.
    for (auto it = lay.topDown.rbegin(); it != lay.topDown.rend(); ++it) {
        const int32_t x = *it;
        if (x == t.root) continue;
        key[t.parent[x]] ^= key[x];
        hasZero[t.parent[x]] |= hasZero[x];
    }
    std::vector<Edge> edges;
    edges.reserve(static_cast<size_t>(count));
    for (const int32_t x : lay.topDown) {
        if (x == t.root) continue;
        SplitKey k = key[x];
        // XOR with the total turns a leaf set into its complement. With leaves 0 to 3, an edge
        // above {0, 1} gets the key of {2, 3}, the same as an edge above {2, 3} in a tree rooted
        // elsewhere.
        if (hasZero[x]) k ^= total;
        edges.push_back(Edge{k, t.length[x], x});
    }
    std::sort(edges.begin(), edges.end(), [](const Edge& l, const Edge& r) { return l.key < r.key; });
    // Equal splits on two edges only happen around a node of degree 2: one edge in effect.
    size_t kept = 0;
    // Compacts in place: kept never passes i, so no unread edge is overwritten. A root with just
    // two members at lengths 0.2 and 0.3 yields one split twice, which becomes a single edge of
    // length 0.5.
    for (size_t i = 0; i < edges.size(); ++i) {
        if (kept > 0 && edges[kept - 1].key == edges[i].key) {
            edges[kept - 1].length += edges[i].length;
        } else {
            edges[kept++] = edges[i];
        }
    }
    edges.resize(kept);
    return edges;
}

// Names the leaves below node in this tree's own rooting, so the same split may be described by
// its other side for the other tree. Sorting makes the message independent of child order, and an
// explicit stack copes with very deep trees.
std::string describeSplit(const PlainTree& t, const Layout& lay, int32_t node) {
    std::vector<std::string> below;
    std::vector<int32_t> stack{node};
    while (!stack.empty()) {
        const int32_t x = stack.back();
        stack.pop_back();
        if (t.isLeaf[x]) below.push_back(t.name[x]);
        for (int32_t c = lay.firstChild[x]; c < lay.firstChild[x + 1]; ++c)
            stack.push_back(lay.children[c]);
    }
    std::sort(below.begin(), below.end());
    std::ostringstream text;
    text << "the split of " << below.size() << " leaves {";
    const size_t shown = std::min<size_t>(below.size(), 8);
    for (size_t i = 0; i < shown; ++i)
        text << (i ? ", " : "") << "'" << below[i] << "'";
    if (shown < below.size()) text << ", ...";
    text << "}";
    return text.str();
}

bool closeEnough(double x, double y, double relTolerance) {
    // The floor of 1 makes the tolerance absolute for small lengths: with 1e-3, the lengths 0.01
    // and 0.0105 pass, while 100 and 100.05 pass because the allowance grows to about 0.1.
    const double scale = std::max({1.0, std::fabs(x), std::fabs(y)});
    return std::fabs(x - y) <= relTolerance * scale;
}

// Names are checked before any split is computed, since keys only mean the same in both trees when
// the leaf sets are equal. A difference in shape is reported from both sides: four leaves joined
// as ab|cd and as ac|bd give two differing edges, one for each tree.
testing::AssertionResult compareTrees(const PlainTree& a, const PlainTree& b, double relTolerance) {
    Layout layA;
    Layout layB;
    std::string error;
    if (!buildLayout(a, layA, error)) return testing::AssertionFailure() << "tree A: " << error;
    if (!buildLayout(b, layB, error)) return testing::AssertionFailure() << "tree B: " << error;

    std::unordered_map<std::string, int32_t> indexOfName;
    indexOfName.reserve(static_cast<size_t>(a.size()));
    std::vector<int32_t> leafIndexA(static_cast<size_t>(a.size()), -1);
    std::vector<int32_t> leafIndexB(static_cast<size_t>(b.size()), -1);
    int32_t leavesA = 0;
    for (int32_t x = 0; x < a.size(); ++x) {
        if (!a.isLeaf[x]) continue;
        // Leaves are numbered from 0 in the node order of tree A; try_emplace leaves an existing
        // entry alone and reports the duplicate.
        auto [pos, fresh] = indexOfName.try_emplace(a.name[x], leavesA);
        if (!fresh)
            return testing::AssertionFailure() << "tree A has the leaf name '" << a.name[x] << "' twice";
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
        if (seen[pos->second])
            return testing::AssertionFailure() << "tree B has the leaf name '" << b.name[x] << "' twice";
        seen[pos->second] = 1;
        leafIndexB[x] = pos->second;
    }
    // Each leaf of B has been found in A and none twice, so unequal counts mean that A has leaves
    // B lacks.
    if (leavesA != leavesB)
        return testing::AssertionFailure() << "tree A has " << leavesA << " leaves, tree B " << leavesB;

    const std::vector<Edge> splitsA = collectSplits(a, layA, leafIndexA);
    const std::vector<Edge> splitsB = collectSplits(b, layB, leafIndexB);

    std::ostringstream problems;
    int reported = 0;
    const int reportLimit = 5;
    size_t i = 0;
    size_t k = 0;
    while (i < splitsA.size() || k < splitsB.size()) {
        // An ordinary merge step: the smaller key has no partner in the other list, and an
        // exhausted list counts as larger than everything. When neither flag is set the keys are
        // equal and only the lengths are left to compare.
        const bool takeA = k == splitsB.size() || (i < splitsA.size() && splitsA[i].key < splitsB[k].key);
        const bool takeB = i == splitsA.size() || (k < splitsB.size() && splitsB[k].key < splitsA[i].key);
        if (takeA) {
            if (reported++ < reportLimit)
                problems << "\n  only tree A has " << describeSplit(a, layA, splitsA[i].node);
            ++i;
        } else if (takeB) {
            if (reported++ < reportLimit)
                problems << "\n  only tree B has " << describeSplit(b, layB, splitsB[k].node);
            ++k;
        } else {
            // The order of the two tests matters: reported grows only for a real mismatch, and it
            // goes on growing past the limit so that the final message gives the full number.
            if (!closeEnough(splitsA[i].length, splitsB[k].length, relTolerance) && reported++ < reportLimit)
                problems << "\n  " << describeSplit(a, layA, splitsA[i].node) << " has length "
                         << splitsA[i].length << " in tree A and " << splitsB[k].length << " in tree B";
            ++i;
            ++k;
        }
    }
    if (reported == 0) return testing::AssertionSuccess();
    testing::AssertionResult result = testing::AssertionFailure();
    result << "the trees differ in " << reported << " edge(s):" << problems.str();
    if (reported > reportLimit) result << "\n  ...";
    return result;
}

// Checks the tables before indexing them, then roots the tree at rootLeft and hangs rootRight
// below it. With 4 leaves there are at most 2 internal nodes, numbered 4 and 5. A further node
// without a parent can pass the checks here; buildLayout refuses it.
bool fromJoinTree(const JoinTree& tree, PlainTree& out, std::string& error) {
    const int32_t n = tree.leafCount;
    if (n < 2) {
        error = "fewer than two leaves";
        return false;
    }
    if (tree.internalCount < 0 || tree.internalCount > n - 2 || tree.names.size() < static_cast<size_t>(n) ||
        tree.parent.size() < static_cast<size_t>(2 * n) ||
        tree.branchLength.size() < static_cast<size_t>(2 * n) ||
        tree.leftChild.size() < static_cast<size_t>(n) || tree.rightChild.size() < static_cast<size_t>(n)) {
        error = "the tables are not sized for " + std::to_string(n) + " leaves";
        return false;
    }
    const int32_t count = n + tree.internalCount;
    const int32_t left = tree.rootLeft;
    const int32_t right = tree.rootRight;
    if (left < 0 || left >= count || right < 0 || right >= count || left == right ||
        tree.parent[left] != -1 || tree.parent[right] != -1) {
        error = "no valid root pair";
        return false;
    }
    for (int32_t k = 0; k < tree.internalCount; ++k) {
        const int32_t l = tree.leftChild[k];
        const int32_t r = tree.rightChild[k];
        if (l < 0 || l >= count || r < 0 || r >= count || tree.parent[l] != n + k ||
            tree.parent[r] != n + k) {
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
    // The root may be a leaf, which then has a child. Its own branchLength is copied but not used,
    // because the root has no edge above it.
    out.root = left;
    out.parent[right] = left;
    // The last edge is rootEdgeLength, also for two leaves, whose line shows it in two halves.
    out.length[right] = tree.rootEdgeLength;
    return true;
}

void skipSpace(const std::string& s, size_t& pos) {
    while (pos < s.size() && (s[pos] == ' ' || s[pos] == '\t' || s[pos] == '\n' || s[pos] == '\r'))
        ++pos;
}

// A missing length is no error and leaves value as it was; only a ':' without a number after it
// fails.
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

// Reads the line in one pass with current as the innermost open group, so nesting depth costs no
// call stack. For "(a:1,(b:2,c:3):4);" the nodes are the root 0, a 1, the group 2, b 3 and c 4,
// and the length 4 goes to node 2 once its ')' has been read. The outermost parentheses are
// required, so a lone name is refused.
bool parseNewick(const std::string& s, PlainTree& t, std::string& error) {
    t = PlainTree{};
    size_t pos = 0;
    // pos is captured by reference, so the message gives the position at the time of the failure.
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
            // Newick quoting: a doubled quote stands for one quote of the name.
            std::string name;
            for (++pos;; ++pos) {
                if (pos >= s.size()) return fail("unterminated name");
                if (s[pos] != '\'') {
                    name += s[pos];
                } else if (pos + 1 < s.size() && s[pos + 1] == '\'') {
                    name += '\'';
                    ++pos;
                } else {
                    break;
                }
            }
            t.name[leaf] = name;
            ++pos;
        } else {
            const size_t start = pos;
            while (pos < s.size() && !isDelimiter(s[pos]))
                ++pos;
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
            // Kept because the length after ')' belongs to the group just closed, while current
            // moves on to its parent. In ")95:0.1" the 95 is skipped and 0.1 is stored.
            const int32_t closed = current;
            while (pos < s.size() && !isDelimiter(s[pos]))
                ++pos; // support value
            // The outermost group must be followed by ';' and nothing but white space; a length on
            // it is refused.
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

// Uniform in [0, 1) from the top 53 bits, so the numbers do not depend on the library.
double unitDraw(uint64_t& state) {
    state += 0x9e3779b97f4a7c15ULL;
    // Dropping 11 of 64 bits leaves an integer below 2^53, which a double holds exactly, so the
    // result stays below 1.
    return static_cast<double>(splitMix(state) >> 11) * 0x1.0p-53;
}

// Scales a draw to 0 .. bound - 1: with bound 5 a draw of 0.7 gives 3. The bound must be positive,
// since 0 would give -1.
int32_t indexDraw(uint64_t& state, int32_t bound) {
    const auto pick = static_cast<int32_t>(unitDraw(state) * bound);
    return pick < bound ? pick : bound - 1;
}

// Lists of leaves below nodes, grown while their sizes stay within the current step.
void growClusters(const JoinTree& tree, std::vector<std::vector<int32_t>>& lists, std::vector<char>& has,
                  size_t step) {
    const int32_t n = tree.leafCount;
    for (int32_t x = 0; x < 2 * n; ++x) {
        // The two members of the root pair have no parent, so their lists are never merged with
        // each other.
        if (!has[x] || tree.parent[x] == -1) continue;
        const int32_t p = tree.parent[x];
        const int32_t y = tree.leftChild[p - n] == x ? tree.rightChild[p - n] : tree.leftChild[p - n];
        if (!has[y] || lists[x].size() + lists[y].size() > step) continue;
        std::vector<int32_t> merged(lists[x].size() + lists[y].size());
        std::merge(lists[x].begin(), lists[x].end(), lists[y].begin(), lists[y].end(), merged.begin());
        lists[p] = std::move(merged);
        has[p] = 1;
        lists[x].clear();
        lists[y].clear();
        has[x] = has[y] = 0;
    }
}

} // namespace

testing::AssertionResult matchesGeneratingTree(const JoinTree& tree, const std::string& generatingNewick,
                                               double relTolerance) {
    PlainTree plainA;
    PlainTree plainB;
    std::string error;
    if (!fromJoinTree(tree, plainA, error)) return testing::AssertionFailure() << "tree: " << error;
    if (!parseNewick(generatingNewick, plainB, error))
        return testing::AssertionFailure() << "Newick: " << error;
    return compareTrees(plainA, plainB, relTolerance);
}

// Joins two random open nodes until two are left, which become the root pair; n must therefore be
// at least 2. Lengths lie between 0.01 and 1.
std::unique_ptr<JoinTree> randomJoinTree(int32_t n, uint64_t seed) {
    std::vector<std::string> names;
    for (int32_t i = 0; i < n; ++i) {
        std::string name = "t";
        name += std::to_string(i); // operator+ on a literal draws a false -Wrestrict from GCC 12
        names.push_back(std::move(name));
    }
    auto tree = std::make_unique<JoinTree>(n, &names);
    uint64_t state = seed;
    std::vector<int32_t> open(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i)
        open[i] = i;
    int32_t next = n;
    while (open.size() > 2) {
        const int32_t remaining = static_cast<int32_t>(open.size());
        const int32_t first = indexDraw(state, remaining);
        int32_t second = indexDraw(state, remaining - 1);
        // Skips over first without drawing again: with 5 open nodes and first = 2, the draws 0, 1,
        // 2, 3 become 0, 1, 3, 4, each equally likely.
        if (second >= first) ++second;
        const int32_t a = open[first];
        const int32_t b = open[second];
        tree->recordJoin(a, b, 0.01 + 0.99 * unitDraw(state), 0.01 + 0.99 * unitDraw(state));
        // The new node takes the lower slot and the higher one is erased, so the erase does not
        // shift it. next has to keep step with the numbers recordJoin gives to joined nodes,
        // starting at n.
        open[std::min(first, second)] = next++;
        open.erase(open.begin() + std::max(first, second));
    }
    tree->setRoot(open[0], open[1], 0.01 + 0.99 * unitDraw(state));
    return tree;
}

// Applies random moves to a copy. About half swap the two children of a node, which leaves the
// unrooted tree as it is; the others exchange two leaves. A move that picks one leaf twice or two
// siblings is used up without effect.
std::unique_ptr<JoinTree> perturbedCopy(const JoinTree& tree, int32_t moves, uint64_t seed) {
    auto copy = std::make_unique<JoinTree>(tree);
    JoinTree& t = *copy;
    const int32_t n = t.leafCount;
    // The support counts belong to the tree before the moves and would not fit the changed
    // clusters.
    std::fill(t.supportCount.begin(), t.supportCount.end(), 0);
    t.replicateCount = 0;
    uint64_t state = seed;
    // Replaces child `from` of node `up` (or of the root pair when up is -1) by `to`.
    auto relink = [&t, n](int32_t up, int32_t from, int32_t to) {
        if (up == -1) {
            (t.rootLeft == from ? t.rootLeft : t.rootRight) = to;
        } else {
            (t.leftChild[up - n] == from ? t.leftChild[up - n] : t.rightChild[up - n]) = to;
        }
    };
    for (int32_t move = 0; move < moves; ++move) {
        // The count is tested first because indexDraw needs a positive bound; a tree of two leaves
        // has no internal node.
        if (t.internalCount > 0 && unitDraw(state) < 0.5) {
            const int32_t k = indexDraw(state, t.internalCount);
            std::swap(t.leftChild[k], t.rightChild[k]);
            continue;
        }
        const int32_t x = indexDraw(state, n);
        const int32_t y = indexDraw(state, n);
        const int32_t px = t.parent[x];
        const int32_t py = t.parent[y];
        if (x == y || px == py) continue;
        // Both child links are changed through the saved parents before the parent entries are
        // swapped. The branch lengths are swapped too, so each leaf takes over the length entry of
        // the place it moves to.
        relink(px, x, y);
        relink(py, y, x);
        std::swap(t.parent[x], t.parent[y]);
        std::swap(t.branchLength[x], t.branchLength[y]);
    }
    return copy;
}

// Adds one to the support of each internal node of tree whose leaf set also lies below a node of
// replicate. Leaves are matched by index, not by name, and a set is not matched with its
// complement. A replicate with another leaf count still raises replicateCount but supports
// nothing.
void compareByGrowingClusters(JoinTree& tree, const JoinTree& replicate) {
    ++tree.replicateCount;
    const int32_t n = tree.leafCount;
    if (replicate.leafCount != n) return;
    std::vector<int32_t> match(2 * static_cast<size_t>(n), -1);
    std::vector<std::vector<int32_t>> mine(2 * static_cast<size_t>(n));
    std::vector<std::vector<int32_t>> theirs(2 * static_cast<size_t>(n));
    std::vector<char> hasMine(2 * static_cast<size_t>(n), 0);
    std::vector<char> hasTheirs(2 * static_cast<size_t>(n), 0);
    for (int32_t x = 0; x < n; ++x) {
        match[x] = x;
        mine[x] = {x};
        theirs[x] = {x};
        hasMine[x] = hasTheirs[x] = 1;
    }
    // Sizes grow by one because a list of exactly s leaves cannot be merged further during step s:
    // one more leaf would exceed the limit. Equal sets of size s are therefore present in both
    // trees at the same moment, and each node is counted at one step only.
    for (int32_t s = 2; s <= n - 1; ++s) {
        const auto step = static_cast<size_t>(s);
        growClusters(tree, mine, hasMine, step);
        growClusters(replicate, theirs, hasTheirs, step);
        for (int32_t j = n; j < 2 * n; ++j) {
            if (!hasMine[j] || mine[j].size() != step) continue;
            // Tries the likely answer first: for a join of leaves 0 and 1, match[0] is 0 and the
            // parent of leaf 0 in replicate is the candidate. It counts only if the lists are
            // equal; otherwise all internal nodes are searched.
            const int32_t m = match[tree.leftChild[j - n]];
            if (m != -1) {
                const int32_t q = replicate.parent[m];
                if (q != -1 && hasTheirs[q] && theirs[q] == mine[j]) match[j] = q;
            }
            for (int32_t k = n; match[j] == -1 && k < 2 * n; ++k)
                if (hasTheirs[k] && theirs[k] == mine[j]) match[j] = k;
            if (match[j] != -1) ++tree.supportCount[j - n];
        }
    }
}

// Branch order and the choice of root pair make no difference here, because both trees are reduced
// to splits before they are compared.
testing::AssertionResult sameUnrootedTree(const JoinTree& a, const JoinTree& b, double relTolerance) {
    PlainTree plainA;
    PlainTree plainB;
    std::string error;
    if (!fromJoinTree(a, plainA, error)) return testing::AssertionFailure() << "tree A: " << error;
    if (!fromJoinTree(b, plainB, error)) return testing::AssertionFailure() << "tree B: " << error;
    return compareTrees(plainA, plainB, relTolerance);
}

// The same comparison for two Newick lines; a line with two members at the top equals one with
// three when the two top lengths add up to the single edge between them.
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
