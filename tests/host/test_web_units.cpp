// The web interface's pure parts: the endpoint, the histogram's bars, the
// token's comparison and its file.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <string>

#include "../support/scratch_dir.h"
#include "malvik.h"
#include "web/web_server.h"
#if MALVIK_TEST_WEB
#include "web/web_token.h"
#endif

namespace {

// Feeds fixed inputs to the endpoint parser, the histogram reducer and the token functions and
// compares what they return; no server is started. Each test builds its own inputs, so they can
// run in any order. The token tests are compiled only when MALVIK_TEST_WEB is set, and those that
// load a token work on real files and check the permission bits as well as the text.
TEST(WebEndpoint, AddressAndPort) {
    struct Case {
        const char *text;
        bool ok;
        const char *address;
        uint16_t port;
    } cases[] = {
        {"8080", true, "127.0.0.1", 8080},     {"0", true, "127.0.0.1", 0},
        {"0.0.0.0:80", true, "0.0.0.0", 80},   {"[::1]:65535", true, "::1", 65535},
        {"65536", false, "", 0},               {"host:", false, "", 0},
        {":8080", false, "", 0},               {"80a", false, "", 0},
        {"", false, "", 0},                    {"123456", false, "", 0},
    };
    for (const Case &c : cases) {
        std::string address, error;
        // Starts at 1 so that the "0" case proves the parser stored a zero.
        uint16_t port = 1;
        EXPECT_EQ(host::parse_web_endpoint(c.text, &address, &port, &error), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(address, c.address) << c.text;
            EXPECT_EQ(port, c.port) << c.text;
        } else {
            // A refusal must name the --http option in its message, for empty text as well.
            EXPECT_NE(error.find("--http"), std::string::npos) << error;
        }
    }
}

TEST(WebHistogram, BucketsMergeIntoPowersOfTwo) {
    uint64_t b[MALVIK_STATS_BUCKETS] = {};
    // All counts zero give no bars at all, not a single empty one.
    EXPECT_TRUE(host::histogram_bars(b, MALVIK_STATS_BUCKETS).empty());
    b[0] = 1;   // 0 ns: the bar [0, 2) ns
    b[1] = 2;   // 1 ns
    b[3] = 4;   // 3 ns: the bar [2, 4) ns
    b[8] = 8;   // [8, 9) ns: the bar from 8 ns
    b[15] = 16; // [15, 16) ns: the same bar
    b[16] = 32; // [16, 18) ns: the next
    using Bars = std::vector<std::pair<uint64_t, uint64_t>>;
    // Each pair is a bar's lower bound in ns and its count: 1 + 2 = 3 from 0 ns, 8 + 16 = 24 from
    // 8 ns. The empty bar at 4 stays because filled ones follow it; nothing is listed after the
    // last filled bar.
    EXPECT_EQ(host::histogram_bars(b, MALVIK_STATS_BUCKETS), (Bars{{0, 3}, {2, 4}, {4, 0}, {8, 24}, {16, 32}}));
    uint64_t only_last[MALVIK_STATS_BUCKETS] = {};
    only_last[MALVIK_STATS_BUCKETS - 1] = 5;  // (8 + 7) << 36 ns, everything beyond too
    // 15 << 36 lies between 1 << 39 and 1 << 40, hence this lower bound. The empty bars before the
    // first filled one are left out.
    EXPECT_EQ(host::histogram_bars(only_last, MALVIK_STATS_BUCKETS), (Bars{{uint64_t(1) << 39, 5}}));
}

#if MALVIK_TEST_WEB

TEST(WebToken, EqualOnlyWhenSameBytesAndLength) {
    EXPECT_TRUE(host::token_equal("abc", "abc"));
    EXPECT_FALSE(host::token_equal("abc", "abd"));
    EXPECT_FALSE(host::token_equal("abc", "ab"));
    EXPECT_FALSE(host::token_equal("ab", "abc"));
    EXPECT_FALSE(host::token_equal("", "a"));
    // The explicit length keeps the bytes after the NUL; a comparison that stopped there would
    // call the two equal.
    EXPECT_FALSE(host::token_equal(std::string("a\0b", 3), "a"));
}

TEST(WebToken, MadeOnceReadLater) {
    test_support::ScratchDir dir("malvik-web");
    std::string first, again, note, error;
    ASSERT_TRUE(host::load_web_token("t", true, &first, &note, &error)) << error;
    EXPECT_EQ(first.size(), 64u);
    EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos);
    struct stat st{};
    ASSERT_EQ(::stat("t", &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(note.empty());
    // The same call must now read the file back instead of replacing it.
    ASSERT_TRUE(host::load_web_token("t", true, &again, &note, &error)) << error;
    EXPECT_EQ(again, first);
    std::string other;
    ASSERT_TRUE(host::random_token(&other));
    EXPECT_NE(other, first);
}

TEST(WebToken, FileContents) {
    test_support::ScratchDir dir("malvik-web");
    struct Case {
        const char *text;
        const char *token;  // nullptr: refused
    } cases[] = {
        {"abc\n", "abc"},           {"  x-y_z.~1 \r\nsecond line", "x-y_z.~1"},
        {"", nullptr},              {"\n", nullptr},
        {"two words", nullptr},     {"<script>", nullptr},
    };
    for (const Case &c : cases) {
        // The temporary stream closes at the end of this statement, so the text is on file before
        // the load.
        std::ofstream("f", std::ios::trunc) << c.text;
        ::chmod("f", 0600);
        std::string token, note, error;
        bool ok = host::load_web_token("f", false, &token, &note, &error);
        EXPECT_EQ(ok, c.token != nullptr) << c.text;
        if (ok) {
            EXPECT_EQ(token, c.token);
        } else {
            EXPECT_NE(error.find("one token"), std::string::npos) << error;
        }
    }
    // A missing file named by the user is not made.
    std::string token, note, error;
    EXPECT_FALSE(host::load_web_token("missing", false, &token, &note, &error));
    EXPECT_NE(error.find("missing"), std::string::npos);
    // One others may read is made private, and said so.
    std::ofstream("open", std::ios::trunc) << "tok\n";
    ::chmod("open", 0644);
    ASSERT_TRUE(host::load_web_token("open", false, &token, &note, &error)) << error;
    EXPECT_NE(note.find("readable by its owner only"), std::string::npos);
    struct stat st{};
    ASSERT_EQ(::stat("open", &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

#endif

}  // namespace
