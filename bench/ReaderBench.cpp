// Text throughput of the PHYLIP matrix reader and writer on a tree-like matrix file.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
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
#include "input/InputSource.hpp"
#include "input/PhylipMatrixReader.hpp"
#include "tests/support/MatrixGenerators.hpp"
#include "tests/support/TemporaryDirectory.hpp"

namespace {
double megabytesPerSecond(uintmax_t bytes, double seconds) {
    return static_cast<double>(bytes) / 1e6 / seconds;
}

/// Best of a few reads of the file; returns seconds.
double timeRead(const std::string& path, int32_t n, bool half, int repeats, int32_t threads = 1) {
    double best = 1e300;
    for (int r = 0; r < repeats; ++r) {
        PhylipMatrixReader reader(path, n, half);
        reader.threads = threads;
        const double start = benchNow();
        reader.read();
        best = std::min(best, benchNow() - start);
    }
    return best;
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
    const double seconds = timeRead(packed, n, false, repeats);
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
    const int32_t n = context.smoke ? 50 : 4000;
    const int repeats = context.smoke ? 1 : 3;
    TemporaryDirectory folder;
    const std::string path = folder.file("matrix.phy");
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
    const uintmax_t bytes = std::filesystem::file_size(path);
    const size_t peakBefore = peakResidentBytes();

    const double fullSeconds = timeRead(path, n, false, repeats);
    const size_t peakAfterFull = peakResidentBytes();
    const double halfSeconds = timeRead(path, n, true, repeats);
    std::printf("file: %d taxa, %.1f MB\n", n, static_cast<double>(bytes) / 1e6);
    std::printf("read full square:    %8.3f s  %7.0f MB/s\n", fullSeconds,
                megabytesPerSecond(bytes, fullSeconds));
    std::printf("read lower triangle: %8.3f s  %7.0f MB/s\n", halfSeconds,
                megabytesPerSecond(bytes, halfSeconds));
    const int32_t processors = static_cast<int32_t>(std::max(1u, std::thread::hardware_concurrency()));
    for (const int32_t threads : {2, processors}) {
        const double seconds = timeRead(path, n, false, repeats, threads);
        std::printf("read full, %2d threads: %6.3f s  %7.0f MB/s  (%.1fx one thread)\n", threads, seconds,
                    megabytesPerSecond(bytes, seconds), fullSeconds / seconds);
    }
#ifdef QUORVEX_BENCH_ZLIB
    benchCompressed(path, folder.file("matrix.dat"), n, repeats);
#endif
    std::printf("peak memory: %.1f MB before reading, %.1f MB after the full read (the rows hold %.1f MB)\n",
                static_cast<double>(peakBefore) / 1e6, static_cast<double>(peakAfterFull) / 1e6,
                4.0 * n * n / 1e6);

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
