#pragma once
// Watches a runtime's output for its ready token. Each chunk is decoded by itself as UTF-8
// (invalid bytes become U+FFFD); the output's last 4096 characters are kept. The token is
// looked for in everything written so far, across chunk boundaries, before the tail is cut,
// so a token followed in its own chunk by a long burst of output is still seen.
#include <cstddef>
#include <string>
#include <string_view>

namespace tolvane::shells {

class ReadyScanner {
  public:
    static constexpr std::size_t tailCharacters = 4096;

    explicit ReadyScanner(std::string token) : token_(std::move(token)) {}

    // Appends one chunk; true when this chunk made the output ready. After that, output is
    // kept but no longer searched.
    bool feed(std::string_view bytes);
    bool ready() const { return ready_; }
    // The last 4096 characters (extended grapheme clusters) of the decoded output.
    std::string tail() const;

  private:
    // The kept text is cut back to its last characters only once it grows past this many
    // bytes, and the cut is looked for in that many bytes at its end: a chatty runtime costs
    // the same small work per chunk however much it writes.
    static constexpr std::size_t compactBytes = 64 * 1024;
    void compact();

    std::string token_;
    std::string text_;  // ends with at least the last 4096 characters
    bool ready_ = false;
};

}  // namespace tolvane::shells
