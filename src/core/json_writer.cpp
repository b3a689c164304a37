/*
 * Writes an nlohmann::json value as compact JSON text, using dump() only for floating-point
 * numbers. Writer walks the value recursively, and each put() either appends to text or, in the
 * counting instance, only adds to size, so write() and writtenSize() share one walk and agree on
 * the length. Strings are copied in runs: wordNeedsLook skips eight plain bytes at a time,
 * kByteClasses decides what a single byte needs, and sequenceLength checks non-ASCII bytes as
 * UTF-8. Any value or byte the walk refuses makes the whole result empty.
 */
#include "core/json_writer.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace tolvane {

namespace {

using nlohmann::json;

// What each byte needs in a string: nothing, an escape, "\/" when asked, or a UTF-8 check.
enum Byte : unsigned char { plain, escape, slash, multibyte };

constexpr std::array<unsigned char, 256> byteClasses() {
    std::array<unsigned char, 256> classes{};
    // Control bytes, the quote and the backslash get escapes; '/' has its own class so each call
    // can choose; bytes 80..FF start the UTF-8 check; all others stay plain.
    for (int c = 0; c < 0x20; ++c) classes[static_cast<std::size_t>(c)] = escape;
    classes['"'] = escape;
    classes['\\'] = escape;
    classes['/'] = slash;
    for (int c = 0x80; c < 0x100; ++c) classes[static_cast<std::size_t>(c)] = multibyte;
    return classes;
}

constexpr auto kByteClasses = byteClasses();

// The length of the well-formed UTF-8 sequence that starts at `at` (a byte of 0x80 or more),
// or 0: no overlong forms, no surrogates, nothing above U+10FFFF.
std::size_t sequenceLength(const std::string& text, std::size_t at) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char b0 = byte(at);
    std::size_t extra;
    unsigned char lo = 0x80, hi = 0xBF;
    // E0 and F0 raise the second byte's lower bound to refuse overlong forms, ED and F4 lower its
    // upper bound to refuse surrogates and code points above U+10FFFF; C0, C1, F5..FF and
    // continuation bytes give 0.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        extra = 1;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        extra = 2;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        extra = 3;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    // At least extra bytes must follow at; a lone E2 as the last byte has size - at = 1, not above
    // 2, and gives 0.
    if (text.size() - at <= extra) return 0;
    if (byte(at + 1) < lo || byte(at + 1) > hi) return 0;
    for (std::size_t i = 2; i <= extra; ++i) {
        if (byte(at + i) < 0x80 || byte(at + i) > 0xBF) return 0;
    }
    return extra + 1;
}

// True when one of the eight bytes needs a look: below 0x20, '"', '\\', '/' or 0x80 and
// above. Runs of plain text are then skipped a word at a time.
bool wordNeedsLook(std::uint64_t word) {
    constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
    // slash is zero in exactly the lanes holding '/'; (slash - ones) & ~slash flags such a lane,
    // and OR-ing word flags any byte at 0x80 or above. A flag that turns out false only costs a
    // byte-by-byte look, since string() re-checks each byte.
    const std::uint64_t slash = word ^ (ones * '/');
    return JsonWriter::wordHoldsEscape(word) || ((word | ((slash - ones) & ~slash)) & highs) != 0;
}

// A size close above what the value writes to when nothing needs escaping, to reserve once.
std::size_t estimate(const json& value) {
    // Each string counts its length plus two quotes, each array item one comma more, each member
    // its key plus quotes, colon and comma; every other value counts 24. {"a":"xy"} estimates 2 +
    // 1 + 4 + 4 = 11 against 10 written.
    switch (value.type()) {
        case json::value_t::string:
            return value.get_ref<const std::string&>().size() + 2;
        case json::value_t::array: {
            std::size_t size = 2;
            for (const auto& item : value.get_ref<const json::array_t&>())
                size += estimate(item) + 1;
            return size;
        }
        case json::value_t::object: {
            std::size_t size = 2;
            for (const auto& [key, item] : value.get_ref<const json::object_t&>())
                size += key.size() + 4 + estimate(item);
            return size;
        }
        default:
            return 24;
    }
}

// Writes into a string, or only counts what it would write.
template <bool Counting>
class Writer {
  public:
    explicit Writer(bool escapeSlash) : escapeSlash_(escapeSlash) {}

    // Filled only when Counting is false.
    std::string text;
    // Grows only when Counting is true.
    std::size_t size = 0;

