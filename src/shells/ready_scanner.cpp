#include "shells/ready_scanner.hpp"

#include "core/text.hpp"

namespace tolvane::shells {

bool ReadyScanner::feed(std::string_view bytes) {
    const std::size_t before = text_.size();
    if (text::isValidUtf8(bytes))
        text_.append(bytes);
    else
        text_ += text::decodeUtf8Lossy(bytes);
    bool madeReady = false;
    if (!ready_) {
        // Only a token that ends in the new chunk can be new; it may begin in the old text.
        const std::size_t overlap = token_.empty() ? 0 : token_.size() - 1;
        const std::size_t from = before > overlap ? before - overlap : 0;
        if (std::string_view(text_).find(token_, from) != std::string_view::npos) {
            ready_ = true;
            madeReady = true;
        }
    }
    if (text_.size() > compactBytes) compact();
    return madeReady;
}

void ReadyScanner::compact() {
    // The last characters almost always lie in the window at the end; a window that holds
    // fewer (very long characters) gives way to the whole text.
    const std::size_t windowStart = text_.size() - compactBytes;
    std::size_t cut =
        windowStart +
        text::graphemeSuffixStart(std::string_view(text_).substr(windowStart), tailCharacters);
    if (cut == windowStart) cut = text::graphemeSuffixStart(text_, tailCharacters);
    text_.erase(0, cut);
}

std::string ReadyScanner::tail() const {
    return text::graphemeSuffix(text_, tailCharacters);
}

}  // namespace tolvane::shells
