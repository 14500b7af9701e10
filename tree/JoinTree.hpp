// The tree every joiner builds: leaves are matrix rows, the k-th join creates node leafCount + k,
// and the last two nodes stay unjoined as the root pair. Written as one Newick line.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

class JoinTree {
  public:
    /// Allocates the tables for leafCount leaves; the first leafCount names of names are copied
    /// when names is given (it holds at least that many), otherwise names are appended later
    /// with appendName.
    JoinTree(int32_t leafCount, const std::vector<std::string>* names);

    void appendName(std::string name);
    /// Records the next internal node, leafCount + internalCount, with children a and b.
    void recordJoin(int32_t a, int32_t b, double lengthA, double lengthB);
    /// Records the two nodes left after the last join and the whole distance between them, the
    /// length of the edge that joins them.
    void setRoot(int32_t a, int32_t b, double distance);
    /// Writes the tree as one Newick line, then a line end, then flushes. Needs the root pair.
    void writeNewick(std::ostream& out) const;
    /// Counts, for every internal node, whether the replicate has the same cluster (the same
    /// leaves below a node); a replicate of another leaf count is fatal.
    void compareWith(const JoinTree& replicate);
    /// The counting of compareWith into counts (leafCount slots, indexed like supportCount),
    /// leaving this tree as it is: replicates can be compared on several threads or processes
    /// and their counts summed with addSupport. The replicate has this tree's leaf count.
    void countMatches(const JoinTree& replicate, std::vector<int32_t>& counts) const;
    /// Adds counts summed over `replicates` comparisons made by countMatches.
    void addSupport(const std::vector<int32_t>& counts, int32_t replicates);

    std::vector<int32_t> supportCount;
    int32_t rootLeft = -1;
    int32_t rootRight = -1;
    std::vector<double> branchLength;
    std::vector<int32_t> leftChild;
    std::vector<int32_t> rightChild;
    std::vector<int32_t> parent;
    std::vector<std::string> names;
    int32_t leafCount = 0;
    int32_t internalCount = 0;
    int32_t nameCount = 0;
    double rootEdgeLength = 0.0;
    int32_t replicateCount = 0;

  private:
    void appendSupport(std::string& line, int32_t node) const;
    void appendLeaf(std::string& line, int32_t leaf, double length) const;
    void appendChildText(std::string& line, int32_t node) const;
};
