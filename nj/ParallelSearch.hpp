// The search for the next pair, spread over a team of threads with exactly the serial outcome.
//
// A parallel search splits the rows it visits into runs, scanned side by side, each against an
// upper bound of the value the serial search would hold there: such a scan reads at least what
// the serial one reads and writes down every step where the serial one could take a new best or
// stop a row. Replaying those steps in the serial order against the true value then picks exactly
// the serial pair (ties included) and moves the start rows as the serial search does. A scan may
// change a row's layout as it reads it (sort more of it, compact it) only in ways that leave the
// order of the row's live entries as it is, so a row read further than the serial search would
// have read it is met by later searches as it would have been.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <type_traits>
#include <vector>

#include "nj/SortedEntry.hpp"
#include "nj/SortedSearchProfile.hpp"
#include "nj/WorkerTeam.hpp"

/// One step for the replay. A sorted entry: its stop value (entry - bound) is tested first, then
/// its criterion value. A pair without a stop test has stop = -infinity. A stop test alone (the
/// end of a row's sorted entries when the last one read was not written down) has column = -1.
struct SearchRecord {
    int32_t row;
    int32_t column;
    float value;
    float stop;
    float distance;
};

/// A scan of a whole row's distances that a scan run in parallel leaves to the team: one row's
/// scan would keep one member busy while the others wait. limit is the scan's bound when it was
/// left; the pair found is the row's least value below it, the first in row order among equal
/// ones (column -1: none), which is what the scan would have taken last.
struct DeferredScan {
    int32_t row;
    double limit;
    int32_t record; // the record it stands in for, in its piece's records
    int32_t column = -1;
    float value = 0.0f;
    float distance = 0.0f;
};

/// What a scan run in parallel holds: an upper bound of the serial search's best value at the
/// same point, lowered by its own steps, and the steps it writes down. A scan calls best() for
/// its tests, take() for a sorted entry below it, candidate() for a pair without a stop test
/// below it, and endOfEntries() when a row's sorted entries run out.
struct RecordingBest {
    double bound;
    std::vector<SearchRecord>* records;
    SortedEntry* sortScratch;
    int32_t member;   // of the team, for scratch of the scan's own
    int64_t work = 0; // entries read, as the scan counts them
    double best() const { return bound; }
    void addWork(int64_t entries) { work += entries; }
    /// The serial value after such an entry is at most the larger of the two: the entry is either
    /// taken or stops the row.
    void take(int32_t row, int32_t column, float value, float stop, float distance) {
        records->push_back(SearchRecord{row, column, value, stop, distance});
        bound = std::max(static_cast<double>(value), static_cast<double>(stop));
    }
    /// A pair after the row's sorted entries (a direct scan of its distances) is met by the serial
    /// search only if none of those entries stopped the row; one that did stop it left a value
    /// at most its stop value, and so at most the last one read.
    void candidate(int32_t row, int32_t column, float value, float distance) {
        records->push_back(SearchRecord{row, column, value, -INFINITY, distance});
        bound = row == entriesEndRow ? std::max(static_cast<double>(value), entriesEndStop)
                                     : static_cast<double>(value);
    }
    /// lastStop is the stop value of the last live entry read, not written down when lastTaken
    /// is false.
    void endOfEntries(int32_t row, bool anyRead, bool lastTaken, float lastStop) {
        if (anyRead && !lastTaken) records->push_back(SearchRecord{row, -1, 0.0f, lastStop, 0.0f});
        entriesEndRow = row;
        entriesEndStop = anyRead ? static_cast<double>(lastStop) : -INFINITY;
    }
    int32_t entriesEndRow = -1; // the row whose sorted entries ran out last, and their last stop value
    double entriesEndStop = -INFINITY;
    std::vector<DeferredScan>* deferred = nullptr;
    /// Leaves the scan of row x's distances to the team, after this scan: the bound stays as it
    /// is, an upper bound still, and the pair found takes the place of the record written now.
    void defer(int32_t row) {
        deferred->push_back(DeferredScan{row, bound, static_cast<int32_t>(records->size())});
        records->push_back(SearchRecord{row, -1, 0.0f, -INFINITY, 0.0f});
    }
    /// Scratch of n entries for sorting more of a row.
    SortedEntry* buffer() const { return sortScratch; }
};

