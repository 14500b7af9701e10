// Choosing the neighbour-joining variant from the memory budget and the forcing options, and the
// launchers that run each variant on its matrix.
#pragma once

#include <cstdint>
#include <memory>

#include "api/Quorvex.hpp"

/// The variant for n taxa and a budget in bytes: forcing options in the order -r, -k, -s, -d,
/// otherwise automaticVariant.
Variant chooseVariant(int32_t n, double budget);

/// Builds one tree with the variant the rules pick; loader is null for matrix input.
std::unique_ptr<JoinTree> buildTree(dataloader* loader, ProgressMeter& progress);

/// The matrix of the run: read from the input file, or computed from the alignment. half asks for
/// the lower-triangle form.
std::unique_ptr<PhylipMatrixReader> loadDistanceMatrix(bool half, dataloader* loader,
                                                       const Reporter& reporter);

/// Runs the variant on the matrix of the run, with the verbose lines the command line shows.
std::unique_ptr<JoinTree> runMatrixJoiner(const TreeOptions& options, dataloader* loader,
                                          ProgressMeter& progress);
std::unique_ptr<JoinTree> runDiskJoiner(const TreeOptions& options, dataloader* loader,
                                        ProgressMeter& progress);
