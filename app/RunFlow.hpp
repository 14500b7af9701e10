// The run flow: one job per process, from the command line to the written result.
#pragma once

/// Runs the program on its arguments; returns the exit status of a normal end.
int runProgram(int argc, char** argv);
