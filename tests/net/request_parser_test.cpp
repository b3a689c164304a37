/*
 * Checks RequestParser, which takes a request in slices and reports head, body, complete or
 * refused; its verdict must match the framing rule on all bytes fed so far. It also refuses bad
 * request lines and totals past requestLimit. Built with false, it refuses heads past
 * lanHeadLimit, and request().local is false.
 */
#include "net/request_parser.hpp"

#include <gtest/gtest.h>

#include <random>

namespace tolvane {
namespace {

using Outcome = FraymarkRequestFraming::Outcome;
const std::string H = "POST / HTTP/1.1\r\n";

// Among these cases 10200000 is the largest accepted length. It waits for its body, while one more
// is refused.
TEST(FramingRule, Verdicts) {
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

TEST(FramingRule, ExposesTheBodyBounds) {
    auto v = FraymarkRequestFraming::verdict(H + "Content-Length: 3\r\n\r\nabcdef");
    EXPECT_EQ(v.outcome, Outcome::complete);
    // 17 bytes of request line plus 19 for the Content-Length line and 2 for the blank line gives
    // 38.
    EXPECT_EQ(v.bodyStart, H.size() + 21);
    EXPECT_EQ(v.declaredLength, 3u);
}

// Fed to the parser in any chunking, a request gets the same verdicts as the framing rule on
// everything received so far, and its body is exactly the declared length.
TEST(RequestParser, AgreesWithTheFramingRuleForAnyChunking) {
    const std::string requests[] = {
        H + "Content-Length: 12\r\nHost: a\r\n\r\nhello world!EXTRA",
        "GET /x HTTP/1.1\r\nA: b\r\n\r\n",
        H + "Content-Length: 3\r\nContent-Length: 4\r\n\r\nabcd",
    };
    // head and body both mean the request has not ended, so both compare as incomplete.
    auto outcomeOf = [](RequestParser::State state) {
        switch (state) {
            case RequestParser::State::complete:
                return Outcome::complete;
            case RequestParser::State::refused:
                return Outcome::refuse;
            default:
                return Outcome::incomplete;
        }
    };
    std::mt19937 random(7);
    for (const auto& request : requests) {
        for (int round = 0; round < 50; ++round) {
            // true builds a loopback parser, keeping the LAN head limit out of these requests.
            RequestParser parser(true);
            std::size_t size = 0;
            while (size < request.size() && parser.state() != RequestParser::State::complete) {
                const std::size_t next = std::min(request.size(), size + 1 + random() % 6);
                // Unlike the scanner, the parser gets only the new slice and keeps earlier bytes
                // itself. The slice that completes the first request may carry part of EXTRA.
                const auto state = parser.feed(std::string_view(request).substr(size, next - size));
                size = next;
                EXPECT_EQ(outcomeOf(state),
                          FraymarkRequestFraming::decide(request.substr(0, size)));
            }
            // Bytes past the declared length never reach the body.
            if (parser.state() == RequestParser::State::complete) {
                EXPECT_EQ(parser.request().body.size(), parser.declaredLength());
            }
        }
        for (std::size_t n = 0; n < request.size(); ++n) {
            if (FraymarkRequestFraming::decide(request) == Outcome::complete) {
                EXPECT_NE(FraymarkRequestFraming::decide(request.substr(0, n)), Outcome::refuse);
            }
        }
    }
}

// What the parser refuses beyond the framing rule: a request line that is not three pieces,
// and more bytes than one connection may accumulate.
TEST(RequestParser, RefusesBadRequestLinesAndTooMuch) {
    // Each of these heads ends, yet a request line of four, two or no pieces is refused.
    for (const std::string head : {"GET /a b HTTP/1.1\r\n\r\n", "GET /\r\n\r\n", "\r\n\r\n"}) {
        RequestParser parser(true);
        EXPECT_EQ(parser.feed(head), RequestParser::State::refused) << head;
    }
    RequestParser parser(false);
    const std::size_t limit = FraymarkRequestFraming::requestLimit;
    // The head is 37 bytes plus the digits and declares limit minus 57, so head and body stay
    // under requestLimit and the parser waits in body.
    ASSERT_EQ(
        parser.feed(H + "Content-Length: " + std::to_string(limit - H.size() - 40) + "\r\n\r\n"),
        RequestParser::State::body);
    EXPECT_FALSE(parser.request().local);
    // The body is not held before the head has been judged.
    EXPECT_LT(parser.request().body.capacity(), 1024u);
    // The total now passes requestLimit, so the parser refuses rather than completes, though the
    // declared body fits in this slice.
    EXPECT_EQ(parser.feed(std::string(limit, 'x')), RequestParser::State::refused);
}

// A LAN head is dropped once it is longer than its limit, however it arrives, whether it would
// end or not; a loopback head may be longer.
TEST(RequestParser, DropsALanHeadLongerThanItsLimit) {
    const std::size_t limit = FraymarkRequestFraming::lanHeadLimit;
    // Makes a head of exactly length bytes: the 24-byte start, filler, and the 4-byte end. length
    // must be at least 28.
    auto headOf = [](std::size_t length) {
        const std::string start = "GET / HTTP/1.1\r\nX-Fill: ";
        return start + std::string(length - start.size() - 4, 'a') + "\r\n\r\n";
    };
    for (const std::size_t chunk : {std::size_t{1}, std::size_t{7}, std::size_t{8192}}) {
        // Feeds chunk-sized slices while the state is head. Chunks of 1, 7 and 8192 show the limit
        // holds however the head is split.
        auto feed = [chunk](RequestParser& parser, const std::string& bytes) {
            for (std::size_t at = 0;
                 at < bytes.size() && parser.state() == RequestParser::State::head; at += chunk)
                parser.feed(std::string_view(bytes).substr(at, chunk));
            return parser.state();
        };
        RequestParser fits(false);
        EXPECT_EQ(feed(fits, headOf(limit)), RequestParser::State::complete) << chunk;
        RequestParser over(false);
        // One byte over is refused though the head ends.
        EXPECT_EQ(feed(over, headOf(limit + 1)), RequestParser::State::refused) << chunk;
        RequestParser endless(false);
        // A head that never ends is refused once it passes the limit.
        EXPECT_EQ(feed(endless, "GET / HTTP/1.1\r\n" + std::string(limit, 'a')),
                  RequestParser::State::refused)
            << chunk;
        RequestParser local(true);
        // A loopback parser accepts four times the LAN limit.
        EXPECT_EQ(feed(local, headOf(4 * limit)), RequestParser::State::complete) << chunk;
    }
}

}  // namespace
}  // namespace tolvane
