#include "app/OutputFile.hpp"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>

namespace {

// The temporary file a signal handler or an exit must remove: a fixed buffer, because a handler
// may only read memory that nothing reallocates.
char pendingPath[PATH_MAX + 1];
std::atomic<bool> pending{false};

void removePending() {
    if (pending.exchange(false)) unlink(pendingPath);
}

void onSignal(int signal) {
    if (pending.load()) unlink(pendingPath);
    // Die of the signal as before, so the caller still sees how the run ended.
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    sigemptyset(&standard.sa_mask);
    sigaction(signal, &standard, nullptr);
    raise(signal);
}

constexpr int CLEANUP_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE};

void installCleanup() {
    static bool installed = false;
    if (installed) return;
    installed = true;
    std::atexit(removePending);
    for (int signal : CLEANUP_SIGNALS) {
        struct sigaction previous {};
        sigaction(signal, nullptr, &previous);
        if (previous.sa_handler == SIG_IGN) continue; // nohup and friends keep their choice
        struct sigaction handler {};
        handler.sa_handler = onSignal;
        sigemptyset(&handler.sa_mask);
        sigaction(signal, &handler, nullptr);
    }
}

// Blocks the cleanup signals while a temporary file's name is being published or retired, so
// that no signal falls between creating (or renaming) the file and recording it.
class SignalsHeld {
  public:
    SignalsHeld() {
        sigset_t set;
        sigemptyset(&set);
        for (int signal : CLEANUP_SIGNALS)
            sigaddset(&set, signal);
        pthread_sigmask(SIG_BLOCK, &set, &saved);
    }
    ~SignalsHeld() { pthread_sigmask(SIG_SETMASK, &saved, nullptr); }
    SignalsHeld(const SignalsHeld&) = delete;
    SignalsHeld& operator=(const SignalsHeld&) = delete;

  private:
    sigset_t saved;
};

std::string directoryOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Where a link that names no file yet points to (links of links followed); the path itself
// when it is no link.
std::string danglingLinkTarget(std::string path) {
    for (int depth = 0; depth < 40; ++depth) {
        char text[PATH_MAX];
        const ssize_t length = readlink(path.c_str(), text, sizeof text - 1);
        if (length <= 0) break;
        const std::string link(text, static_cast<size_t>(length));
        path = link[0] == '/' ? link : directoryOf(path) + "/" + link;
    }
    return path;
}

mode_t newFileMode() {
    const mode_t mask = umask(0);
    umask(mask);
    return 0666 & ~mask;
}

} // namespace

OutputFile::Buffer::Buffer() : space(1 << 16) {
    setp(space.data(), space.data() + space.size());
}

bool OutputFile::Buffer::drain() {
    const char* at = pbase();
    while (at < pptr() && !failed) {
        const ssize_t done = write(fd, at, static_cast<size_t>(pptr() - at));
        if (done < 0 && errno == EINTR) continue;
        if (done <= 0)
            failed = true;
        else
            at += done;
    }
    setp(space.data(), space.data() + space.size());
    return !failed;
}

OutputFile::Buffer::int_type OutputFile::Buffer::overflow(int_type c) {
    if (!drain()) return traits_type::eof();
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
        *pptr() = traits_type::to_char_type(c);
        pbump(1);
    }
    return traits_type::not_eof(c);
}

int OutputFile::Buffer::sync() {
    return drain() ? 0 : -1;
}

OutputFile::~OutputFile() {
    discard();
}

void OutputFile::discard() {
    if (buffer.fd >= 0) close(buffer.fd);
    buffer.fd = -1;
    if (!temporaryPath.empty()) {
        SignalsHeld held;
        removePending();
        temporaryPath.clear();
    }
}

OutputFile::Opened OutputFile::open(const std::string& target, const std::string& inputFile) {
    struct stat input {};
    struct stat existing {};
    const bool inputKnown = stat(inputFile.c_str(), &input) == 0;
    const bool exists = stat(target.c_str(), &existing) == 0;
    if (exists && inputKnown && existing.st_dev == input.st_dev && existing.st_ino == input.st_ino)
        return Opened::IsInput;

    // A link is followed, so that the file it names is replaced (or created) and the link stays.
    finalPath = target;
    if (exists) {
        char resolved[PATH_MAX];
        if (realpath(target.c_str(), resolved)) finalPath = resolved;
    } else {
        finalPath = danglingLinkTarget(target);
    }
    if (exists && !S_ISREG(existing.st_mode)) {
        buffer.fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        return buffer.fd >= 0 ? Opened::Yes : Opened::CannotOpen;
    }
    // The old file would be replaced without being opened: keep refusing what its permissions refuse.
    if (exists && access(finalPath.c_str(), W_OK) != 0) return Opened::CannotOpen;

    directory = directoryOf(finalPath);
    if (directory.size() + sizeof "/.quorvex-output-XXXXXX" > sizeof pendingPath) return Opened::CannotOpen;
    const mode_t mode = exists ? (existing.st_mode & 07777) : newFileMode();
    // Best without a name until the result is complete: not even SIGKILL can leave it behind.
    buffer.fd = ::open(directory.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (buffer.fd >= 0 && access(descriptorPath().c_str(), F_OK) == 0) {
        unnamed = true;
    } else {
        if (buffer.fd >= 0) close(buffer.fd);
        installCleanup();
        SignalsHeld held;
        // Created exclusively under a fresh name, as the cache files are.
        std::string name = directory + "/.quorvex-output-XXXXXX";
        buffer.fd = mkostemp(name.data(), O_CLOEXEC);
        if (buffer.fd < 0) return Opened::CannotOpen;
        publish(name);
    }
    fchmod(buffer.fd, mode);
    return Opened::Yes;
}

std::string OutputFile::descriptorPath() const {
    return "/proc/self/fd/" + std::to_string(buffer.fd);
}

void OutputFile::publish(const std::string& name) {
    std::memcpy(pendingPath, name.c_str(), name.size() + 1);
    pending = true;
    temporaryPath = name;
}

// Gives the unnamed file a fresh name beside the target, the step before the rename.
bool OutputFile::nameUnnamedFile() {
    installCleanup();
    std::random_device entropy;
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = directory + "/.quorvex-output-";
        for (int k = 0; k < 6; ++k)
            name += "abcdefghijklmnopqrstuvwxyz0123456789"[entropy() % 36];
        SignalsHeld held;
        if (linkat(AT_FDCWD, descriptorPath().c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
            publish(name);
            return true;
        }
        if (errno != EEXIST) return false;
    }
    return false;
}

bool OutputFile::commit() {
    out.flush();
    bool written = !buffer.failed && out.good();
    if (written && unnamed) written = nameUnnamedFile();
    if (buffer.fd >= 0) {
        written = close(buffer.fd) == 0 && written;
        buffer.fd = -1;
    }
    if (!temporaryPath.empty() && written) {
        SignalsHeld held;
        written = rename(temporaryPath.c_str(), finalPath.c_str()) == 0;
        if (written) {
            pending = false;
            temporaryPath.clear();
        }
    }
    discard();
    return written;
}
