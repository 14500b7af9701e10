// Text throughput of the PHYLIP matrix reader and writer on a tree-like matrix file.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#if __has_include(<zlib.h>)
#include <zlib.h>
#define QUORVEX_BENCH_ZLIB 1
#endif
#ifdef QUORVEX_BENCH_LIBDEFLATE
#include <libdeflate.h>
#endif

#include "bench/Bench.hpp"
#include "bench/BenchProcess.hpp"
#include "core/DistanceText.hpp"
#include "input/InputSource.hpp"
#include "input/ParallelText.hpp"
#include "input/PhylipMatrixReader.hpp"
#include "tests/support/MatrixGenerators.hpp"
#include "tests/support/TemporaryDirectory.hpp"

namespace {
double megabytesPerSecond(uintmax_t bytes, double seconds) {
    return static_cast<double>(bytes) / 1e6 / seconds;
}

/// The best of a few reads on `threads` threads, each in a fresh process as in a real run (the
/// rows' pages are new to it); the seconds are values[0], and not ok when a read failed.
Measured timeRead(const std::string& path, int32_t n, bool half, int repeats, int32_t threads = 1) {
    Measured best;
    for (int r = 0; r < repeats; ++r) {
        Measured run = inChild([&] {
            PhylipMatrixReader reader(path, n, half);
            reader.threads = threads;
            const double start = benchNow();
            reader.read();
            return std::vector<double>{benchNow() - start};
        });
        if (!run.ok || run.values.size() != 1) return Measured{};
        if (!best.ok || run.values[0] < best.values[0]) best = run;
    }
    return best;
}

/// One thread's share of the bare parse: the numbers of the lines in [begin, end) (a line's first
/// token is its name) converted to floats, summed so that the work is kept.
double parseShareBare(int fd, int64_t begin, int64_t end) {
    constexpr size_t BLOCK = 65536;
    std::vector<char> buffer(BLOCK + 512);
    double sum = 0.0;
    size_t carried = 0; // the start of a token cut by the block's end
    bool nameNext = true;
    for (int64_t at = begin; at < end || carried != 0;) {
        const ssize_t got = at < end ? pread(fd, buffer.data() + carried,
                                             static_cast<size_t>(std::min<int64_t>(end - at, BLOCK)), at)
                                     : 0;
        if (got < 0) return sum;
        at += got;
        const char* p = buffer.data();
        const char* const stop = p + carried + got;
        const bool last = at >= end;
        carried = 0;
        while (p != stop) {
            if (static_cast<unsigned char>(*p) <= ' ') {
                if (*p == '\n') nameNext = true;
                ++p;
                continue;
            }
            const char* q = p;
            while (q != stop && static_cast<unsigned char>(*q) > ' ')
                ++q;
            if (q == stop && !last) {
                carried = static_cast<size_t>(q - p);
                std::memmove(buffer.data(), p, carried);
                break;
            }
            if (nameNext)
                nameNext = false;
            else
                sum += static_cast<float>(parseDistance(p, q));
            p = q;
        }
    }
    return sum;
}

/// The floor the reader is held against: the file's numbers parsed into floats with the reader's
/// own decimal conversion on `threads` threads, each from a line start, and nothing else (no
/// checks, no rows). Best of a few runs, in seconds.
double timeBareParse(const std::string& path, int32_t threads, int repeats) {
    const int fd = open(path.c_str(), O_RDONLY);
    struct stat status {};
    if (fd < 0 || fstat(fd, &status) != 0) return 0.0;
    double best = 1e300;
    double total = 0.0;
    for (int r = 0; r < repeats; ++r) {
        const double start = benchNow();
        std::vector<int64_t> starts{0};
        for (int32_t k = 1; k < threads; ++k) {
            const int64_t at = std::max<int64_t>(status.st_size * k / threads, starts.back());
            const int64_t next = paralleltext::afterLineFeeds(fd, at, status.st_size, 1);
            starts.push_back(next < 0 ? status.st_size : next);
        }
        starts.push_back(status.st_size);
        std::vector<double> sums(static_cast<size_t>(threads));
        std::vector<std::thread> team;
        for (int32_t k = 0; k < threads; ++k)
            team.emplace_back([&, k] { sums[k] = parseShareBare(fd, starts[k], starts[k + 1]); });
        for (auto& thread : team)
            thread.join();
        best = std::min(best, benchNow() - start);
        for (const double sum : sums)
            total += sum;
    }
    close(fd);
    return total == -1.0 ? 0.0 : best; // total is kept, never -1
}

#ifdef QUORVEX_BENCH_ZLIB
/// The compressed read beside the plain one: the reader on a gzip copy, and decompression alone
/// by zlib's streaming (what the reader uses) and by libdeflate on the whole file in memory.
void benchCompressed(const std::string& path, const std::string& packed, int32_t n, int repeats) {
    const std::string text = readWholeFile(path);
    gzFile file = gzopen(packed.c_str(), "wb6");
    if (file == nullptr || gzwrite(file, text.data(), static_cast<unsigned>(text.size())) <= 0 ||
        gzclose(file) != Z_OK) {
        std::fprintf(stderr, "writing the gzip copy failed\n");
        return;
    }
    const double megabytes = static_cast<double>(text.size()) / 1e6;
    const uintmax_t packedBytes = std::filesystem::file_size(packed);
    const double seconds = timeRead(packed, n, false, repeats).values.at(0);
    std::printf("read gzip copy:      %8.3f s  %7.0f MB/s of text (%.1f MB compressed)\n", seconds,
                megabytes / seconds, static_cast<double>(packedBytes) / 1e6);

    std::vector<char> block(65536);
    double zlibBest = 1e300;
    for (int r = 0; r < repeats; ++r) {
        const double start = benchNow();
        InputSource source(packed);
        while (source.read(block.data(), block.size()) > 0) {
        }
        zlibBest = std::min(zlibBest, benchNow() - start);
    }
    std::printf("  zlib streaming alone:      %7.0f MB/s of text\n", megabytes / zlibBest);
#ifdef QUORVEX_BENCH_LIBDEFLATE
    const std::string compressed = readWholeFile(packed);
    std::vector<char> whole(text.size());
    libdeflate_decompressor* decompressor = libdeflate_alloc_decompressor();
    double deflateBest = 1e300;
    for (int r = 0; r < repeats; ++r) {
        const double start = benchNow();
        size_t produced = 0;
        const auto result = libdeflate_gzip_decompress(decompressor, compressed.data(), compressed.size(),
                                                       whole.data(), whole.size(), &produced);
        deflateBest = std::min(deflateBest, benchNow() - start);
        if (result != LIBDEFLATE_SUCCESS || produced != text.size())
            std::fprintf(stderr, "libdeflate could not decompress the copy\n");
    }
    libdeflate_free_decompressor(decompressor);
    std::printf("  libdeflate whole file:     %7.0f MB/s of text (holding %.1f MB of text in memory)\n",
                megabytes / deflateBest, megabytes);
#endif
}
#endif

int runReaderBench(const BenchContext& context) {
    // QUORVEX_BENCH_READER_FILE reads a matrix file already made (at 16,000 taxa it takes a while
    // to generate); QUORVEX_BENCH_READER_SIZE sets the size generated otherwise.
    const char* givenFile = context.smoke ? nullptr : std::getenv("QUORVEX_BENCH_READER_FILE");
    const bool given = givenFile != nullptr && *givenFile != '\0';
    const int repeats = context.smoke ? 1 : 3;
    TemporaryDirectory folder;
    const std::string path = given ? std::string(givenFile) : folder.file("matrix.phy");
    const int32_t n = context.smoke ? 50
                      : given       ? readMatrixSize(path)
                                    : sizesFromEnvironment("QUORVEX_BENCH_READER_SIZE", {4000}).front();
    std::printf("QUORVEX_BENCH_READER_SIZE (4000) or QUORVEX_BENCH_READER_FILE (a matrix file)\n");
    if (!given) {
        // Generated in a child process, so that the peak memory below is the reader's alone.
        const pid_t child = fork();
        if (child == 0) {
            writeMatrixFile(path, treeLikeMatrix(n, 20240611, 0.01));
            _exit(0);
        }
        int childStatus = 0;
        if (child < 0 || waitpid(child, &childStatus, 0) != child || childStatus != 0) {
            std::fprintf(stderr, "generating the matrix file failed\n");
            return 1;
        }
    }
    const uintmax_t bytes = std::filesystem::file_size(path);
    const Measured full = timeRead(path, n, false, repeats);
    const Measured half = timeRead(path, n, true, repeats);
    if (!full.ok || !half.ok) {
        std::fprintf(stderr, "reading the matrix failed\n");
        return 1;
    }
    const double fullSeconds = full.values[0];
    std::printf("file: %d taxa, %.1f MB; every read in a process of its own\n", n,
                static_cast<double>(bytes) / 1e6);
    std::printf("read full square:    %8.3f s  %7.0f MB/s, peak %.0f MB (the rows hold %.0f MB)\n",
                fullSeconds, megabytesPerSecond(bytes, fullSeconds), megabytes(full.peakBytes),
                megabytes(4.0 * n * n));
    std::printf("read lower triangle: %8.3f s  %7.0f MB/s, peak %.0f MB\n", half.values[0],
                megabytesPerSecond(bytes, half.values[0]), megabytes(half.peakBytes));
    const int32_t processors = static_cast<int32_t>(std::max(1u, std::thread::hardware_concurrency()));
    for (const int32_t threads : {2, processors}) {
        const Measured read = timeRead(path, n, false, repeats, threads);
        if (!read.ok) {
            std::fprintf(stderr, "reading on %d threads failed\n", threads);
            return 1;
        }
        const double seconds = read.values[0];
        const double bare = timeBareParse(path, threads, repeats);
        std::printf("read full, %2d threads: %6.3f s  %7.0f MB/s  (%.1fx one thread), peak %.0f MB; bare "
                    "parse %.3f s, read / bare parse %.2f\n",
                    threads, seconds, megabytesPerSecond(bytes, seconds), fullSeconds / seconds,
                    megabytes(read.peakBytes), bare, seconds / bare);
    }
    // The copies below hold the whole text in memory: left out for a file given.
    if (given) return 0;
#ifdef QUORVEX_BENCH_ZLIB
    benchCompressed(path, folder.file("matrix.dat"), n, repeats);
#endif

    PhylipMatrixReader reader(path, n, false);
    reader.read();
    const std::string outPath = folder.file("written.phy");
    double best = 1e300;
    for (int r = 0; r < repeats; ++r) {
        std::ofstream out(outPath, std::ios::binary | std::ios::trunc);
        const double start = benchNow();
        writePhylipMatrix(out, *reader.names, reader.rows);
        out.flush();
        best = std::min(best, benchNow() - start);
        if (!out) {
            std::fprintf(stderr, "writing %s failed\n", outPath.c_str());
            return 1;
        }
    }
    const uintmax_t written = std::filesystem::file_size(outPath);
    std::printf("write:               %8.3f s  %7.0f MB/s\n", best, megabytesPerSecond(written, best));
    if (written != bytes || readWholeFile(outPath) != readWholeFile(path)) {
        std::fprintf(stderr, "the written matrix differs from the generated file\n");
        return 1;
    }
    return 0;
}

BenchRegistration registration{"reader", &runReaderBench};
} // namespace
