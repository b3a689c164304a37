/*
 * Tests for FraymarkDeviceGuard, which decides whether a LAN peer may talk to the display host and
 * turns raw request bytes into a verdict. The peer tests check the allow-list of private IPv4 and
 * IPv6 ranges and the rule that a global IPv6 peer passes only on the host's own prefix, fed from
 * the interface filter. Header, text and response tests pin browser-header detection, text
 * cleaning and the exact reply bytes. The parse tests run every request through a fixed route
 * table and require that the resumable Parser gives, after each chunk, the same verdict as a whole
 * parse of the bytes so far.
 */
#include "net/device_guard.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/socket.h>

#include <random>
#include <thread>

namespace tolvane {
namespace {

using Guard = FraymarkDeviceGuard;
using Kind = Guard::Outcome::Kind;

// Turns IPv6 text into the 16 bytes the guard compares; a text that inet_pton rejects is reported
// as a test failure naming that text.
Guard::AddressBytes v6(const char* text) {
    Guard::AddressBytes bytes(16);
    EXPECT_EQ(inet_pton(AF_INET6, text, bytes.data()), 1) << text;
    return bytes;
}

TEST(DeviceGuardPeers, AllowListWithoutHostAddresses) {
    struct Case {
        std::optional<std::string> peer;
        bool allowed;
    };
    const Case cases[] = {
        {"10.1.2.3", true},
        {"172.16.0.0", true},
        {"172.31.255.255", true},
        {"192.168.0.9", true},
        {"169.254.10.1", true},
        {"127.0.0.1", true},
        {" 10.0.0.1 ", true},
        {"\u00A010.0.0.1", true},
        {"\t10.0.0.1", true},
        {"172.15.255.255", false},
        {"172.32.0.1", false},
        {"100.64.0.1", false},
        {"169.253.0.1", false},
        {"192.169.0.1", false},
        {"8.8.8.8", false},
        {"0.0.0.0", false},
        {"255.255.255.255", false},
        {"010.0.0.1", false},
        {"10.1", false},
        {"::1", true},
        {"0:0:0:0:0:0:0:1", true},
        {"[::1]", true},
        {"fe80::1%en0", true},
        {"[fe80::1%en0]", true},
        {"febf::1", true},
        {"fd12::1", true},
        {"fc00::1", true},
        {"::ffff:192.168.1.4", true},
        {"::ffff:127.0.0.1", true},
        {"::", false},
        {"::2", false},
        {"fec0::1", false},
        {"ff02::1", false},
        {"fb00::1", false},
        {"::ffff:8.8.8.8", false},
        {"::ffff:172.15.0.1", false},
        {"64:ff9b::808:808", false},
        {"[fe80::1]%en0", false},
        {"1.2.3.4:80", false},
        {"phone.local", false},
        {"", false},
        {"   ", false},
        {"[]", false},
        {std::nullopt, false},
        {std::string("10.0.0.1\0junk", 13), false},
        {"2001:db8::5", false},
    };
    for (const auto& c : cases) {
        // The missing peer is printed as "(none)" so a failing case can be told apart from the
        // empty string.
        EXPECT_EQ(Guard::peerAllowed(c.peer, {}), c.allowed) << c.peer.value_or("(none)");
    }
}

// A global IPv6 peer passes only when some host address shares its first 64 bits. 2001:db8::5
// matches 2001:db8::1 but not 2001:db8:0:1::1, whose fourth group differs. A malformed 15-byte
// host entry is skipped without spoiling a later valid one. 3fff::1 passes and 4000::1 does not,
// because only the global unicast block 2000::/3 counts.
TEST(DeviceGuardPeers, GlobalIPv6OnlyOnTheHostsOwnPrefix) {
    struct Case {
        const char* peer;
        Guard::IPv6List host;
        bool allowed;
    };
    const Case cases[] = {
        {"2001:db8::5", {v6("2001:db8::1")}, true},
        {"2001:db8::5", {v6("2001:db8:0:1::1")}, false},
        {"2001:db8::5", {}, false},
        {"2001:db8::5", {v6("fd00::1")}, false},
        {"2001:db8::5", {Guard::AddressBytes(15, 0x20)}, false},
        {"2001:db8::5", {Guard::AddressBytes(15, 0x20), v6("2001:db8::9")}, true},
        {"3fff::1", {v6("3fff::2")}, true},
        {"4000::1", {v6("4000::2")}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Guard::peerAllowed(std::string(c.peer), c.host), c.allowed) << c.peer;
    }
    // Byte vectors of the wrong length, three for IPv4 and fifteen for IPv6, are refused rather
    // than read past.
    EXPECT_FALSE(Guard::ipv4Allowed(std::vector<std::uint8_t>{10, 0, 0}));
    EXPECT_FALSE(Guard::ipv6Allowed(std::vector<std::uint8_t>(15, 0xFE)));
}

// Only entries that are up, IPv6, not loopback and global unicast survive, which drops the down,
// link-local, unique-local, IPv4 and flagged-out entries. The second 2001:db8::1 is collapsed into
// the first, and the remaining order is kept.
TEST(DeviceGuardPeers, HostAddressFilter) {
    using Entry = Guard::InterfaceAddress;
    const std::vector<Entry> system = {
        {true, AF_INET6, IFF_UP, v6("2001:db8::1")},
        {true, AF_INET6, 0, v6("2001:db8::2")},
        {true, AF_INET6, IFF_UP, v6("fe80::1")},
        {true, AF_INET6, IFF_UP, v6("fd00::1")},
        {true, AF_INET, IFF_UP, {10, 0, 0, 1}},
        {false, AF_INET6, IFF_UP, {}},
        {true, AF_INET6, IFF_UP, v6("2001:db8::1")},
        {true, AF_INET6, IFF_UP | IFF_LOOPBACK, v6("::1")},
        {true, AF_INET6, IFF_UP, v6("2a00::7")},
    };
    EXPECT_EQ(Guard::globalIPv6Of(system), (Guard::IPv6List{v6("2001:db8::1"), v6("2a00::7")}));
    // The system's own list never holds anything but global unicast addresses.
    for (const auto& address : Guard::localIPv6Addresses()) {
        EXPECT_TRUE(Guard::globalUnicast(address));
    }
}

// Origin and Sec-Fetch-Site count however they are cased, with whitespace (including a no-break
// space) before the name or colon, and even as a bare name with no colon. Any line of the list may
// carry them. Longer or prefixed names such as X-Origin or Originate, and other Sec-Fetch-*
// headers, do not count.
TEST(DeviceGuardHeaders, BrowserHeaders) {
    struct Case {
        std::vector<std::string> lines;
        bool present;
    };
    const Case cases[] = {
        {{"Origin: x"}, true},
        {{"ORIGIN : x"}, true},
        {{"origin"}, true},
        {{" Origin: x"}, true},
        {{"Origin\t: x"}, true},
        {{"\u00A0Origin: x"}, true},
        {{"Sec-Fetch-Site: none"}, true},
        {{"Host: a", "sec-fetch-site:"}, true},
        {{"X-Origin: a"}, false},
        {{"Originate: x"}, false},
        {{"Referer: x"}, false},
        {{"Sec-Fetch-Mode: cors"}, false},
        {{}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Guard::browserHeaderPresent(c.lines), c.present)
            << (c.lines.empty() ? "" : c.lines.back());
    }
    // A LAN request needs both an allowed peer and no browser header; losing either one refuses
    // it.
    EXPECT_TRUE(Guard::lanRequestAllowed(std::string("10.0.0.2"), {"Host: x"}, {}));
    EXPECT_FALSE(Guard::lanRequestAllowed(std::string("10.0.0.2"), {"Origin: x"}, {}));
    EXPECT_FALSE(Guard::lanRequestAllowed(std::string("8.8.8.8"), {"Host: x"}, {}));
}

TEST(DeviceGuardText, CleanText) {
    struct Case {
        std::optional<Json> value;
        std::int64_t limit;
        std::string cleaned;
    };
    const Case cases[] = {
        {Json("  Ann\t\u2028 Lee  "), 40, "Ann Lee"},
        {Json(42), 40, ""},
        {Json(true), 40, ""},
        {Json(nullptr), 40, ""},
        {Json::array(), 40, ""},
        {Json::object(), 40, ""},
        {std::nullopt, 40, ""},
        {Json("ab cd"), 3, "ab "},
        {Json("ab cd"), 2, "ab"},
        {Json("e\u0301x"), 1, "e"},
        {Json("e\u0301x"), 2, "e\u0301"},
        {Json(std::string("\0A\u0085B\uFEFF", 8)), 40, "A B"},
        {Json("\x7F\u009F x \u3000\u200A y\r\n"), 40, "x y"},
        {Json("\u200BX"), 40, "\u200BX"},
        {Json("abc"), 0, ""},
        {Json("abc"), -1, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Guard::cleanText(c.value ? &*c.value : nullptr, c.limit), c.cleaned)
            << (c.value ? c.value->dump() : "(none)");
    }
}

TEST(DeviceGuardResponse, ExactBytes) {
    // The headers appear in a fixed order and Content-Length counts body bytes:
    // {"code":"forbidden"} is 1+6+1+11+1 = 20.
    EXPECT_EQ(Guard::response(403, Guard::forbidden()),
              "HTTP/1.1 403 Forbidden\r\nContent-Type: application/json; charset=utf-8\r\n"
              "Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\nConnection: "
              "close\r\nContent-Length: 20\r\n\r\n{\"code\":\"forbidden\"}");
    EXPECT_EQ(Guard::response(426, Guard::updateRequired()),
              "HTTP/1.1 426 Upgrade Required\r\nContent-Type: application/json; "
              "charset=utf-8\r\nCache-Control: no-store\r\nX-Content-Type-Options: "
              "nosniff\r\nConnection: close\r\nContent-Length: 66\r\n\r\n"
              "{\"code\":\"update-required\",\"error\":\"Update this app.\",\"protocol\":2}");
    // An unknown status such as 418 gets the reason "Error". A value holding invalid UTF-8 is sent
    // as {} instead of failing. "é" adds two bytes, so {"name":"é"} has Content-Length 13.
    struct Case {
        int status;
        Json value;
        std::string statusLine;
        std::string body;
    };
    const Case cases[] = {
        {418, Json::object(), "HTTP/1.1 418 Error", "{}"},
        {422, Guard::badRequest(), "HTTP/1.1 422 Unprocessable Entity",
         "{\"code\":\"bad-request\"}"},
        {413, Guard::tooLarge(), "HTTP/1.1 413 Payload Too Large", "{\"code\":\"too-large\"}"},
        {404, Guard::notFound(), "HTTP/1.1 404 Not Found", "{\"code\":\"not-found\"}"},
        {200, Json{{"name", "é"}}, "HTTP/1.1 200 OK", "{\"name\":\"é\"}"},
        {200, Json("text"), "HTTP/1.1 200 OK", "\"text\""},
        {200, Json{{"bad", std::string("\xFF")}}, "HTTP/1.1 200 OK", "{}"},
    };
    for (const auto& c : cases) {
        const std::string bytes = Guard::response(c.status, c.value);
        // The status line ends at the first CRLF, and the body starts four bytes past the first
        // blank line.
        EXPECT_EQ(bytes.substr(0, bytes.find("\r\n")), c.statusLine);
        const std::size_t bodyStart = bytes.find("\r\n\r\n") + 4;
        EXPECT_EQ(bytes.substr(bodyStart), c.body);
        EXPECT_NE(bytes.find("\r\nContent-Length: " + std::to_string(c.body.size()) + "\r\n"),
                  std::string::npos);
    }
}

// The display host's tables.
const Guard::Routes routes = {{"GET /pair/v1/info", 0},
                              {"POST /pair/v1/claim", 4096},
                              {"POST /pair/v1/session", 1024},
                              {"POST /pair/v1/release", 1024},
                              {"POST /view/v1/state", 1024}};
// Routes listed here are accepted without the X-Tolvane-Protocol header; every other route answers
// 426 without it. The number beside each route in the table above is its body limit in bytes.
const Guard::RouteKeys unversioned = {"GET /pair/v1/info"};
// A private 192.168 peer that always passes the peer check, so each parse test is judged on its
// bytes alone.
const std::optional<std::string> phone = "192.168.1.20";

// Parses with no host IPv6 addresses, which is enough for the IPv4 default peer.
Guard::Outcome parse(std::string_view data, std::optional<std::string> peer = phone) {
    return Guard::parse(peer, data, routes, unversioned, {});
}

// Verdict as one short word: the status of a refusal, "request" or "incomplete".
std::string verdict(const Guard::Outcome& outcome) {
    switch (outcome.kind) {
        case Kind::refuse:
            return std::to_string(outcome.status);
        case Kind::request:
            return "request";
        case Kind::incomplete:
            return "incomplete";
    }
    // Reached only if the kind holds a value outside the three enumerators.
    return "?";
}

// Content-Length is taken from the body, and the protocol header is sent unless a caller replaces
// it.
std::string post(const std::string& path, const std::string& body,
                 const std::string& extraHeaders = "X-Tolvane-Protocol: 2\r\n") {
    return "POST " + path + " HTTP/1.1\r\nHost: 192.168.1.2:8768\r\n" + extraHeaders +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The request line may hold 2048 bytes before its CRLF. At 2049 bytes without a line end the
// verdict is already 400, while 2048 still waits. For headers, one 8192-byte line is accepted and
// 8193 refused. 8194 unterminated bytes still wait, but 8195 are refused.
TEST(DeviceGuardParse, Limits) {
    // Twenty-six bytes of a real request line padded with x to 2048, so its version reads
    // "HTTP/1.1xxx…" and the finished request is refused.
    const std::string line2048 = "GET /pair/v1/info HTTP/1.1" + std::string(2048 - 26, 'x');
    const std::string route = "GET /pair/v1/info HTTP/1.1\r\n";
    auto block = [](std::size_t size) {  // header lines of exactly `size` bytes
        // "A: " takes three of the size bytes.
        std::string b = "A: " + std::string(size - 3, 'a');
        return b;
    };
    struct Case {
        std::string data;
        std::string expected;
    };
    // The 18-byte "GET /pair/v1/info " plus 2030 x's also reaches 2048 bytes, but with only two
    // pieces it is refused.
    const Case cases[] = {
        {"G", "incomplete"},
        {std::string(2048, 'G'), "incomplete"},
        {std::string(2049, 'G'), "400"},
        {line2048 + "\r", "incomplete"},
        {std::string(2050, 'G') + "\r", "400"},
        {line2048 + "\r\n", "incomplete"},
        {line2048 + "\r\n\r\n", "400"},  // three pieces but a wrong version
        {"GET /pair/v1/info " + std::string(2048 - 18, 'x') + "\r\n\r\n", "400"},
        {std::string(2049, 'G') + "\r\n", "400"},
        {route + block(8192) + "\r\n\r\n", "request"},
        {route + block(8193) + "\r\n\r\n", "400"},
        {route + std::string(8194, 'h'), "incomplete"},
        {route + std::string(8195, 'h'), "400"},
        {route + block(8192) + "\r\n\r", "incomplete"},
        {route + block(8193) + "\r\n", "400"},
        {route + block(8191) + "\r\n\r\n", "request"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(verdict(parse(c.data)), c.expected) << c.data.size() << " bytes";
    }
}

// The request line needs single spaces, an uppercase method and exactly HTTP/1.1 or HTTP/1.0, and
// a query string is not stripped before route lookup. A browser header refuses with 403 even when
// the line is malformed. An unknown route answers 404 before its headers are checked. Malformed
// header lines, case-insensitive duplicates, Transfer-Encoding and a body on a zero-limit route
// give 400. Header values that are not UTF-8 are accepted.
TEST(DeviceGuardParse, RequestLineRoutesAndHeaders) {
    struct Case {
        std::string data;
        std::string expected;
    };
    const std::string v = "X-Tolvane-Protocol: 2\r\n";
    const Case cases[] = {
        {"GET /pair/v1/info HTTP/1.1\r\n\r\n", "request"},
        {"GET /pair/v1/info HTTP/1.0\r\n\r\n", "request"},
        {"BAD LINE\r\nOrigin: x\r\n\r\n", "403"},
        {"GET /pair/v1/info HTTP/1.1\r\nSec-Fetch-Site: none\r\n\r\n", "403"},
        {"GET  /pair/v1/info HTTP/1.1\r\n\r\n", "400"},
        {" GET /pair/v1/info HTTP/1.1\r\n\r\n", "400"},
        {"GET /pair/v1/info HTTP/1.1 \r\n\r\n", "400"},
        {"GET\t/pair/v1/info\tHTTP/1.1\r\n\r\n", "400"},
        {"get /pair/v1/info HTTP/1.1\r\n\r\n", "404"},
        {"GET /pair/v1/info HTTP/2\r\n\r\n", "400"},
        {"GET /pair/v1/info http/1.1\r\n\r\n", "400"},
        {"GET /pair/v1/info?x=1 HTTP/1.1\r\n\r\n", "404"},
        {"GET /nope HTTP/1.1\r\nHost : x\r\n\r\n", "404"},
        {"GET /pair/v1/info HTTP/1.1\r\nHost : x\r\n\r\n", "400"},
        {"GET /pair/v1/info HTTP/1.1\r\n Host: x\r\n\r\n", "400"},
        {"GET /pair/v1/info HTTP/1.1\r\nNoColon\r\n\r\n", "400"},
        {"GET /pair/v1/info HTTP/1.1\r\n: x\r\n\r\n", "400"},
        {"GET /pair/v1/info HTTP/1.1\r\nHost: a\r\nhost: b\r\n\r\n", "400"},
        {"GET /pair/v1/info HTTP/1.1\r\nContent-Length: 0\r\nContent-Length: 0\r\n\r\n", "400"},
        {"GET /pair/v1/info HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", "400"},
        {"GET /pair/v1/info HTTP/1.1\r\nContent-Length: 0\r\n\r\n", "request"},
        {"GET /pair/v1/info HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", "400"},
        {"GET /pair/v1/info HTTP/1.1\r\nX: \xFF\xFE\r\n\r\n", "request"},
    };
    for (const auto& c : cases) EXPECT_EQ(verdict(parse(c.data)), c.expected) << c.data;

    // A bodiless GET carries no headers, an empty body and no JSON value.
    auto accepted = parse("GET /pair/v1/info HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(accepted.request);
    EXPECT_TRUE(accepted.request->headers.empty());
    EXPECT_TRUE(accepted.request->body.empty());
    EXPECT_FALSE(accepted.request->json);

    // Header names are stored lowercased, and values are trimmed of spaces, tabs and ideographic
    // space while inner colons are kept.
    auto headers = parse("GET /pair/v1/info HTTP/1.1\r\nX-Empty:\r\nX-Pad:\t a:b \u3000\r\n\r\n");
    ASSERT_TRUE(headers.request);
    EXPECT_EQ(headers.request->headers.at("x-empty"), "");
    EXPECT_EQ(headers.request->headers.at("x-pad"), "a:b");
}

// Content-Length takes surrounding spaces and leading zeros, but not a sign, exponent, empty value
// or the ten-character "0000000010". A declared length over the route limit gives 413 before any
// body arrives; 1025 against session's 1024. A POST with no length is refused. The body must be a
// valid-UTF-8 JSON object. The protocol value is trimmed and must be exactly "2", and "[1]"
// without the header shows that a bad body gives 400 before 426.
TEST(DeviceGuardParse, BodiesAndProtocol) {
    const std::string v = "X-Tolvane-Protocol: 2\r\n";
    // Ten bytes, so the length fields below describe it exactly.
    const std::string ten = "{\"a\":\"bc\"}";
    ASSERT_EQ(ten.size(), 10u);
    auto withLength = [&](const std::string& length, const std::string& body) {
        return "POST /pair/v1/claim HTTP/1.1\r\n" + v + "Content-Length:" + length + "\r\n\r\n" +
               body;
    };
    struct Case {
        std::string data;
        std::string expected;
    };
    const Case cases[] = {
        {withLength("0010", ten), "request"},
        {withLength(" 10 ", ten), "request"},
        {withLength("+10", ten), "400"},
        {withLength("-1", ten), "400"},
        {withLength("1e3", ten), "400"},
        {withLength("0000000010", ten), "400"},
        {withLength("", ten), "400"},
        {withLength("10", ten.substr(0, 9)), "incomplete"},
        {withLength("10", ten + "GET / HTTP/1.1\r\n\r\n"), "request"},
        {"POST /pair/v1/session HTTP/1.1\r\n" + v + "Content-Length: 1025\r\n\r\n", "413"},
        {"POST /pair/v1/session HTTP/1.1\r\n" + v + "Content-Length: 1024\r\n\r\n", "incomplete"},
        {"POST /pair/v1/session HTTP/1.1\r\n" + v + "\r\n", "400"},
        {post("/pair/v1/session", "[]"), "400"},
        {post("/pair/v1/session", "\"x\""), "400"},
        {post("/pair/v1/session", "{\"a\":\"\xFF\"}"), "400"},
        {post("/pair/v1/session", "{"), "400"},
        {post("/pair/v1/session", "{}"), "request"},
        {post("/pair/v1/session", "{}", "X-Tolvane-Protocol:  2 \r\n"), "request"},
        {post("/pair/v1/session", "{}", ""), "426"},
        {post("/pair/v1/session", "{}", "X-Tolvane-Protocol: 02\r\n"), "426"},
        {post("/pair/v1/session", "{}", "X-Tolvane-Protocol: 3\r\n"), "426"},
        {post("/pair/v1/session", "{}", "X-Tolvane-Protocol: 2.0\r\n"), "426"},
        {post("/pair/v1/session", "[1]", ""), "400"},
    };
    for (const auto& c : cases) EXPECT_EQ(verdict(parse(c.data)), c.expected) << c.data;

    // Bytes past Content-Length stay out of the body, so a pipelined follow-up does not spoil the
    // request.
    auto claim = parse(withLength("0010", ten + "trailing"));
    ASSERT_TRUE(claim.request);
    EXPECT_EQ(claim.request->method, "POST");
    EXPECT_EQ(claim.request->path, "/pair/v1/claim");
    EXPECT_EQ(claim.request->body, ten);
    ASSERT_TRUE(claim.request->json);
    EXPECT_EQ(claim.request->json->at("a"), "bc");
    auto empty = parse(post("/pair/v1/session", "{}"));
    ASSERT_TRUE(empty.request && empty.request->json);
    EXPECT_TRUE(empty.request->json->is_object() && empty.request->json->empty());
}

TEST(DeviceGuardParse, PeerComesFirst) {
    // The peer is judged before any byte, so even an empty or one-byte input from a refused peer
    // gets 403.
    EXPECT_EQ(verdict(parse("G", std::string("8.8.8.8"))), "403");
    EXPECT_EQ(verdict(parse("", std::nullopt)), "403");
    auto refusal = parse("GET /pair/v1/info HTTP/1.1\r\n\r\n", std::string("203.0.113.5"));
    EXPECT_EQ(refusal.body, Guard::forbidden());
    // A global IPv6 peer passes once the host list holds an address on its prefix.
    EXPECT_EQ(verdict(Guard::parse(std::string("2001:db8::5"), "GET /pair/v1/info HTTP/1.1\r\n\r\n",
                                   routes, unversioned, {v6("2001:db8::1")})),
              "request");
}

// Whatever the segmentation, a request that is acceptable whole is never refused while it is
// still arriving.
TEST(DeviceGuardParse, NoPrefixOfAnAcceptableRequestIsRefused) {
    // A fixed seed keeps the random header blocks the same on every run.
    std::mt19937 random(7);
    // The 8189 a's make "A: " plus filler a line of exactly 8192 bytes, and the claim body of
    // 9+4000+2 = 4011 bytes stays under its 4096 limit.
    std::vector<std::string> requests = {
        "GET /pair/v1/info HTTP/1.1\r\n\r\n",
        "GET /pair/v1/info HTTP/1.1\r\nA: " + std::string(8189, 'a') + "\r\n\r\n",
        post("/pair/v1/claim", "{\"code\":\"" + std::string(4000, 'c') + "\"}"),
        post("/view/v1/state", "{}",
             "X-Tolvane-Protocol: 2\r\nB: " + std::string(8000, 'b') + "\r\n"),
    };
    // A request line of exactly 2048 bytes on a route of that name.
    const std::string longPath = "/" + std::string(2048 - 4 - 9 - 1, 'p');
    // "GET " (4) plus "/" plus 2034 p's plus " HTTP/1.1" (9) gives exactly 2048.
    const std::string longLine = "GET " + longPath + " HTTP/1.1";
    ASSERT_EQ(longLine.size(), 2048u);
    Guard::Routes longRoutes = routes;
    longRoutes["GET " + longPath] = 0;
    requests.push_back(longLine + "\r\nX-Tolvane-Protocol: 2\r\n\r\n");
    for (int i = 0; i < 8; ++i) {  // random header blocks near the limit
        std::string block;
        while (block.size() < 8100) block += "H" + std::to_string(block.size()) + ": v\r\n";
        // Between 0 and 89 z's push each block near the limit, so some may be refused whole; those
        // are skipped below.
        block += "Z: " + std::string(random() % 90, 'z') + "\r\n";
        requests.push_back("GET /pair/v1/info HTTP/1.1\r\n" + block + "\r\n");
    }
    int accepted = 0;
    for (const auto& r : requests) {
        auto whole = Guard::parse(phone, r, longRoutes, unversioned, {});
        // Only requests accepted whole are tried, and at least 8 of the 13 must be.
        if (whole.kind != Kind::request) continue;
        ++accepted;
        // Every strict prefix, the empty one included, must still be waiting for more.
        for (std::size_t end = 0; end < r.size(); ++end) {
            auto outcome = Guard::parse(phone, std::string_view(r).substr(0, end), longRoutes,
                                        unversioned, {});
            ASSERT_EQ(outcome.kind, Kind::incomplete) << "prefix " << end << " of " << r.size();
        }
    }
    EXPECT_GE(accepted, 8);
}

// A connection's parser, fed a request in pieces of any size, gives after every piece the
// verdict that the whole parse gives on the bytes so far, and judges the peer once.
TEST(DeviceGuardParse, ResumedParseAgreesWithTheWholeParseForAnyChunking) {
    const std::string route = "GET /pair/v1/info HTTP/1.1\r\n";
    const std::string requests[] = {
        "GET /pair/v1/info HTTP/1.1\r\n\r\n",
        route + "A: " + std::string(8189, 'a') + "\r\n\r\n",
        route + "A: " + std::string(8190, 'a') + "\r\n\r\n",
        route + std::string(8195, 'h'),
        "GET /pair/v1/info HTTP/1.1" + std::string(2048 - 26, 'x') + "\r\n\r\n",
        std::string(2049, 'G'),
        post("/pair/v1/claim", R"({"code":"123456","name":"Tablet"})"),
        post("/pair/v1/claim", "{\"code\":\"" + std::string(4090, 'c') + "\"}"),
        post("/view/v1/state", "[]"),
        post("/view/v1/state", "{}", ""),
        post("/view/v1/state", "{}", "X-Tolvane-Protocol: 2\r\nOrigin: x\r\n"),
        "GET /pair/v1/info HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc",
    };
    // Chunk sizes 1, 2, 3 and 5 cut through every boundary, while 8192 feeds nearly whole
    // requests. substr clamps the last piece to the end of the request.
    for (const auto& r : requests) {
        for (const std::size_t size : std::initializer_list<std::size_t>{1, 2, 3, 5, 8192}) {
            // Each run gets a fresh parser, because a parser keeps the bytes and the peer
            // judgement from earlier feeds.
            Guard::Parser parser(phone, {});
            std::string verdicts, expected;
            for (std::size_t at = 0; at < r.size(); at += size) {
                const auto outcome =
                    parser.feed(std::string_view(r).substr(at, size), routes, unversioned);
                verdicts += verdict(outcome) + " ";
                expected += verdict(parse(std::string_view(r).substr(0, at + size))) + " ";
                // Feeding stops at the first final verdict, since the parser has then finished
                // with that request.
                if (outcome.kind != Kind::incomplete) break;
            }
            EXPECT_EQ(verdicts, expected) << r.substr(0, 60) << " in pieces of " << size;
        }
    }
    // A refused peer gets 403 on its first byte, matching the whole parse.
    Guard::Parser refused(std::string("8.8.8.8"), {});
    EXPECT_EQ(verdict(refused.feed("G", routes, unversioned)), "403");
}

// Four threads make 200 rounds each of responses, parses and text cleaning. Every result is
// compared with its single-threaded value, and a mismatch increments the shared atomic counter.
TEST(DeviceGuardConcurrency, CallableFromManyThreadsAtOnce) {
    const std::string refusal = Guard::response(403, Guard::forbidden());
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                if (Guard::response(403, Guard::forbidden()) != refusal) ++wrong;
                if (verdict(parse(post("/pair/v1/session", "{}"))) != "request") ++wrong;
                Json name = "  a  b ";
                if (Guard::cleanText(&name, 10) != "a b") ++wrong;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace tolvane
