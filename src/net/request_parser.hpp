#pragma once
// Requests on the local server's listeners, as they arrive: the framing rule (the head ends at
// the first CR LF CR LF, the body runs for the declared Content-Length), then the request line
// and the headers, then the body. Each byte is scanned once, however the request is split.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "net/handler.hpp"

namespace tolvane {

// The framing rule as a pure function of the bytes accumulated so far.
struct FraymarkRequestFraming {
    enum class Outcome { incomplete, complete, refuse };

    // The most bytes one connection may accumulate, head and body together.
    static constexpr std::size_t requestLimit = 10'200'000;
    // The longest head of a LAN request, CR LF CR LF included: a request line and a header
    // block as long as the display guard takes (2048 and 8192 bytes) leave room to spare, and
    // no phone request comes near it.
    static constexpr std::size_t lanHeadLimit = 16384;

    struct Verdict {
        Outcome outcome = Outcome::incomplete;
        std::size_t bodyStart = 0;       // offset just past CR LF CR LF (when found)
        std::size_t declaredLength = 0;  // 0 without a Content-Length line
    };

    static Outcome decide(std::string_view bytes);
    static Verdict verdict(std::string_view bytes);

    // Judges a head (the bytes before CR LF CR LF): the declared length, or nothing when a
    // Content-Length line is unacceptable.
    static std::optional<std::size_t> declaredLength(std::string_view head);

    // A head that names a transfer coding: no listener reads such a body (its length would
    // not be the declared one), so every listener refuses the head with 400 bad request.
    static bool transferCoded(const Headers& headers);
    // A head that asks to be told to send its body ("Expect: 100-continue"); once its route
    // takes it, it gets the interim answer before its body is awaited.
    static bool expectsContinue(const Headers& headers);
    static constexpr std::string_view continueAnswer = "HTTP/1.1 100 Continue\r\n\r\n";
};

class RequestParser {
  public:
    enum class State {
        head,      // the head is not complete yet
        body,      // the head is parsed; the body is still coming
        complete,  // the request is whole
        refused,   // unacceptable framing, a request line of other than three pieces, a LAN
                   // head longer than its limit, or more than the limit: dropped without an
                   // answer
    };

    explicit RequestParser(bool local) : local_(local) {}

    // Takes the next bytes; the state after them. Bytes after the body are not part of the
    // request.
    State feed(std::string_view bytes);
    State state() const { return state_; }

    // Once past the head: the request, its body filled in as it arrives.
    Request& request() { return request_; }
    std::size_t declaredLength() const { return declared_; }
    // Once past the head: its declared body would take the request past the limit, so the
    // request is refused whatever the body holds.
    bool declaredBeyondLimit() const {
        return declared_ > FraymarkRequestFraming::requestLimit - headBytes_;
    }

    // The request line and headers of a head, or nothing when the request line is not three
    // pieces separated by spaces.
    static std::optional<Request> parseHead(std::string_view head, bool local);

  private:
    State headComplete(std::size_t terminator);

    const bool local_;
    State state_ = State::head;
    std::string head_;
    std::size_t searchFrom_ = 0;
    std::size_t total_ = 0;
    std::size_t declared_ = 0;
    std::size_t headBytes_ = 0;  // CR LF CR LF included
    Request request_;
};

}  // namespace tolvane
