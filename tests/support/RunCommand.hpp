// Runs a program with arguments and captures its status, standard output and standard error.
#pragma once

#include <string>
#include <vector>

struct CommandResult {
    int status = -1;       // exit status, or 128 + signal number when killed
    bool timedOut = false; // killed (SIGKILL) after the timeout
    std::string out;
    std::string err;
};

/// Runs program with args (no shell) in workingDirectory ("" = current), with an empty stdin.
/// extraEnvironment entries of the form NAME=VALUE are added to (or replace in) the environment.
/// With timeoutSeconds > 0 a program still running after that long is killed with SIGKILL.
CommandResult runCommand(const std::string& program, const std::vector<std::string>& args,
                         const std::string& workingDirectory = "",
                         const std::vector<std::string>& extraEnvironment = {}, double timeoutSeconds = 0);