class ParallelSearch {
  public:
    // Searches over fewer rows than this run on the calling thread. From here on the team pays
    // on 15 cores (Rfam's 4,757 taxa: 0.62 s with 2,048, 0.45 s with 1,024, 0.39 s with 512) and
    // the chooser keeps the search alone where it does not.
    static constexpr int32_t minimumRows = 1024;
    // Rows scanned serially before the rest is split: from the row of the last best pair, they
    // give the parallel scans a tight bound from the start. The members wait for them, and they
    // were written by another member: at 16,000 taxa, 16 rows cost about 2 µs a search, 4 rows
    // 0.75 µs, for 0.1 % more entries read.
    static constexpr int32_t warmUpRows = 4;
    static constexpr int32_t chunksPerMember = 4;
    // Rows ahead of the scan whose first entry's line is asked for: a scan that reads the
    // entry's node finds it written by another member in the last update, a wait otherwise.
    static constexpr int32_t lookAhead = 8;

    /// For the rows the search will visit: ahead(x, best) asks for what the scan of row x against
    /// best reads first of what others wrote, and ahead.row(x) for row x's own state.
    struct NoLookAhead {
        void operator()(int32_t, double) const {}
        void row(int32_t) const {}
    };
    struct NoSideTask {
        void operator()() const {}
    };
    /// resolve(scans) finds the pair of each deferred scan; scans none defer need none.
    struct NoDeferredScans {
        void operator()(std::vector<DeferredScan>&) const {}
    };

    /// Visits rowAt(0), ..., rowAt(count - 1) in that order as the serial search does:
    /// scan(x, best, profile) scans row x against best, which is `serial` (the joiner's own,
    /// with the calls of RecordingBest) or a RecordingBest; take(record) makes a replayed step
    /// the new best. Rows are spread over team when it has more than one member and the rows
    /// are many; n is the length of the sort scratch the scans need (0: none).
    /// firstSlot, when not negative, says that step s visits slot (firstSlot + s) mod count of
    /// rows cut into team->size() equal slices of slots, as the join steps on the team cut them:
    /// then each member scans the rows of its own slice, which are in its cache. ahead(x, best)
    /// is called for the row lookAhead steps before its scan. side() is serial work of the caller's
    /// that needs nothing of the search: it runs once, first, or while the members scan.
    /// resolve(scans) finds the pairs of the scans the parallel ones deferred, before the replay.
    template <class RowAt, class Scan, class Serial, class Take, class Ahead = NoLookAhead,
              class Side = NoSideTask, class Resolve = NoDeferredScans>
    void run(WorkerTeam* team, int32_t n, int32_t count, RowAt&& rowAt, Scan&& scan, Serial& serial,
             Take&& take, SortedSearchProfile* profile, int32_t firstSlot = -1, Ahead ahead = {},
             Side side = {}, Resolve resolve = {}) {
        work = 0;
        if (team == nullptr || team->size() < 2 || count < minimumRows) {
            side();
            // The rows' nodes were written on this thread: nothing to ask for ahead.
            NoLookAhead none;
            scanSteps(count, rowAt, scan, serial, profile, none);
            return;
        }
        const bool onTeam = chooser.choose();
        const auto started = std::chrono::steady_clock::now();
        if (!onTeam) {
            side();
            scanSteps(count, rowAt, scan, serial, profile, ahead);
        } else {
            runOnTeam(*team, n, count, rowAt, scan, serial, take, profile, firstSlot, ahead, side, resolve);
        }
        chooser.record(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(),
                       count);
    }

