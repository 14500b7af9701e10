// The quorvex executable: everything else lives in the core library.
#include "app/RunFlow.hpp"

int main(int argc, char** argv) {
    return runProgram(argc, argv);
}
