// Bootstrap support. Replicate r is drawn by a generator seeded from (seed, r) alone and the
// replicates' cluster counts are summed, so the support written never depends on how the
// replicates are dealt to threads or to processes.
#pragma once

#include <cstdint>
#include <vector>

#include "core/ProgressMeter.hpp"
#include "tree/JoinTree.hpp"

class dataloader;

/// Builds the replicates r of 0 .. total - 1 with r % shares == share, each from its own sample
/// of loader's columns, compares each with tree and returns the summed counts (leafCount slots,
/// indexed like supportCount); tree is left as it is. The replicates run side by side on the
/// run's threads where memory allows; progress advances by progressStep per replicate (0 means
/// 1 / (total + 1)).
std::vector<int32_t> countSupport(const JoinTree& tree, const dataloader& loader, uint64_t seed,
                                  int32_t total, int32_t share, int32_t shares, ProgressMeter& progress,
                                  double progressStep = 0);

/// What runBootstrap uses to count the support of all replicates: countSupport over one share
/// unless another counter is set (the MPI executable deals the replicates to its processes).
using SupportCounter = std::vector<int32_t> (*)(const JoinTree& tree, const dataloader& loader, uint64_t seed,
                                                int32_t total, ProgressMeter& progress);
/// nullptr restores countSupport over one share.
void setSupportCounter(SupportCounter counter);
SupportCounter supportCounter();

/// How many replicates run side by side for the run's threads, `replicates` to build, the
/// taxa and the alignment's size in bytes: 1 unless the tree variant is the in-memory sorted or
/// the naive one, and never more than the memory budget holds.
int32_t replicateWorkers(int32_t threads, int32_t replicates, int32_t n, double alignmentBytes);
