// The quorvex-mpi executable.
#include <mpi.h>

#include "mpi/MpiRun.hpp"

int main(int argc, char** argv) {
    // Threads compute, but only each process's main thread talks to the others.
    int provided = 0;
    MPI_Init_thread(&argc, &argv, MPI_THREAD_FUNNELED, &provided);
    const int status = runMpiProgram(argc, argv);
    MPI_Finalize();
    return status;
}
