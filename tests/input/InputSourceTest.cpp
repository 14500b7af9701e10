#include "input/InputSource.hpp"

#include <gtest/gtest.h>

// Without zlib there is nothing to decompress, and no compressor to make the fixtures.
#if __has_include(<zlib.h>)
#include <zlib.h>

#include <string>
#include <vector>

#include "tests/support/TemporaryDirectory.hpp"

namespace {
std::string gzipped(const std::string& text) {
    std::string out(compressBound(static_cast<uLong>(text.size())) + 64, '\0');
    z_stream s{};
    deflateInit2(&s, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    s.avail_in = static_cast<uInt>(text.size());
    s.next_out = reinterpret_cast<Bytef*>(out.data());
    s.avail_out = static_cast<uInt>(out.size());
    deflate(&s, Z_FINISH);
    out.resize(s.total_out);
    deflateEnd(&s);
    return out;
}

/// What the readers see of the file, read in their 64 KiB blocks, and whether a read failed.
std::pair<std::string, bool> readAll(const std::string& path) {
    InputSource source(path);
    EXPECT_TRUE(source.isOpen());
    std::string text;
    std::vector<char> block(65536);
    for (;;) {
        const ssize_t got = source.read(block.data(), block.size());
        if (got < 0) return {text, source.compressionFailed()};
        if (got == 0) return {text, false};
        text.append(block.data(), static_cast<size_t>(got));
    }
}
} // namespace

TEST(InputSourceTest, GivesTheTextOfPlainAndCompressedFilesAlike) {
    if (!gzipSupported()) GTEST_SKIP() << "built without zlib";
    // Some megabytes, so that decompression runs ahead of the reader over many blocks.
    std::string text;
    for (int i = 0; text.size() < (size_t{6} << 20); ++i)
        text += "row" + std::to_string(i) + " 0.125 1.5 " + std::to_string(i % 977) + "\n";
    TemporaryDirectory dir;
    struct Row {
        const char* name;
        std::string bytes;
        std::string text;
        bool failed;
    };
    const std::string packed = gzipped(text);
    const Row rows[] = {
        {"plain", text, text, false},
        {"byte-order mark", "\xEF\xBB\xBF" + text, text, false},
        {"gzip", packed, text, false},
        {"gzip of a byte-order mark", gzipped("\xEF\xBB\xBF" + text), text, false},
        {"two gzip members", packed + gzipped("tail\n"), text + "tail\n", false},
        {"gzip cut in the middle", packed.substr(0, packed.size() / 2), "", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto [read, failed] = readAll(dir.write("in", row.bytes));
        EXPECT_EQ(failed, row.failed);
        if (row.failed) {
            // What came before the damage is the start of the text.
            EXPECT_GT(read.size(), size_t{1} << 20);
            EXPECT_TRUE(text.compare(0, read.size(), read) == 0);
        } else {
            EXPECT_TRUE(read == row.text) << read.size() << " bytes instead of " << row.text.size();
        }
    }
}
#endif
