/*
 * Finds where an HTTP request's head ends and whether its body has fully arrived. declaredLength
 * checks every Content-Length line of the head. Scanner::scan resumes its search for the blank
 * line, judges the head once and caches the verdict, then only compares the bytes after the head
 * with the declared length. Each scan must be given all bytes received so far, and verdict runs a
 * fresh Scanner.
 */
#include "net/request_framing.hpp"

#include "core/text.hpp"

namespace tolvane {

namespace {

constexpr std::string_view terminator = "\r\n\r\n";
constexpr std::string_view lengthName = "content-length:";

// Only the line is folded to lower case, so the prefix must already be lower case, as lengthName
// is.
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
    std::size_t pos = head.find("\r\n");
    // The request line itself is never examined.
    while (pos != std::string_view::npos) {
        std::size_t start = pos + 2;
        std::size_t end = head.find("\r\n", start);
        std::string_view line =
            head.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        pos = end;
        if (!startsWithIgnoringAsciiCase(line, lengthName)) continue;
        std::string_view value = text::trimSpaces(line.substr(lengthName.size()));
        // At most nine digits keeps the value below 10^9, so the decimal build-up cannot overflow.
        // An empty value, a sign or any other non-digit refuses.
        if (value.empty() || value.size() > 9 || !text::allAsciiDigits(value)) return std::nullopt;
        std::size_t n = 0;
        for (char c : value) n = n * 10 + static_cast<std::size_t>(c - '0');
        if (n > requestLimit) return std::nullopt;
        // Repeated Content-Length lines must agree: "5" twice is accepted, while "5" then "6"
        // refuses.
        if (accepted && *accepted != n) return std::nullopt;
        accepted = n;
    }
    // A head without any Content-Length line declares a body of zero bytes.
    return std::optional<std::size_t>(accepted.value_or(0));
}

FraymarkRequestFraming::Verdict FraymarkRequestFraming::verdict(std::string_view bytes) {
    return Scanner().scan(bytes);
}

FraymarkRequestFraming::Outcome FraymarkRequestFraming::decide(std::string_view bytes) {
    return verdict(bytes).outcome;
}

FraymarkRequestFraming::Verdict FraymarkRequestFraming::Scanner::scan(std::string_view bytes) {
    if (!head_) {
        std::size_t at = bytes.find(terminator, searchFrom_);
        if (at == std::string_view::npos) {
            // The terminator may straddle this read and the next one.
            searchFrom_ = bytes.size() >= 3 ? bytes.size() - 3 : 0;
            return {};
        }
        Verdict v;
        v.bodyStart = at + terminator.size();
        auto length = declaredLength(bytes.substr(0, at));
        if (!length) {
            v.outcome = Outcome::refuse;
        } else {
            v.declaredLength = *length;
        }
        head_ = v;
    }
    Verdict v = *head_;
    if (v.outcome != Outcome::refuse) {
        // bodyStart counts from the buffer's start, so with bodyStart 40 and length 5 the request
        // is complete from 45 bytes on, and extra bytes do not change that.
        v.outcome = bytes.size() - v.bodyStart >= v.declaredLength ? Outcome::complete
                                                                   : Outcome::incomplete;
    }
    return v;
}

}  // namespace tolvane
