/*
 * Decides whether a request from the local network is answered, and turns its bytes into a
 * Request. A Parser is built for each peer, and that peer's address is judged once against the
 * loopback, link-local, private and on-link IPv6 ranges. Each feed appends a chunk and walks the
 * numbered checks in order: request line, head, browser headers, route, headers, framing, length,
 * body, JSON and protocol version. It gives refuse with a status and a shared body, incomplete to
 * read on, or accept. Offsets kept in the Parser let the scan resume where the last chunk ended.
 */
#include "net/device_guard.hpp"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "core/text.hpp"
#include "net/reply_writer.hpp"
#include "net/request_parser.hpp"
#include "platform/network_interfaces.hpp"

namespace tolvane {

namespace {

constexpr std::string_view crlf = "\r\n";
constexpr std::string_view headEnd = "\r\n\r\n";

Json codeBody(const char* code) {
    return Json{{"code", code}};
}

// Splits at every occurrence of the separator and keeps empty pieces, so even empty text gives one
// piece. Splitting "GET  / x" at " " gives four pieces, the second empty; that is how a doubled
// space fails the three-piece check.
std::vector<std::string_view> splitAt(std::string_view text, std::string_view separator) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    while (true) {
        std::size_t at = text.find(separator, start);
        if (at == std::string_view::npos) {
            pieces.push_back(text.substr(start));
            return pieces;
        }
        pieces.push_back(text.substr(start, at - start));
        start = at + separator.size();
    }
}

}  // namespace

// The refusal bodies are never destroyed: the display thread answers with them until the
// process is gone.
const Json& FraymarkDeviceGuard::forbidden() {
    static const Json& body = *new Json(codeBody("forbidden"));
    return body;
}

const Json& FraymarkDeviceGuard::notFound() {
    static const Json& body = *new Json(codeBody("not-found"));
    return body;
}

const Json& FraymarkDeviceGuard::badRequest() {
    static const Json& body = *new Json(codeBody("bad-request"));
    return body;
}

const Json& FraymarkDeviceGuard::tooLarge() {
    static const Json& body = *new Json(codeBody("too-large"));
    return body;
}

const Json& FraymarkDeviceGuard::updateRequired() {
    static const Json& body = *new Json{
        {"code", "update-required"}, {"protocol", protocolVersion}, {"error", "Update this app."}};
    return body;
}

FraymarkDeviceGuard::Outcome FraymarkDeviceGuard::Outcome::refuse(int status, Json body) {
    Outcome outcome;
    outcome.kind = Kind::refuse;
    outcome.status = status;
    outcome.body = std::move(body);
    return outcome;
}

FraymarkDeviceGuard::Outcome FraymarkDeviceGuard::Outcome::accept(Request request) {
    Outcome outcome;
    outcome.kind = Kind::request;
    outcome.request = std::move(request);
    return outcome;
}

// --- peers ---

bool FraymarkDeviceGuard::peerAllowed(const std::optional<std::string>& peer,
                                      const IPv6List& localIPv6) {
    // A missing or blank peer is refused.
    if (!peer) return false;
    std::string_view text = text::trimSpaces(*peer);
    if (text.empty()) return false;
    // A bracketed literal such as "[fe80::1%en0]" loses its brackets and then its zone after '%',
    // leaving "fe80::1".
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
        text = text.substr(1, text.size() - 2);
    }
    text = text.substr(0, text.find('%'));
    // The address conversion reads a C string; a NUL inside would hide what follows it.
    if (text.find('\0') != std::string_view::npos) return false;
    const std::string address(text);
    // Any colon marks IPv6; anything else must be a dotted IPv4 address that inet_pton accepts
    // with a result of 1.
    if (address.find(':') != std::string::npos) {
        std::array<std::uint8_t, 16> bytes{};
        if (inet_pton(AF_INET6, address.c_str(), bytes.data()) != 1) return false;
        // An IPv6 peer passes by range or, for a global address, by sharing a /64 prefix with one
        // of this machine's global addresses.
        return ipv6Allowed(bytes) || onLinkGlobal(bytes, localIPv6);
    }
    std::array<std::uint8_t, 4> bytes{};
    if (inet_pton(AF_INET, address.c_str(), bytes.data()) != 1) return false;
    return ipv4Allowed(bytes);
}

