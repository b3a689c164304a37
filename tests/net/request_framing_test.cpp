/*
 * Checks the request framing rule. decide and verdict judge a byte string as incomplete, complete
 * or refuse from the blank line that ends the head and the Content-Length it declares. A Scanner
 * handed growing prefixes must reach the same verdicts.
 */
#include "net/request_framing.hpp"

#include <gtest/gtest.h>

#include <random>

namespace tolvane {
namespace {

using Outcome = FraymarkRequestFraming::Outcome;
const std::string H = "POST / HTTP/1.1\r\n";

// Only CRLF CRLF ends a head, so bare LF stays incomplete. Without Content-Length a request is
// complete at its head, and later bytes are ignored. Leading zeros are read (007 is 7), but a
// ten-digit value, signs, decimals, hex and exponents are refused. A repeated header must repeat
// its value. A name with a space before the colon, or a length on the request line, is not the
// length header, so no body is awaited.
TEST(Framing, Verdicts) {
    const struct {
        std::string bytes;
        Outcome outcome;
    } cases[] = {
        {H + "Host: x\r\n", Outcome::incomplete},
        {"GET / HTTP/1.1\r\n\r\n", Outcome::complete},
        {"GET / HTTP/1.1\r\n\r\nabc", Outcome::complete},
        {H + "Content-Length: 5\r\n\r\nabc", Outcome::incomplete},
        {H + "Content-Length: 5\r\n\r\nabcde", Outcome::complete},
        {H + "Content-Length: 5\r\n\r\nabcdefgh", Outcome::complete},
        {H + "Content-Length: 007\r\n\r\n123456", Outcome::incomplete},
        {H + "Content-Length: 007\r\n\r\n1234567", Outcome::complete},
        {H + "Content-Length: +7\r\n\r\n", Outcome::refuse},
        {H + "Content-Length: 7.0\r\n\r\n", Outcome::refuse},
        {H + "Content-Length: \r\n\r\n", Outcome::refuse},
        {H + "Content-Length:\r\n\r\n", Outcome::refuse},
        {H + "Content-Length: -0\r\n\r\n", Outcome::refuse},
        {H + "Content-Length: 0x1\r\n\r\n", Outcome::refuse},
        {H + "Content-Length: 1e3\r\n\r\n", Outcome::refuse},
        {H + "Content-Length: \xEF\xBC\x95\r\n\r\n", Outcome::refuse},
        {H + "Content-Length: 0000000007\r\n\r\n", Outcome::refuse},
        {H + "Content-Length: 10200001\r\n\r\n", Outcome::refuse},
        {H + "Content-Length: 10200000\r\n\r\n", Outcome::incomplete},
        {H + "Content-Length: \t 5 \t\r\n\r\n12345", Outcome::complete},
        {H + "Content-Length:\xC2\xA0"
             "5\r\n\r\n12345",
         Outcome::complete},
        {H + "Content-Length: 5\r\nContent-Length: 5\r\n\r\n12345", Outcome::complete},
        {H + "Content-Length: 5\r\nContent-Length: 6\r\n\r\n123456", Outcome::refuse},
        {H + "Content-Length: 5\r\nContent-Length: x\r\n\r\n12345", Outcome::refuse},
        {H + "CONTENT-LENGTH: 2\r\n\r\n12", Outcome::complete},
        {H + "Content-Length : 5\r\n\r\n", Outcome::complete},
        {"content-length: 9 / HTTP/1.1\r\n\r\n", Outcome::complete},
        {"GET / HTTP/1.1\n\n", Outcome::incomplete},
        {H + "X: \xFF\xFE\r\nContent-Length: 2\r\n\r\n12", Outcome::complete},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FraymarkRequestFraming::decide(c.bytes), c.outcome) << c.bytes;
    }
}

TEST(Framing, ExposesTheBodyBounds) {
    auto v = FraymarkRequestFraming::verdict(H + "Content-Length: 3\r\n\r\nabcdef");
    EXPECT_EQ(v.outcome, Outcome::complete);
    // The request line is 17 bytes, and the Content-Length line plus the blank line add 21, so the
    // body starts at 38. The trailing def lies past the declared 3 and leaves the verdict
    // complete.
    EXPECT_EQ(v.bodyStart, H.size() + 21);
    EXPECT_EQ(v.declaredLength, 3u);
}

// Fed through the scanner in any chunking, a request gets the same verdicts as the whole
// function, and no prefix of a complete request is refused.
TEST(Framing, ScannerAgreesWithTheWholeFunctionForAnyChunking) {
    const std::string requests[] = {
        H + "Content-Length: 12\r\nHost: a\r\n\r\nhello world!",
        "GET /x HTTP/1.1\r\nA: b\r\n\r\n",
        H + "Content-Length: 3\r\nContent-Length: 4\r\n\r\nabcd",
    };
    // A fixed seed makes every run draw the same chunk sizes.
    std::mt19937 random(7);
    for (const auto& request : requests) {
        for (int round = 0; round < 50; ++round) {
            FraymarkRequestFraming::Scanner scanner;
            std::size_t size = 0;
            while (size < request.size()) {
                // Each step grows the prefix by 1 to 6 bytes, capped at the end. One scanner sees
                // each longer prefix in turn and must agree with decide on it.
                size = std::min(request.size(), size + 1 + random() % 6);
                std::string_view prefix(request.data(), size);
                EXPECT_EQ(scanner.scan(prefix).outcome, FraymarkRequestFraming::decide(prefix));
            }
        }
        // When the whole request is complete, no shorter prefix may be refused. The third request
        // declares two different lengths and is refused, so it skips this check.
        for (std::size_t n = 0; n < request.size(); ++n) {
            if (FraymarkRequestFraming::decide(request) == Outcome::complete) {
                EXPECT_NE(FraymarkRequestFraming::decide(request.substr(0, n)), Outcome::refuse);
            }
        }
    }
}

}  // namespace
}  // namespace tolvane
