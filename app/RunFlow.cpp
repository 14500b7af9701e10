#include "app/RunFlow.hpp"

int runProgram(int, char**) { return 0; }
