#include "tree/JoinTree.hpp"

JoinTree::JoinTree(int32_t leafCount, const std::vector<std::string>* names) : leafCount(leafCount) {
    (void)names;
}
void JoinTree::appendName(std::string) {}
void JoinTree::recordJoin(int32_t, int32_t, double, double) {}
void JoinTree::setRoot(int32_t, int32_t, float) {}
void JoinTree::writeNewick(std::ostream&) const {}
void JoinTree::compareWith(const JoinTree&) {}
