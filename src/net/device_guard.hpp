#pragma once
// The fixed rules that requests from the local network meet before any component acts on them:
// which peers may talk to us, the browser-header rule, the request parser of the display
// listener, the LAN answer builder and the text cleaner for names that devices send.
// Stateless; every function may run on any thread at the same time.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "platform/network_interfaces.hpp"

namespace tolvane {

struct FraymarkDeviceGuard {
    // Longest request line in bytes, without its CR LF.
    static constexpr std::size_t requestLineLimit = 2048;
    // Longest header block: from the byte after the request line's CR LF up to the CR LF CR LF.
    static constexpr std::size_t headerBytesLimit = 8192;
    // What the header "x-tolvane-protocol" must say on versioned routes.
    static constexpr int protocolVersion = 2;

    // Refusal bodies, built once.
    static const Json& forbidden();       // 403
    static const Json& notFound();        // 404
    static const Json& badRequest();      // 400
    static const Json& tooLarge();        // 413
    static const Json& updateRequired();  // 426

    // Addresses as bytes in network order: 4 for IPv4, 16 for IPv6.
    using AddressBytes = std::vector<std::uint8_t>;
    // The host's global IPv6 addresses, in the system's order, without duplicates.
    using IPv6List = std::vector<AddressBytes>;

    struct Request {
        std::string method;                          // as sent
        std::string path;                            // the target as sent, query included
        std::map<std::string, std::string> headers;  // names lower-cased, values trimmed
        std::string body;                            // exactly the declared length
        std::optional<Json> json;                    // the body's object, for POST only
    };

    struct Outcome {
        enum class Kind { refuse, request, incomplete };
        Kind kind = Kind::incomplete;
        int status = 0;                  // refuse
        Json body;                       // refuse
        std::optional<Request> request;  // request
        // incomplete: the head was taken just now, its body is still due and it asks to be
        // told to send it ("Expect: 100-continue").
        bool proceed = false;

        static Outcome refuse(int status, Json body);
        static Outcome accept(Request request);
        static Outcome incomplete() { return {}; }
    };

    // Route key ("GET /pair/v1/info") to the largest body the route takes, in bytes.
    using Routes = std::map<std::string, std::size_t>;
    using RouteKeys = std::set<std::string>;

    // Peer rules.
    static bool peerAllowed(const std::optional<std::string>& peer, const IPv6List& localIPv6);
    static bool ipv4Allowed(std::span<const std::uint8_t> address);
    static bool ipv6Allowed(std::span<const std::uint8_t> address);
    static bool onLinkGlobal(std::span<const std::uint8_t> address, const IPv6List& localIPv6);
    static bool globalUnicast(std::span<const std::uint8_t> address);

    // The host's global IPv6 addresses, read from the system on every call.
    static IPv6List localIPv6Addresses();
    using InterfaceAddress = NetworkInterfaceAddress;
    // The global IPv6 addresses of interfaces that are up, first occurrence only.
    static IPv6List globalIPv6Of(const std::vector<InterfaceAddress>& interfaces);

    // True when a header line names "origin" or "sec-fetch-site" (a web page's request).
    static bool browserHeaderPresent(const std::vector<std::string>& headerLines);
    static bool lanRequestAllowed(const std::optional<std::string>& peer,
                                  const std::vector<std::string>& headerLines,
                                  const IPv6List& localIPv6);

    // The white space of the cleaner.
    static bool isJSWhitespace(char32_t scalar);
    // Collapses runs of white space and control characters to one space, trims both ends and
    // keeps the first `limit` Unicode scalars. Anything but a JSON string (or nothing) gives "".
    static std::string cleanText(const Json* value, std::int64_t limit);

    // The complete reply: status line, the LAN head (with nosniff) and the JSON body.
    static std::string response(int status, const Json& value);
    static std::string_view reason(int status);

    // Judges everything received so far on one connection; keeps nothing between calls.
    static Outcome parse(const std::optional<std::string>& peer, std::string_view data,
                         const Routes& routes, const RouteKeys& unversioned,
                         const IPv6List& localIPv6);

    // One connection's request as its bytes arrive: after each chunk the verdict that `parse`
    // gives on all the bytes so far, but the peer is judged once, the search for the end of
    // the request line and of the head resumes where it stopped, and the head is read once.
    // Not fed again after a verdict other than incomplete. On one thread at a time.
    class Parser {
      public:
        Parser(const std::optional<std::string>& peer, const IPv6List& localIPv6);
        Outcome feed(std::string_view chunk, const Routes& routes, const RouteKeys& unversioned);

      private:
        struct Head {
            Request request;
            std::string key;
            std::size_t length = 0;
        };
        // Steps past the end of the head: a refusal, or nothing with the head kept.
        std::optional<Outcome> judgeHead(std::string_view line, std::string_view block,
                                         const Routes& routes);
        Outcome finish(const RouteKeys& unversioned);

        const bool peerAllowed_;
        std::string data_;
        std::size_t lineEnd_ = std::string::npos;
        std::size_t scanFrom_ = 0;  // where the next search resumes
        std::optional<Head> head_;
        std::size_t bodyStart_ = 0;
    };
};

}  // namespace tolvane