  private:
    /// Scans row x against best. A scan that returns true passed the row over at its first test,
    /// having read and counted nothing: such rows are counted here, in a register, as one entry
    /// and one row stopped at once each. Most rows of a search end so, and a count in memory per
    /// row made each wait for the one before.
    template <class Scan, class Best>
    static int64_t scanOrPass(Scan& scan, int32_t x, Best& best, SortedSearchProfile* profile) {
        if constexpr (std::is_same_v<decltype(scan(x, best, profile)), bool>) {
            return scan(x, best, profile) ? 1 : 0;
        } else {
            scan(x, best, profile);
            return 0;
        }
    }
    template <class Best> static void countPassed(int64_t passed, Best& best, SortedSearchProfile* profile) {
        if (passed == 0) return;
        best.addWork(passed);
        if (profile != nullptr) profile->addPassedOver(passed);
    }
    template <class RowAt, class Scan, class Best, class Ahead>
    static void scanSteps(int32_t end, RowAt& rowAt, Scan& scan, Best& best, SortedSearchProfile* profile,
                          Ahead& ahead) {
        int64_t passed = 0;
        for (int32_t step = 0; step < end; ++step) {
            if (step + lookAhead < end) ahead(rowAt(step + lookAhead), best.best());
            passed += scanOrPass(scan, rowAt(step), best, profile);
        }
        countPassed(passed, best, profile);
    }

    // A chunk's bound goes with the search it belongs to, so that a chunk that has not started
    // yet reads as the search's start: nothing resets the chunks between searches.
    static uint64_t stampedBound(uint32_t search, double bound) {
        // Rounded up: it must stay an upper bound of the serial value.
        float value = static_cast<float>(bound);
        if (static_cast<double>(value) < bound) value = std::nextafter(value, INFINITY);
        uint32_t bits;
        std::memcpy(&bits, &value, sizeof bits);
        return (static_cast<uint64_t>(search) << 32) | bits;
    }
    static double boundOf(uint64_t stamped, uint32_t search, double start) {
        if (static_cast<uint32_t>(stamped >> 32) != search) return start;
        const auto bits = static_cast<uint32_t>(stamped);
        float value;
        std::memcpy(&value, &bits, sizeof value);
        return std::min(start, static_cast<double>(value));
    }

    // The steps of chunk k, and the place of each chunk in step order.
    struct Piece {
        int32_t begin;
        int32_t end;
    };
    std::vector<Piece> pieces;
    std::vector<int32_t> placeOfPiece;

    /// Cuts steps [warmUpRows, count) into members * chunksPerMember pieces, pinned (firstSlot
    /// not negative): chunksPerMember pieces of each member's slice of slots, in slice order.
    void cutPieces(int32_t members, int32_t count, int32_t firstSlot) {
        const int32_t chunks = members * chunksPerMember;
        pieces.resize(static_cast<size_t>(chunks));
        placeOfPiece.resize(static_cast<size_t>(chunks));
        int32_t place = 0; // the pieces are cut in step order
        auto split = [&](int32_t first, int32_t begin, int32_t end, int32_t parts) {
            begin = std::max(begin, warmUpRows);
            end = std::max(end, begin);
            for (int32_t q = 0; q < parts; ++q) {
                pieces[first + q] =
                    Piece{begin + static_cast<int32_t>(static_cast<int64_t>(end - begin) * q / parts),
                          begin + static_cast<int32_t>(static_cast<int64_t>(end - begin) * (q + 1) / parts)};
                placeOfPiece[first + q] = place++;
            }
        };
        if (firstSlot < 0) {
            split(0, 0, count, chunks);
            return;
        }
        firstSlot %= count;
        auto low = [&](int32_t slice) {
            return static_cast<int32_t>(static_cast<int64_t>(count) * slice / members);
        };
        // The slice of the first step: its rows from there on come first, those before it last.
        int32_t home = 0;
        while (home + 1 < members && low(home + 1) <= firstSlot)
            ++home;
        const int32_t homeLow = low(home);
        const int32_t homeHigh = low(home + 1);
        const bool cut = firstSlot > homeLow;
        split(home * chunksPerMember, 0, homeHigh - firstSlot, cut ? chunksPerMember / 2 : chunksPerMember);
        for (int32_t next = 1; next < members; ++next) {
            const int32_t slice = (home + next) % members;
            const int32_t begin =
                low(slice) >= firstSlot ? low(slice) - firstSlot : low(slice) - firstSlot + count;
            split(slice * chunksPerMember, begin, begin + (low(slice + 1) - low(slice)), chunksPerMember);
        }
        if (cut)
            split(home * chunksPerMember + chunksPerMember / 2, count - (firstSlot - homeLow), count,
                  chunksPerMember - chunksPerMember / 2);
    }

