/*
 * Implements the framing rule and the incremental request parser. verdict and declaredLength judge
 * a whole buffer at once. RequestParser::feed appends each read to the head until CR LF CR LF
 * appears, then calls headComplete. That judges the Content-Length lines through declaredLength
 * and the request line and headers through parseHead. After that, body bytes are copied until the
 * declared length is reached. Once the parser reaches complete or refused, it ignores every later
 * feed.
 */
#include "net/request_parser.hpp"

#include <algorithm>

#include "core/text.hpp"

namespace tolvane {

namespace {

constexpr std::string_view terminator = "\r\n\r\n";
constexpr std::string_view lengthName = "content-length:";

// Only line's ASCII letters are folded, so lowerPrefix must already be lower case; only the prefix
// is compared.
bool startsWithIgnoringAsciiCase(std::string_view line, std::string_view lowerPrefix) {
    if (line.size() < lowerPrefix.size()) return false;
    for (std::size_t i = 0; i < lowerPrefix.size(); ++i) {
        char c = line[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != lowerPrefix[i]) return false;
    }
    return true;
}

}  // namespace

std::optional<std::size_t> FraymarkRequestFraming::declaredLength(std::string_view head) {
    std::optional<std::size_t> accepted;
    // The head stops before the terminator, so its last header line has no CR LF and its substr
    // runs to the end.
    std::size_t pos = head.find("\r\n");
    // The request line itself is never examined.
    while (pos != std::string_view::npos) {
        std::size_t start = pos + 2;
        std::size_t end = head.find("\r\n", start);
        std::string_view line = head.substr(
            start, end == std::string_view::npos ? std::string_view::npos : end - start);
        pos = end;
        if (!startsWithIgnoringAsciiCase(line, lengthName)) continue;
        std::string_view value = text::trimSpaces(line.substr(lengthName.size()));
        // At most nine digits keeps n below 10^9, so the sum below cannot overflow; an empty
        // value, a sign or an inner space refuses the head.
        if (value.empty() || value.size() > 9 || !text::allAsciiDigits(value)) return std::nullopt;
        std::size_t n = 0;
        for (char c : value) n = n * 10 + static_cast<std::size_t>(c - '0');
        if (n > requestLimit) return std::nullopt;
        // Repeated Content-Length lines must agree: 12 and 12 give 12, while 12 and 13 refuse the
        // head.
        if (accepted && *accepted != n) return std::nullopt;
        accepted = n;
    }
    // With no Content-Length line, the body is zero bytes.
    return std::optional<std::size_t>(accepted.value_or(0));
}

bool FraymarkRequestFraming::transferCoded(const Headers& headers) {
    // Asked of every request: a name too long to be stored inline is made once.
    static const std::string& name = *new std::string("transfer-encoding");
    return headers.count(name) > 0;
}

bool FraymarkRequestFraming::expectsContinue(const Headers& headers) {
    auto expect = headers.find("expect");
    // Only an Expect value of 100-continue counts, in any ASCII case.
    return expect != headers.end() && text::asciiLower(expect->second) == "100-continue";
}

FraymarkRequestFraming::Verdict FraymarkRequestFraming::verdict(std::string_view bytes) {
    Verdict v;
    const std::size_t at = bytes.find(terminator);
    if (at == std::string_view::npos) return v;
    v.bodyStart = at + terminator.size();
    const auto length = declaredLength(bytes.substr(0, at));
    if (!length) {
        v.outcome = Outcome::refuse;
        return v;
    }
    v.declaredLength = *length;
    // Example: a terminator at 36 gives bodyStart 40. With 45 bytes and a declared 5 the request
    // is complete, and with 44 it is still incomplete. Bytes beyond the body do not change the
    // outcome.
    v.outcome =
        bytes.size() - v.bodyStart >= v.declaredLength ? Outcome::complete : Outcome::incomplete;
    return v;
}

FraymarkRequestFraming::Outcome FraymarkRequestFraming::decide(std::string_view bytes) {
    return verdict(bytes).outcome;
}

RequestParser::State RequestParser::feed(std::string_view bytes) {
    if (state_ == State::complete || state_ == State::refused) return state_;
    // total_ counts every byte fed, even bytes beyond the body, so the limit covers the whole
    // connection.
    total_ += bytes.size();
    if (total_ > FraymarkRequestFraming::requestLimit) return state_ = State::refused;
    if (state_ == State::head) {
        head_.append(bytes);
        const std::size_t at = head_.find(terminator, searchFrom_);
        const std::size_t headLength =
            at == std::string::npos ? head_.size() : at + terminator.size();
        // A LAN head is never held beyond what a request could need.
        if (!local_ && headLength > FraymarkRequestFraming::lanHeadLimit)
            return state_ = State::refused;
        if (at == std::string::npos) {
            // The terminator may straddle this read and the next one.
            searchFrom_ = head_.size() >= 3 ? head_.size() - 3 : 0;
            return state_;
        }
        return headComplete(at);
    }
    // One allocation for the whole body, made once the head has been judged and reading on.
    if (request_.body.capacity() < declared_) request_.body.reserve(declared_);
    // In the body state the body is still shorter than declared_, so wanted is positive; the rest
    // of this read is dropped.
    const std::size_t wanted = declared_ - request_.body.size();
    request_.body.append(bytes.substr(0, std::min(wanted, bytes.size())));
    if (request_.body.size() == declared_) state_ = State::complete;
    return state_;
}

RequestParser::State RequestParser::headComplete(std::size_t terminatorAt) {
    const std::string_view head = std::string_view(head_).substr(0, terminatorAt);
    const auto length = FraymarkRequestFraming::declaredLength(head);
    if (!length) return state_ = State::refused;
    auto request = parseHead(head, local_);
    if (!request) return state_ = State::refused;
    request_ = std::move(*request);
    declared_ = *length;
    // declaredBeyondLimit uses headBytes_ to compare the declared body with what the limit leaves
    // after the head.
    headBytes_ = terminatorAt + terminator.size();
    // The body is exactly the declared length; bytes beyond it are not part of this request.
    const std::string_view rest = std::string_view(head_).substr(terminatorAt + terminator.size());
    request_.body.assign(rest.substr(0, std::min(rest.size(), declared_)));
    // Assigning a fresh string releases the head buffer, which is no longer read once the head is
    // parsed.
    head_ = std::string();
    state_ = request_.body.size() == declared_ ? State::complete : State::body;
    return state_;
}

std::optional<Request> RequestParser::parseHead(std::string_view bytes, bool local) {
    // rest and every piece are views into this decoded copy, so each value is copied into the
    // Request before the copy goes out of scope.
    const std::string head = text::decodeUtf8Lossy(bytes);
    std::string_view rest = head;

    auto nextLine = [&rest]() {
        std::size_t end = rest.find("\r\n");
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
        return line;
    };
    // A head with no CR LF is a bare request line, and the header loop is skipped.
    const bool hasHeaders = head.find("\r\n") != std::string::npos;
    std::string_view requestLine = nextLine();

    // Request line: pieces separated by runs of single spaces; exactly three.
    std::vector<std::string_view> pieces;
    // Example: "GET  /a?b=1 HTTP/1.1" gives GET, /a?b=1 and HTTP/1.1, skipping the doubled space;
    // a fourth piece ends the parse at once.
    for (std::size_t i = 0; i < requestLine.size();) {
        if (requestLine[i] == ' ') {
            ++i;
            continue;
        }
        std::size_t end = requestLine.find(' ', i);
        if (end == std::string_view::npos) end = requestLine.size();
        pieces.push_back(requestLine.substr(i, end - i));
        if (pieces.size() > 3) return std::nullopt;
        i = end;
    }
    if (pieces.size() != 3) return std::nullopt;

    Request request;
    request.local = local;
    request.method = std::string(pieces[0]);
    // The query is cut off, so /a?b=1 becomes /a.
    request.path = std::string(pieces[1].substr(0, pieces[1].find('?')));

    while (hasHeaders) {
        std::string_view line = nextLine();
        request.headerLines.emplace_back(line);
        // Leading colons are skipped before the name. A line without a later colon, or with
        // nothing after it, stays only in headerLines. A later line with the same lower-case name
        // overwrites the earlier value.
        std::size_t nameStart = line.find_first_not_of(':');
        if (nameStart != std::string_view::npos) {
            std::size_t colon = line.find(':', nameStart);
            if (colon != std::string_view::npos && colon + 1 < line.size()) {
                request.headers[text::asciiLower(line.substr(nameStart, colon - nameStart))] =
                    std::string(text::trimSpaces(line.substr(colon + 1)));
            }
        }
        // rest empties after the final line, which ends the loop.
        if (rest.empty()) break;
    }
    return request;
}

}  // namespace tolvane
