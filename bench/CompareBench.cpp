// Cost of the bootstrap comparison of two trees and of writing a large tree as Newick.
#include <algorithm>
#include <cstdio>
#include <ostream>
#include <streambuf>

#include "bench/Bench.hpp"
#include "tests/support/TreeCompare.hpp"
#include "tree/JoinTree.hpp"

namespace {

// Milliseconds per comparison, best of a few rounds; the support counts of the last round are
// kept in tree.
double timeCompare(JoinTree& tree, const JoinTree& replicate, int rounds, int perRound) {
    // Larger than any real timing, so the first round replaces it.
    double best = 1e300;
    for (int r = 0; r < rounds; ++r) {
        const double start = benchNow();
        for (int k = 0; k < perRound; ++k)
            tree.compareWith(replicate);
        // Each round is averaged over perRound calls, which makes short comparisons measurable,
        // and the minimum favours the round least disturbed by other load.
        best = std::min(best, (benchNow() - start) / perRound);
    }
    return best * 1e3;
}

// Times compareWith on three degrees of similarity and checks its counts against the slow
// reference method; a mismatch makes the status 1.
int runCompareBench(const BenchContext& context) {
    const int32_t n = context.smoke ? 300 : 20000;
    const int rounds = context.smoke ? 1 : 5;
    const int perRound = context.smoke ? 2 : 20;
    auto tree = randomJoinTree(n, 11);
    auto identical = perturbedCopy(*tree, 0, 1);
    // Moves 201 leaves for 20000 and 4 for the 300 of a smoke run; the + 1 guarantees at least
    // one.
    auto similar = perturbedCopy(*tree, n / 100 + 1, 2);
    auto unrelated = randomJoinTree(n, 12);

    struct Case {
        const char* name;
        const JoinTree* replicate;
    };
    const Case cases[] = {{"identical", identical.get()},
                          {"1% leaves moved", similar.get()},
                          {"unrelated random", unrelated.get()}};
    std::printf("compareWith on %d leaves (ms per comparison, best of %d x %d):\n", n, rounds, perRound);
    int status = 0;
    for (const Case& c : cases) {
        // Each case starts from its own copy, so counts left by one comparison cannot reach the
        // next.
        auto fresh = perturbedCopy(*tree, 0, 1);
        const double ms = timeCompare(*fresh, *c.replicate, rounds, perRound);
        int32_t matched = 0;
        // A tree of n leaves has n - 2 joins below the root, each with its own support count; a
        // count above zero means the replicate contains that cluster.
        for (int32_t k = 0; k < n - 2; ++k)
            matched += fresh->supportCount[k] > 0;
        std::printf("  %-18s %9.3f ms  %6d of %d clusters found\n", c.name, ms, matched, n - 2);

        // The literal size-by-size growth of leaf lists, once, as the yardstick and the check.
        auto reference = perturbedCopy(*tree, 0, 1);
        const double start = benchNow();
        compareByGrowingClusters(*reference, *c.replicate);
        const double referenceMs = (benchNow() - start) * 1e3;
        // The timed copy went through many comparisons. A new one gets a single comparison, as the
        // reference did, so the two sets of counts can be compared directly.
        fresh = perturbedCopy(*tree, 0, 1);
        fresh->compareWith(*c.replicate);
        const bool same = fresh->supportCount == reference->supportCount;
        std::printf("  %-18s %9.1f ms  growing lists by size (%.0fx slower), counts %s\n", "", referenceMs,
                    referenceMs / ms, same ? "identical" : "DIFFER");
        if (!same) status = 1;
    }
    // This is the peak of the whole process, so benchmarks run earlier in it count too.
    std::printf("peak memory: %.1f MB\n", static_cast<double>(peakResidentBytes()) / 1e6);
    return status;
}

// Counts what is written and drops it, so the time is the writer's alone.
class CountingBuffer : public std::streambuf {
  public:
    size_t bytes = 0;

  protected:
    std::streamsize xsputn(const char*, std::streamsize count) override {
        bytes += static_cast<size_t>(count);
        return count;
    }
    // The buffer has no put area, so single characters arrive here one by one, while strings go
    // through xsputn. not_eof reports success to the stream; returning eof would make it fail.
    int_type overflow(int_type c) override {
        if (!traits_type::eq_int_type(c, traits_type::eof())) ++bytes;
        return traits_type::not_eof(c);
    }
};

// A caterpillar, the deepest possible tree, next to a random one of the same size.
JoinTree caterpillar(int32_t n) {
    JoinTree tree(n, nullptr);
    for (int32_t i = 0; i < n; ++i)
        tree.appendName(std::string("taxon_").append(std::to_string(i)));
    tree.recordJoin(0, 1, 0.5, 0.5);
    // Join number k creates node n + k, so each step joins the newest node with the next leaf. For
    // n = 5 the joins are (0,1), (5,2) and (6,3), creating nodes 5, 6 and 7, and the root then
    // takes node 7, which is 2n - 3, and leaf 4.
    for (int32_t i = 2; i < n - 1; ++i)
        tree.recordJoin(n + i - 2, i, 0.0123456, 1.0 / i);
    tree.setRoot(2 * n - 3, n - 1, 0.125f);
    return tree;
}

// Only measures and has no result to check, so it returns 0.
int runNewickBench(const BenchContext& context) {
    const int32_t n = context.smoke ? 1000 : 200000;
    const int rounds = context.smoke ? 1 : 5;
    JoinTree deep = caterpillar(n);
    auto random = randomJoinTree(n, 5);
    random->replicateCount = 100; // support values on every internal node
    struct Case {
        const char* name;
        const JoinTree* tree;
    };
    const Case cases[] = {{"caterpillar", &deep}, {"random, support", random.get()}};
    std::printf("writeNewick on %d leaves (best of %d):\n", n, rounds);
    for (const Case& c : cases) {
        double best = 1e300;
        size_t bytes = 0;
        for (int r = 0; r < rounds; ++r) {
            // A new sink per round keeps bytes at the size of one output instead of a running
            // total.
            CountingBuffer sink;
            std::ostream out(&sink);
            const double start = benchNow();
            c.tree->writeNewick(out);
            best = std::min(best, benchNow() - start);
            bytes = sink.bytes;
        }
        // Throughput uses the best round: 8 MB written in 0.04 s shows as 200 MB/s.
        std::printf("  %-16s %8.1f ms  %6.1f MB  %6.0f MB/s\n", c.name, best * 1e3,
                    static_cast<double>(bytes) / 1e6, static_cast<double>(bytes) / 1e6 / best);
    }
    return 0;
}

BenchRegistration compareRegistration{"compare", &runCompareBench};
BenchRegistration newickRegistration{"newick", &runNewickBench};

} // namespace