bool FraymarkDeviceGuard::ipv4Allowed(std::span<const std::uint8_t> a) {
    if (a.size() != 4) return false;
    // Accepts loopback 127/8, private 10/8, 192.168/16 and 172.16/12, and link-local 169.254/16.
    // For 172 the mask keeps the high nibble of the second byte: 172.31 gives 0x1F & 0xF0 = 0x10
    // and passes, while 172.32 gives 0x20 and is refused.
    switch (a[0]) {
        case 10:
        case 127:
            return true;
        case 169:
            return a[1] == 254;
        case 172:
            return (a[1] & 0xF0) == 0x10;
        case 192:
            return a[1] == 168;
        default:
            return false;
    }
}

bool FraymarkDeviceGuard::ipv6Allowed(std::span<const std::uint8_t> a) {
    if (a.size() != 16) return false;
    // For link-local fe80::/10, the top two bits of the second byte must be 10, so fe80 to febf
    // pass and fec0 does not.
    if (a[0] == 0xFE) return (a[1] & 0xC0) == 0x80;
    if (a[0] == 0x00) {
        auto zero = [&](std::size_t from, std::size_t to) {
            return std::all_of(a.begin() + from, a.begin() + to + 1,
                               [](std::uint8_t b) { return b == 0; });
        };
        // Loopback ::1 passes. An IPv4-mapped address ::ffff:a.b.c.d is judged as IPv4 by its last
        // four bytes.
        if (zero(1, 14) && a[15] == 1) return true;
        if (zero(1, 9) && a[10] == 0xFF && a[11] == 0xFF) return ipv4Allowed(a.subspan(12, 4));
        return false;
    }
    // Unique local fc00::/7.
    return a[0] == 0xFC || a[0] == 0xFD;
}

bool FraymarkDeviceGuard::globalUnicast(std::span<const std::uint8_t> a) {
    // Global unicast 2000::/3: the top three bits must be 001.
    return a.size() == 16 && (a[0] & 0xE0) == 0x20;
}

bool FraymarkDeviceGuard::onLinkGlobal(std::span<const std::uint8_t> a, const IPv6List& localIPv6) {
    if (!globalUnicast(a)) return false;
    for (const auto& own : localIPv6) {
        if (!globalUnicast(own)) continue;
        // The first eight bytes are the /64 prefix, so a peer with another interface part on the
        // same network passes.
        if (std::equal(a.begin(), a.begin() + 8, own.begin())) return true;
    }
    return false;
}

FraymarkDeviceGuard::IPv6List FraymarkDeviceGuard::globalIPv6Of(
    const std::vector<InterfaceAddress>& interfaces) {
    IPv6List result;
    for (const auto& entry : interfaces) {
        // Only IPv6 global unicast addresses of interfaces that are up count, and a repeated
        // address is kept once.
        if (!entry.hasAddress || entry.family != AF_INET6 || !(entry.flags & IFF_UP)) continue;
        if (!globalUnicast(entry.address)) continue;
        if (std::find(result.begin(), result.end(), entry.address) != result.end()) continue;
        result.push_back(entry.address);
    }
    return result;
}

FraymarkDeviceGuard::IPv6List FraymarkDeviceGuard::localIPv6Addresses() {
    return globalIPv6Of(networkInterfaceAddresses());
}

// --- headers ---

bool FraymarkDeviceGuard::browserHeaderPresent(const std::vector<std::string>& headerLines) {
    for (const auto& line : headerLines) {
        std::string_view name = line;
        // The name is what stands before the first colon, trimmed and lowercased. A line without a
        // colon is taken whole as the name.
        name = text::trimSpaces(name.substr(0, name.find(':')));
        const std::string lower = text::asciiLower(name);
        if (lower == "origin" || lower == "sec-fetch-site") return true;
    }
    return false;
}

