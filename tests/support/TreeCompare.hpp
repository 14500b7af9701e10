// Compares trees as unrooted trees with edge lengths, for tests that check the joiners against
// each other or against a known tree. Every pass is iterative, so 200,000-leaf trees are fine.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "tree/JoinTree.hpp"

/// Same unrooted tree: same leaf-name set, same splits, and every edge length equal within relTolerance
/// (relative, with an absolute floor of relTolerance for values near 0). The message says what differs.
/// The edge between the root pair counts with rootEdgeLength, as the Newick line shows it (for two
/// leaves, both halves together). Leaf names must be unique.
testing::AssertionResult sameUnrootedTree(const JoinTree& a, const JoinTree& b, double relTolerance = 1e-4);

/// The same for two Newick lines as quorvex writes them: quoted or bare names, lengths after ':',
/// support values after ')' (ignored); in a quoted name a doubled quote stands for one quote.
/// Two edges meeting in a node of degree 2 (a top level of two members) count as one edge.
testing::AssertionResult sameUnrootedTree(const std::string& newickA, const std::string& newickB,
                                          double relTolerance = 1e-4);

/// The tree's Newick line as writeNewick writes it (line end included).
std::string newickOf(const JoinTree& tree);

/// A joiner's tree against the tree its additive matrix came from (GeneratedMatrix::newick).
testing::AssertionResult matchesGeneratingTree(const JoinTree& tree, const std::string& generatingNewick,
                                               double relTolerance = 1e-4);

/// A random complete tree of n >= 2 leaves named "t0", "t1", ...: random pairs of the remaining
/// nodes are joined, lengths uniform in (0.01, 1). Deterministic for a seed.
std::unique_ptr<JoinTree> randomJoinTree(int32_t n, uint64_t seed);

/// A copy of tree with `moves` random changes: two leaves trade places, or a node's children
/// trade sides. Support counts are reset. Deterministic for a seed.
std::unique_ptr<JoinTree> perturbedCopy(const JoinTree& tree, int32_t moves, uint64_t seed);

/// Bootstrap comparison done the slow, literal way: leaf lists grown size by size and compared
/// element by element. The reference that compareWith must agree with; trees of equal size only.
void compareByGrowingClusters(JoinTree& tree, const JoinTree& replicate);