    template <class RowAt, class Scan, class Serial, class Take, class Ahead, class Side, class Resolve>
    void runOnTeam(WorkerTeam& teamRef, int32_t n, int32_t count, RowAt& rowAt, Scan& scan, Serial& serial,
                   Take& take, SortedSearchProfile* profile, int32_t firstSlot, Ahead& ahead, Side& side,
                   Resolve& resolve) {
        WorkerTeam* team = &teamRef;
        // The first rows' state was written by the members that own them: asked for before the
        // hand-over, it is in by the time the warm-up reads it.
        for (int32_t step = 0; step < warmUpRows; ++step)
            ahead.row(rowAt(step));
        const int32_t members = team->size();
        const int32_t chunks = members * chunksPerMember;
        if (chunkCount != chunks) {
            chunkCount = chunks;
            chunkState = std::make_unique<ChunkState[]>(static_cast<size_t>(chunks));
            chunkBounds = std::make_unique<BoundLine[]>(static_cast<size_t>(chunks + boundsPerLine - 1) /
                                                        boundsPerLine);
            memberSortBuffers.resize(static_cast<size_t>(members));
            for (auto& buffer : memberSortBuffers)
                if (n > 0) buffer = std::make_unique_for_overwrite<SortedEntry[]>(static_cast<size_t>(n));
        }
        if (profile != nullptr && memberProfiles.size() != static_cast<size_t>(members))
            memberProfiles.assign(static_cast<size_t>(members), MemberProfile{});
        const uint32_t search = ++searches;
        cutPieces(members, count, firstSlot);
        // The calling thread scans the first rows while the members come in: the serial value
        // after them is every piece's start.
        auto warmUp = [&] {
            try {
                scanSteps(warmUpRows, rowAt, scan, serial, profile, ahead);
            } catch (...) {
                warmedUp.search.store(search, std::memory_order_release); // the step fails as a whole
                throw;
            }
            warmedUp.start = serial.best();
            warmedUp.search.store(search, std::memory_order_release);
            side();
        };
        auto scanPiece = [&](int32_t chunk, int32_t member) {
            // What the piece reads of the caller's and its own, and the state of its first rows,
            // are asked for while the warm-up runs: waited for after it, each is a wait in a row.
            // Records and bounds go by the piece's place in step order. Each chunk resets its own
            // state: the lines stay with the member that writes them.
            const int32_t k = placeOfPiece[chunk];
            const int32_t begin = pieces[chunk].begin;
            const int32_t end = pieces[chunk].end;
            ChunkState& state = chunkState[k];
            state.records.clear();
            state.deferred.clear();
            for (int32_t step = begin; step < std::min(end, begin + lookAhead); ++step)
                ahead(rowAt(step), INFINITY);
            for (int32_t polls = 0; warmedUp.search.load(std::memory_order_acquire) != search; ++polls)
                WorkerTeam::waitAWhile(polls);
            const double start = warmedUp.start;
            RecordingBest best{start, &state.records, memberSortBuffers[member].get(), member};
            best.deferred = &state.deferred;
            // A run before this one ends with the serial value at most its bound now. Read once:
            // reading them again as the run goes costs more (their lines move between cores as
            // they fall) than the tighter bound saves.
            for (int32_t j = 0; j < k; ++j)
                best.bound =
                    std::min(best.bound, boundOf(boundAt(j).load(std::memory_order_relaxed), search, start));
            std::atomic<uint64_t>& ownBound = boundAt(k);
            SortedSearchProfile* counts = profile != nullptr ? &memberProfiles[member].counts : nullptr;
            int64_t passed = 0;
            for (int32_t step = begin; step < end; ++step) {
                if (step + lookAhead < end) ahead(rowAt(step + lookAhead), best.bound);
                const double before = best.bound;
                passed += scanOrPass(scan, rowAt(step), best, counts);
                if (best.bound < before)
                    ownBound.store(stampedBound(search, best.bound), std::memory_order_relaxed);
            }
            countPassed(passed, best, counts);
            state.work = best.work;
        };
        team->runWithSide(chunks, firstSlot >= 0, scanPiece, warmUp);
        int64_t total = 0;
        for (int32_t k = 0; k < chunks; ++k)
            total += chunkState[k].work;
        work = total;
        if constexpr (!std::is_same_v<Resolve, NoDeferredScans>) {
            deferredScans.clear();
            for (int32_t k = 0; k < chunks; ++k)
                deferredScans.insert(deferredScans.end(), chunkState[k].deferred.begin(),
                                     chunkState[k].deferred.end());
            if (!deferredScans.empty()) {
                resolve(deferredScans);
                size_t next = 0;
                for (int32_t k = 0; k < chunks; ++k)
                    for (size_t i = 0; i < chunkState[k].deferred.size(); ++i, ++next) {
                        const DeferredScan& scan = deferredScans[next];
                        if (scan.column >= 0)
                            chunkState[k].records[static_cast<size_t>(scan.record)] =
                                SearchRecord{scan.row, scan.column, scan.value, -INFINITY, scan.distance};
                    }
            }
        }
        for (int32_t k = 0; k < chunks; ++k) {
            const std::vector<SearchRecord>& records = chunkState[k].records;
            int32_t stoppedRow = -1;
            for (const SearchRecord& record : records) {
                if (record.row == stoppedRow) continue;
                if (static_cast<double>(record.stop) >= serial.best()) {
                    stoppedRow = record.row;
                    continue;
                }
                if (record.column >= 0 && static_cast<double>(record.value) < serial.best()) take(record);
            }
        }
    }