bool FraymarkDeviceGuard::lanRequestAllowed(const std::optional<std::string>& peer,
                                            const std::vector<std::string>& headerLines,
                                            const IPv6List& localIPv6) {
    // Both the peer and the headers must pass; either one failing refuses.
    return peerAllowed(peer, localIPv6) && !browserHeaderPresent(headerLines);
}

// --- text ---

bool FraymarkDeviceGuard::isJSWhitespace(char32_t c) {
    // The set JavaScript treats as whitespace and line terminators, including the no-break spaces
    // and the byte order mark.
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000 || c == 0xFEFF;
}

std::string FraymarkDeviceGuard::cleanText(const Json* value, std::int64_t limit) {
    // An absent value, a value that is not a string, or a limit of zero or less gives an empty
    // string.
    if (!value || !value->is_string() || limit <= 0) return {};
    const std::string& input = value->get_ref<const std::string&>();
    std::string out;
    std::int64_t kept = 0;
    bool spacePending = false;
    // The limit counts code points of the result, not bytes. pos moves only through decodeAt.
    for (std::size_t pos = 0; pos < input.size() && kept < limit;) {
        const char32_t c = text::decodeAt(input, pos);
        // Controls (C0, DEL, C1) and JavaScript whitespace are separators. A run of them collapses
        // to one space, and a run before the first kept character or after the last is dropped,
        // because the space is written only ahead of a following character. With limit 2, "
        // a\t\tb" gives "a ": the leading spaces are skipped, a counts one, and the pending space
        // counts two and stops.
        const bool separator = c <= 0x1F || (c >= 0x7F && c <= 0x9F) || isJSWhitespace(c);
        if (separator) {
            spacePending = !out.empty();
            continue;
        }
        if (spacePending) {
            out.push_back(' ');
            spacePending = false;
            // The cut comes after cleaning: a pending space counts and may end the result.
            if (++kept == limit) break;
        }
        text::appendUtf8(out, c);
        ++kept;
    }
    return out;
}

// --- answers ---

std::string_view FraymarkDeviceGuard::reason(int status) {
    return reasonPhrase(ReasonTable::lan, status);
}

std::string FraymarkDeviceGuard::response(int status, const Json& value) {
    return ReplyWriter::lan(status, value);
}

// --- parsing ---

FraymarkDeviceGuard::Outcome FraymarkDeviceGuard::parse(const std::optional<std::string>& peer,
                                                        std::string_view data, const Routes& routes,
                                                        const RouteKeys& unversioned,
                                                        const IPv6List& localIPv6) {
    // Parses all the bytes in one call; data that stops short gives incomplete.
    return Parser(peer, localIPv6).feed(data, routes, unversioned);
}

// The peer is judged once here, and every later feed refuses with 403 before it keeps the chunk.
FraymarkDeviceGuard::Parser::Parser(const std::optional<std::string>& peer,
                                    const IPv6List& localIPv6)
    : peerAllowed_(peerAllowed(peer, localIPv6)) {}

