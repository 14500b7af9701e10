/*
 * Starts one program as a child process, waits for it and hands back how it ended and what it
 * printed. runCommand prepares the output files, environment and argument arrays first and then
 * forks; the child rewires its descriptors and replaces itself, while the parent waits with or
 * without a deadline. Once the child has been reaped, both outputs are read back through readAll.
 */
#include "tests/support/RunCommand.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace {
std::string readAll(int fd) {
    std::string text;
    char buffer[65536];
    ssize_t got;
    while ((got = ::read(fd, buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<size_t>(got));
    return text;
}
} // namespace

CommandResult runCommand(const std::string& program, const std::vector<std::string>& args,
                         const std::string& workingDirectory,
                         const std::vector<std::string>& extraEnvironment, double timeoutSeconds) {
    // Output goes to unlinked temporary files so that large outputs cannot dead-lock on a pipe.
    char outName[] = "/tmp/quorvex-out-XXXXXX";
    char errName[] = "/tmp/quorvex-err-XXXXXX";
    const int outFd = mkstemp(outName);
    const int errFd = mkstemp(errName);
    if (outFd < 0 || errFd < 0) throw std::runtime_error("mkstemp failed");
    // With the names gone the files live only through their descriptors, so no entry stays in /tmp
    // after the last close.
    unlink(outName);
    unlink(errName);

    std::vector<std::string> environment;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        bool replaced = false;
        for (const auto& extra : extraEnvironment) {
            const auto eq = extra.find('=');
            // Compares up to and including the '=', so an extra PATH=/x replaces PATH=/bin but
            // leaves PATHS=/bin alone.
            if (entry.compare(0, eq + 1, extra, 0, eq + 1) == 0) replaced = true;
        }
        if (!replaced) environment.push_back(entry);
    }
    for (const auto& extra : extraEnvironment)
        environment.push_back(extra);

    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    // These pointers lead into the strings, so environment must not change from here until execve.
    for (auto& e : environment)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        const int in = open("/dev/null", O_RDONLY);
        dup2(in, 0);
        dup2(outFd, 1);
        dup2(errFd, 2);
        if (!workingDirectory.empty() && chdir(workingDirectory.c_str()) != 0) _exit(127);
        execve(program.c_str(), argv.data(), envp.data());
        // Reached only when execve fails; _exit skips the atexit handlers and stdio buffers copied
        // from the parent.
        _exit(127);
    }
    int raw = 0;
    CommandResult result;
    if (timeoutSeconds > 0) {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
        while (waitpid(pid, &raw, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() >= deadline) {
                kill(pid, SIGKILL);
                // Blocks until the killed child is reaped and fills raw; death by SIGKILL gives
                // status 128 + 9 = 137.
                waitpid(pid, &raw, 0);
                result.timedOut = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    } else {
        waitpid(pid, &raw, 0);
    }
    result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    // The child wrote through the same open files and shares their offset, so reading has to start
    // again from 0.
    lseek(outFd, 0, SEEK_SET);
    lseek(errFd, 0, SEEK_SET);
    result.out = readAll(outFd);
    result.err = readAll(errFd);
    close(outFd);
    close(errFd);
    return result;
}