    // Returns false at the first value that cannot be written, with text partly built; write()
    // then drops it.
    bool value(const json& value) {
        using Type = json::value_t;
        switch (value.type()) {
            case Type::null:
                put("null", 4);
                return true;
            case Type::boolean:
                value.get<bool>() ? put("true", 4) : put("false", 5);
                return true;
            case Type::number_integer:
                return integer(value.get<std::int64_t>());
            case Type::number_unsigned:
                return integer(value.get<std::uint64_t>());
            case Type::number_float: {
                // Rare in what the programs write; nlohmann's shortest form is kept as it is.
                if (!std::isfinite(value.get<double>())) return false;
                const std::string number = value.dump();
                put(number.data(), number.size());
                return true;
            }
            case Type::string:
                return string(value.get_ref<const std::string&>());
            case Type::array: {
                put('[');
                bool first = true;
                for (const auto& item : value.get_ref<const json::array_t&>()) {
                    if (!first) put(',');
                    first = false;
                    if (!this->value(item)) return false;
                }
                put(']');
                return true;
            }
            case Type::object: {
                put('{');
                bool first = true;
                for (const auto& [key, item] : value.get_ref<const json::object_t&>()) {
                    if (!first) put(',');
                    first = false;
                    if (!string(key)) return false;
                    put(':');
                    if (!this->value(item)) return false;
                }
                put('}');
                return true;
            }
            default:
                return false;  // binary data and discarded values have no JSON text
        }
    }

  private:
    void put(char c) {
        if constexpr (Counting) {
            ++size;
        } else {
            text.push_back(c);
        }
    }
    void put(const char* bytes, std::size_t count) {
        if constexpr (Counting) {
            size += count;
        } else {
            text.append(bytes, count);
        }
    }

    // 24 bytes exceed the 20 characters of the longest 64-bit value, such as -9223372036854775808,
    // so to_chars always has room.
    template <typename Integer>
    bool integer(Integer number) {
        char digits[24];
        const auto end = std::to_chars(digits, digits + sizeof digits, number).ptr;
        put(digits, static_cast<std::size_t>(end - digits));
        return true;
    }

    // Plain bytes are not put one by one: run marks the first byte not yet put, and the span up to
    // i is put just before each escape and once at the end. For a"b that is "a", then \", then
    // "b".
    bool string(const std::string& value) {
        put('"');
        const char* data = value.data();
        const std::size_t length = value.size();
        std::size_t run = 0;  // start of the bytes not yet put
        for (std::size_t i = 0; i < length;) {
            // Whole words are read only inside the string; the last up to seven bytes go byte by
            // byte.
            if (i + 8 <= length) {
                std::uint64_t word;
                // memcpy reads the eight bytes with no alignment requirement.
                std::memcpy(&word, data + i, 8);
                if (!wordNeedsLook(word)) {
                    i += 8;
                    continue;
                }
            }
            const auto c = static_cast<unsigned char>(data[i]);
            const auto kind = kByteClasses[c];
            // '/' stays plain unless escapeSlash_ was asked.
            if (kind == plain || (kind == slash && !escapeSlash_)) {
                ++i;
                continue;
            }
            // A valid sequence joins the plain run raw; a byte that starts no valid sequence
            // refuses the whole value.
            if (kind == multibyte) {
                const std::size_t sequence = sequenceLength(value, i);
                if (sequence == 0) return false;
                i += sequence;
                continue;
            }
            // Flush the pending plain span before the escape.
            put(data + run, i - run);
            switch (c) {
                case '"':
                    put("\\\"", 2);
                    break;
                case '\\':
                    put("\\\\", 2);
                    break;
                case '/':
                    put("\\/", 2);
                    break;
                case '\b':
                    put("\\b", 2);
                    break;
                case '\f':
                    put("\\f", 2);
                    break;
                case '\n':
                    put("\\n", 2);
                    break;
                case '\r':
                    put("\\r", 2);
                    break;
                case '\t':
                    put("\\t", 2);
                    break;
                default: {
                    static const char* hex = "0123456789abcdef";
                    const char escaped[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
                    put(escaped, 6);
                }
            }
            // The escaped byte is done; the next span starts after it.
            run = ++i;
        }
        put(data + run, length - run);
        put('"');
        return true;
    }

    bool escapeSlash_;
};

}  // namespace

std::optional<std::string> JsonWriter::write(const nlohmann::json& value, bool escapeSlash) {
    Writer<false> writer(escapeSlash);
    const std::size_t expected = estimate(value);
    // The estimate plus about 3% leaves room for a few escapes without a second allocation.
    writer.text.reserve(expected + expected / 32);
    if (!writer.value(value)) return std::nullopt;
    return std::move(writer.text);
}

// The same walk with counting puts: it fails where write() fails and counts exactly the bytes
// write() produces.
std::optional<std::size_t> JsonWriter::writtenSize(const nlohmann::json& value, bool escapeSlash) {
    Writer<true> writer(escapeSlash);
    if (!writer.value(value)) return std::nullopt;
    return writer.size;
}

}  // namespace tolvane