FraymarkDeviceGuard::Outcome FraymarkDeviceGuard::Parser::feed(std::string_view chunk,
                                                               const Routes& routes,
                                                               const RouteKeys& unversioned) {
    // 1. Peer.
    if (!peerAllowed_) return Outcome::refuse(403, forbidden());
    // Chunks accumulate in data_, and every offset kept between calls (lineEnd_, scanFrom_,
    // bodyStart_) indexes into it.
    data_.append(chunk);
    const std::string_view data = data_;

    // 2. The request line. A full-length line whose CR has come without its LF yet is still a
    // valid beginning, whatever the segmentation.
    if (lineEnd_ == std::string_view::npos) {
        // The search resumes at scanFrom_, so bytes already scanned in earlier chunks are not
        // scanned again.
        lineEnd_ = data.find(crlf, scanFrom_);
        if (lineEnd_ == std::string_view::npos) {
            // The CR LF may straddle this read and the next one.
            scanFrom_ = data.empty() ? 0 : data.size() - 1;
            // With limit L, L line bytes plus a trailing CR wait for more. Any other data longer
            // than L without a CR LF is refused with 400, without waiting for the line's end.
            const bool lineThenCR = data.size() == requestLineLimit + 1 && data.back() == '\r';
            if (data.size() > requestLineLimit && !lineThenCR) {
                return Outcome::refuse(400, badRequest());
            }
            return Outcome::incomplete();
        }
        // The line may be at most requestLineLimit bytes, with its CR LF not counted.
        if (lineEnd_ > requestLineLimit) return Outcome::refuse(400, badRequest());
        // The head search starts at the request line's own CR LF. A request with no headers, whose
        // terminator is that CR LF followed by another, is therefore found too.
        scanFrom_ = lineEnd_;
    }

    // 3. The head. A full-length block followed by the first three bytes of the terminator is
    // likewise still a valid beginning.
    if (!head_) {
        const std::size_t blockStart = lineEnd_ + crlf.size();
        const std::size_t terminator = data.find(headEnd, scanFrom_);
        if (terminator == std::string_view::npos) {
            // Keeps the last three bytes for the next search, because a terminator can be split
            // across chunks, but never backs up before the request line's end.
            scanFrom_ = std::max(lineEnd_, data.size() - std::min(data.size(), std::size_t{3}));
            const std::string_view after = data.substr(blockStart);
            // As for the line: a block of exactly headerBytesLimit bytes followed by CR LF CR
            // waits for the final LF. Any other remainder of the limit plus three bytes or more is
            // refused.
            const bool blockThenPartialEnd =
                after.size() == headerBytesLimit + 3 && after.substr(headerBytesLimit) == "\r\n\r";
            if (after.size() >= headerBytesLimit + 3 && !blockThenPartialEnd) {
                return Outcome::refuse(400, badRequest());
            }
            return Outcome::incomplete();
        }
        // When the terminator starts at the request line's CR LF, there is no header block.
        const std::size_t blockLength = terminator > lineEnd_ ? terminator - blockStart : 0;
        if (blockLength > headerBytesLimit) return Outcome::refuse(400, badRequest());
        if (auto refused = judgeHead(
                data.substr(0, lineEnd_),
                blockLength > 0 ? data.substr(blockStart, blockLength) : std::string_view(),
                routes)) {
            return std::move(*refused);
        }
        bodyStart_ = terminator + headEnd.size();
        Outcome outcome = finish(unversioned);
        // proceed is set only on the call that completes the head, and only while the body is
        // still missing. The caller therefore learns once that it may send an interim answer.
        outcome.proceed = outcome.kind == Outcome::Kind::incomplete &&
                          FraymarkRequestFraming::expectsContinue(head_->request.headers);
        return outcome;
    }
    return finish(unversioned);
}

