// quorvex-mpi: the command line of quorvex over the processes of an MPI job. Rank 0 runs the
// program as quorvex does and alone reads the input, writes messages and writes the result; the
// other ranks serve it: they take the alignment from rank 0, compute their share of the distance
// rows and of the bootstrap replicates, and send the results back.
#pragma once

/// Runs the job on this process (MPI initialised); returns the exit status, the same on every rank.
int runMpiProgram(int argc, char** argv);
