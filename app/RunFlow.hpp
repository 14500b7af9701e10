// The run flow: one job per process, from the command line to the written result.
#pragma once

/// Runs the program on its arguments and returns its exit status: a Failure thrown anywhere below
/// is written here, to its stream, once.
int runProgram(int argc, char** argv);

#include <memory>

#include "api/Quorvex.hpp"

class dataloader;

/// Creates the reader the input format names and loads the input file into it.
std::unique_ptr<dataloader> readAlignment(const Reporter& reporter);
/// Builds one replicate tree per bootstrap sample and counts its clusters on the first tree.
void runBootstrap(JoinTree& tree, dataloader& loader, ProgressMeter& progress);