std::optional<FraymarkDeviceGuard::Outcome> FraymarkDeviceGuard::Parser::judgeHead(
    std::string_view line, std::string_view block, const Routes& routes) {
    // 4. Lines, decoded leniently.
    const std::string requestLine = text::decodeUtf8Lossy(line);
    std::vector<std::string> headerLines;
    // An empty block is skipped, because splitting it would give one empty line, which has no
    // colon and would be refused.
    if (!block.empty()) {
        for (auto piece : splitAt(block, crlf)) headerLines.push_back(text::decodeUtf8Lossy(piece));
    }

    // 5. A web page's request is refused before anything else of it is examined.
    if (browserHeaderPresent(headerLines)) return Outcome::refuse(403, forbidden());

    // 6. Request line: exactly three pieces between single spaces.
    const auto pieces = splitAt(requestLine, " ");
    // The pieces come from single spaces, so a doubled or trailing space adds a piece and fails.
    // The version must match one of the two exactly.
    if (pieces.size() != 3 || (pieces[2] != "HTTP/1.1" && pieces[2] != "HTTP/1.0")) {
        return Outcome::refuse(400, badRequest());
    }
    Request request;
    request.method = std::string(pieces[0]);
    request.path = std::string(pieces[1]);

    // 7. Route.
    std::string key = request.method + " " + request.path;
    // The key is the method, one space and the raw path, matched exactly, so a query string or a
    // trailing slash makes another key and gives 404. The mapped value is the route's largest
    // accepted body.
    const auto route = routes.find(key);
    if (route == routes.end()) return Outcome::refuse(404, notFound());

    // 8. Headers: each name once, none empty or spaced.
    for (const auto& headerLine : headerLines) {
        const std::size_t colon = headerLine.find(':');
        if (colon == std::string::npos) return Outcome::refuse(400, badRequest());
        // Names are lowercased but not trimmed, so "Host : x" yields the name "host " with a space
        // and is refused. Values are trimmed.
        std::string name = text::asciiLower(std::string_view(headerLine).substr(0, colon));
        if (name.empty() || name.find(' ') != std::string::npos) {
            return Outcome::refuse(400, badRequest());
        }
        // A repeated header, in any letter case, is refused rather than merged.
        if (request.headers.count(name)) return Outcome::refuse(400, badRequest());
        request.headers.emplace(
            std::move(name),
            std::string(text::trimSpaces(std::string_view(headerLine).substr(colon + 1))));
    }

    // 9. No chunked or other transfer codings.
    if (FraymarkRequestFraming::transferCoded(request.headers)) {
        return Outcome::refuse(400, badRequest());
    }

    // 10. Body length.
    std::size_t length = 0;
    if (auto found = request.headers.find("content-length"); found != request.headers.end()) {
        const std::string& value = found->second;
        // At most nine digits keeps the value below one billion, so the sum below cannot overflow.
        // Leading zeros are allowed: "007" reads as 7.
        if (value.size() > 9 || !text::allAsciiDigits(value)) {
            return Outcome::refuse(400, badRequest());
        }
        for (char c : value) length = length * 10 + static_cast<std::size_t>(c - '0');
    }

    // 11. Size, before the body arrives.
    if (request.method == "GET") {
        // A GET may carry no body: only an absent length, or one that reads as zero, passes.
        if (length != 0) return Outcome::refuse(400, badRequest());
    } else if (length > route->second) {
        // The declared length is checked against the route's limit, so an oversized body is
        // refused with 413 before any of it arrives.
        return Outcome::refuse(413, tooLarge());
    }
    // From here the head is fixed, and later feeds go straight to finish.
    head_ = Head{std::move(request), std::move(key), length};
    return std::nullopt;
}

FraymarkDeviceGuard::Outcome FraymarkDeviceGuard::Parser::finish(const RouteKeys& unversioned) {
    // 12. Body.
    const std::size_t length = head_->length;
    // Waits until the declared number of body bytes has arrived; any bytes past it are not part of
    // the body.
    if (data_.size() - bodyStart_ < length) return Outcome::incomplete();
    Request request = std::move(head_->request);
    request.body = data_.substr(bodyStart_, length);

    // 13. A POST carries a JSON object.
    if (request.method == "POST") {
        // A POST body must be valid UTF-8 and parse as a JSON object, even when the declared
        // length is zero.
        if (!text::isValidUtf8(request.body)) return Outcome::refuse(400, badRequest());
        request.json = json::parseObject(request.body);
        if (!request.json) return Outcome::refuse(400, badRequest());
    }

    // 14. Protocol version.
    if (!unversioned.count(head_->key)) {
        auto version = request.headers.find("x-tolvane-protocol");
        if (version == request.headers.end() ||
            version->second != std::to_string(protocolVersion)) {
            return Outcome::refuse(426, updateRequired());
        }
    }

    return Outcome::accept(std::move(request));
}

}  // namespace tolvane
