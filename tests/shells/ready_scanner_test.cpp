// The ready token in the runtime's output: across chunks, after invalid bytes, and behind a
// long burst of output in its own chunk; the kept tail stays at 4096 characters.
#include "shells/ready_scanner.hpp"

#include <gtest/gtest.h>

#include "core/text.hpp"

namespace tolvane::shells {
namespace {

const std::string token = "Mirelot ready: http://127.0.0.1:3218";

TEST(ReadyScanner, FindsTheTokenWhereverTheChunksSplitIt) {
    struct Case {
        const char* name;
        std::vector<std::string> chunks;
        int readyAt;  // index of the chunk that makes it ready, -1 for never
    };
    const std::string burst(5000, 'x');
    const std::vector<Case> cases = {
        {"one chunk", {"log\n" + token + "\n"}, 0},
        {"split in two", {"Mirelot rea", "dy: http://127.0.0.1:3218"}, 1},
        {"one byte at a time", {}, -2},  // filled below
        {"followed by a long burst in its chunk", {token + burst}, 0},
        {"preceded by a long burst", {burst, burst + token}, 1},
        {"case differs", {"mirelot ready: http://127.0.0.1:3218"}, -1},
        {"other port", {"Mirelot ready: http://127.0.0.1:3219"}, -1},
        {"invalid byte inside", {"Mirelot ready:\xFF http://127.0.0.1:3218"}, -1},
        {"invalid bytes around", {"\xFF\xC3", token, "\xE2\x82"}, 1},
        {"a character split across chunks becomes two replacements", {"\xC3", "\xA9" + token}, 1},
        {"token twice", {token, token}, 0},
    };
    for (auto c : cases) {
        if (c.readyAt == -2) {
            for (char ch : token) c.chunks.emplace_back(1, ch);
            c.readyAt = static_cast<int>(token.size()) - 1;
        }
        ReadyScanner scanner(token);
        int madeReady = -1;
        for (std::size_t i = 0; i < c.chunks.size(); ++i) {
            if (scanner.feed(c.chunks[i])) {
                EXPECT_EQ(madeReady, -1) << c.name << ": ready twice";
                madeReady = static_cast<int>(i);
            }
        }
        EXPECT_EQ(madeReady, c.readyAt) << c.name;
        EXPECT_EQ(scanner.ready(), c.readyAt >= 0) << c.name;
    }
}

TEST(ReadyScanner, KeepsTheLastCharactersOfTheDecodedOutput) {
    ReadyScanner scanner(token);
    scanner.feed("\xC3");
    scanner.feed("\xA9");
    EXPECT_EQ(scanner.tail(), "\xEF\xBF\xBD\xEF\xBF\xBD");  // each chunk decoded by itself

    // Far more than the tail, in chunks of mixed sizes, with accented letters that are two
    // code points each: the tail is the last 4096 characters of everything.
    ReadyScanner long_(token);
    std::string all;
    const std::string accented = "e\xCC\x81";
    for (int i = 0; i < 3000; ++i) {
        std::string chunk =
            std::to_string(i) + accented + std::string(static_cast<std::size_t>(i % 300), 'z');
        all += chunk;
        long_.feed(chunk);
    }
    const auto tail = long_.tail();
    EXPECT_EQ(text::graphemeCount(tail), ReadyScanner::tailCharacters);
    EXPECT_EQ(tail, text::graphemeSuffix(all, ReadyScanner::tailCharacters));
}

}  // namespace
}  // namespace tolvane::shells
