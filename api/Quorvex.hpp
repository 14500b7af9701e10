// The core as a library: the calls the command line makes, for any program that wants a tree or
// a distance matrix. Nothing here reads the command line's settings, writes to the process's
// streams on its own or ends the process:
// - a failure throws a Failure (core/Failure.hpp) carrying the exact message, the stream the
//   command line would write it to, and the exit status it would end with;
// - verbose lines, warnings and the progress display go to the Reporter the caller gives (through
//   the ProgressMeter for the tree builders), by default standard error without verbose lines;
// - two calls may run at once on different threads when they share no object.
//
// A minimal use:
//     const Reporter reporter(std::clog, true);     // or none: standard error, no verbose lines
//     ProgressMeter progress(reporter);             // keeps a reference: reporter must outlive it
//     auto matrix = matrixFromValues(values, n, names, false);
//     auto tree = joinMatrix(std::move(matrix), TreeOptions{}, progress);
//     tree->writeNewick(std::cout);
#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "core/Failure.hpp"
#include "core/ProgressMeter.hpp"
#include "core/Reporter.hpp"
#include "distance/DistanceMatrixBuilder.hpp"
#include "distance/DistanceOptions.hpp"
#include "input/PhylipMatrixReader.hpp"
#include "input/dataloader.hpp"
#include "nj/DiskMatrixLoader.hpp"
#include "nj/JoinOptions.hpp"
#include "tree/JoinTree.hpp"

/// The neighbour-joining variants: the full scan, the sorted-matrix search, the sorted search
/// keeping only a leading share of every sorted row beside a lower-triangle matrix, and the sorted
/// search over a matrix held in cache files.
enum class Variant { Sorted, MemoryEfficient, Naive, Disk };

struct TreeOptions {
    Variant variant = Variant::Sorted;
    /// MemoryEfficient and Disk: entries kept of every sorted row (raised to 1, cut to n - 1).
    /// The command line's -k P gives P % of n.
    int32_t sortedColumns = 1;
    /// Disk: the folder of the cache files ("" = TMPDIR, TMP, TEMP, else /tmp).
    std::string cacheDirectory;
    JoinOptions join;
};

// ---- matrices in memory

/// Copies n x n values (row after row) and the n names into a matrix container; lowerTriangle
/// keeps only columns 0 to i of row i (the form the MemoryEfficient variant takes).
std::unique_ptr<PhylipMatrixReader> matrixFromValues(const float* values, int32_t n,
                                                     std::vector<std::string> names, bool lowerTriangle);
/// Reads a PHYLIP matrix file of n taxa (n from readMatrixSize), on up to `threads` threads, and
/// checks that its distances keep the joiners' single-precision sums finite.
std::unique_ptr<PhylipMatrixReader> readMatrixFile(const std::string& fileName, int32_t n, bool lowerTriangle,
                                                   const Reporter& reporter = standardErrorReporter(),
                                                   int32_t threads = 1);
/// Computes the distance matrix of an alignment in memory (buildDistanceMatrix) and wraps it.
std::unique_ptr<PhylipMatrixReader> matrixFromAlignment(const dataloader& alignment,
                                                        const DistanceOptions& options, bool lowerTriangle,
                                                        const Reporter& reporter = standardErrorReporter());

// ---- alignments and their distances

// The distance matrix itself, in memory or in cache files, optionally written in PHYLIP form:
// buildDistanceMatrix (distance/DistanceMatrixBuilder.hpp).

/// Loads a Stockholm ("sth"), FASTA ("fa") or PHYLIP ("pa") alignment file, encoded as options.fastDistance
/// asks and of options.sequenceType (UNKNOWN: decided from the first sequence).
std::unique_ptr<dataloader> loadAlignment(const std::string& fileName, const std::string& format,
                                          const DistanceOptions& options,
                                          const Reporter& reporter = standardErrorReporter());
/// An alignment of sequences in memory (equal lengths), the same store loadAlignment fills.
std::unique_ptr<dataloader> alignmentFromSequences(const std::vector<std::string>& names,
                                                   const std::vector<std::string>& sequences,
                                                   const DistanceOptions& options);

// ---- trees

/// Builds the tree of an in-memory matrix with the chosen variant: Naive and Sorted need the
/// full square, MemoryEfficient takes either form, Disk writes the matrix into cache files in
/// options.cacheDirectory first. The matrix is taken over and released.
std::unique_ptr<JoinTree> joinMatrix(std::unique_ptr<PhylipMatrixReader> matrix, const TreeOptions& options,
                                     ProgressMeter& progress);

/// Disk variant: reads a PHYLIP file straight into cache files (no n x n matrix in memory).
std::unique_ptr<DiskMatrixLoader> readDiskMatrixFile(const std::string& fileName, const TreeOptions& options,
                                                     const Reporter& reporter = standardErrorReporter());
/// Disk variant: computes the distances of an alignment into cache files.
std::unique_ptr<DiskMatrixLoader> diskMatrixFromAlignment(const dataloader& alignment,
                                                          const DistanceOptions& distanceOptions,
                                                          const TreeOptions& options,
                                                          const Reporter& reporter = standardErrorReporter());
/// Disk variant: builds the tree of a matrix in cache files; the cache files are gone afterwards.
std::unique_ptr<JoinTree> joinDiskMatrix(std::unique_ptr<DiskMatrixLoader> matrix, const TreeOptions& options,
                                         ProgressMeter& progress);

/// The tree as one Newick line (JoinTree::writeNewick).
void writeNewick(const JoinTree& tree, std::ostream& out);

// ---- the variant for the memory at hand

/// Sorted-matrix columns per row that fit beside a lower-triangle matrix (may be negative).
int32_t partialColumnsFor(int32_t n, double budget);
/// Sorted-matrix columns per row the disk variant keeps in memory, at least min(n, 5).
int32_t diskColumnsFor(int32_t n, double budget);
/// Whether columns sorted entries per row are fewer than 5 % of n (the memory-efficient variant's
/// lower limit).
bool fewerThanFivePercent(int32_t columns, int32_t n);
/// The variant for n taxa in a memory budget of that many bytes: the in-memory sorted search
/// when its 12 n^2 bytes fit, the memory-efficient one while it keeps at least 5 % of every
/// sorted row, the disk variant below that.
Variant automaticVariant(int32_t n, double budget);
