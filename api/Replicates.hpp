// Bootstrap replicates side by side. Replicate r is drawn by a generator seeded from (seed, r)
// alone and the replicates' cluster counts are summed, so the support never depends on how the
// replicates are dealt to threads.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "api/Quorvex.hpp"

/// The bytes a resampled copy of the alignment holds.
double sampleBytes(const dataloader& alignment);

/// How many of `replicates` replicates of n taxa to build side by side on `threads` threads with
/// the given tree variant and memory budget: 1 unless the variant is the in-memory sorted or the
/// naive one (the others were chosen because one tree fills the budget), and never more than the
/// budget holds.
int32_t replicatesSideBySide(Variant variant, int32_t threads, int32_t replicates, int32_t n,
                             double alignmentBytes, double budget);

/// Builds the `count` replicates share, share + shares, share + 2 * shares, ... of alignment on
/// `workers` threads, build(sample) making each replicate's tree, compares each with tree and
/// returns the summed counts (leafCount slots, as JoinTree::countMatches fills them). done() runs
/// on the calling thread once per finished replicate. The first failure of a replicate is
/// rethrown here once every thread has stopped; replicates not yet begun are skipped.
std::vector<int32_t>
countReplicatesSideBySide(const JoinTree& tree, const dataloader& alignment, uint64_t seed, int32_t count,
                          int32_t share, int32_t shares, int32_t workers,
                          const std::function<std::unique_ptr<JoinTree>(const dataloader& sample)>& build,
                          const std::function<void()>& done);
