#pragma once
// When is a request on the local server complete: the head ends at the first CR LF CR LF and
// the body runs for the declared Content-Length.
#include <cstddef>
#include <optional>
#include <string_view>

namespace tolvane {

struct FraymarkRequestFraming {
    enum class Outcome { incomplete, complete, refuse };

    // The most bytes one connection may accumulate, head and body together.
    static constexpr std::size_t requestLimit = 10'200'000;

    struct Verdict {
        Outcome outcome = Outcome::incomplete;
        std::size_t bodyStart = 0;       // offset just past CR LF CR LF (when found)
        std::size_t declaredLength = 0;  // 0 without a Content-Length line
    };

    static Outcome decide(std::string_view bytes);
    static Verdict verdict(std::string_view bytes);

    // The same verdicts over a growing buffer, scanning each byte once: the terminator search
    // resumes where the previous call stopped and the head is judged only once.
    class Scanner {
    public:
        Verdict scan(std::string_view accumulated);

    private:
        std::size_t searchFrom_ = 0;
        std::optional<Verdict> head_;
    };

    // Judges a head (the bytes before CR LF CR LF): the declared length, or nothing when a
    // Content-Length line is unacceptable.
    static std::optional<std::size_t> declaredLength(std::string_view head);
};

}  // namespace tolvane