  public:
    /// Adds what the members counted since the last call into profile. They count on lines of
    /// their own for a whole tree: gathered after every search, each search would wait for every
    /// member's lines, which the production path never does.
    void addMemberCounts(SortedSearchProfile& profile) {
        for (MemberProfile& member : memberProfiles) {
            profile.addCounts(member.counts);
            member.counts = SortedSearchProfile{};
        }
    }

    /// The work the parallel scans of the last search counted (0 when it ran serially).
    int64_t parallelWork() const { return work; }

  private:
    StepChooser chooser;
    int64_t work = 0;
    std::vector<DeferredScan> deferredScans; // of the last search, in step order
    // Each chunk's on lines of its own: its scan writes them as it goes.
    struct alignas(64) ChunkState {
        std::vector<SearchRecord> records;
        std::vector<DeferredScan> deferred;
        int64_t work = 0;
    };
    // The chunks' bounds (stampedBound) side by side, by place: a chunk reads all of those
    // before it as it starts, a few lines instead of one per chunk, and writes its own only
    // when its bound falls, which is rare after its first rows.
    static constexpr int32_t boundsPerLine = 8;
    struct alignas(64) BoundLine {
        std::array<std::atomic<uint64_t>, boundsPerLine> bounds{};
    };
    std::unique_ptr<BoundLine[]> chunkBounds;
    std::atomic<uint64_t>& boundAt(int32_t place) {
        return chunkBounds[place / boundsPerLine].bounds[place % boundsPerLine];
    }
    uint32_t searches = 0; // on the team, for the stamps
    // The search whose first rows are scanned, and the serial value after them, on one line:
    // the members wait for the one and read the other at once.
    struct alignas(64) WarmUp {
        std::atomic<uint32_t> search{0};
        double start = 0.0;
    };
    WarmUp warmedUp;
    int32_t chunkCount = 0;
    std::unique_ptr<ChunkState[]> chunkState;
    std::vector<std::unique_ptr<SortedEntry[]>> memberSortBuffers;
    // Each on lines of its own: the members count every row they scan.
    struct alignas(64) MemberProfile {
        SortedSearchProfile counts;
    };
    std::vector<MemberProfile> memberProfiles;
};
