#pragma once
// Relays read-aloud requests from the game master's page to the voice program (Tolvane
// Lyrrow): asks every known voice-server origin at once whether it is up, picks the first
// ready one, and forwards a line to read, or a stop, to it. Keeps nothing between requests.
#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/http_client.hpp"
#include "core/json.hpp"
#include "net/handler.hpp"

namespace tolvane {

class FraymarkLyrrowRelay final : public AsyncRoutes,
                                  public std::enable_shared_from_this<FraymarkLyrrowRelay> {
  public:
    // What one voice server said about itself.
    struct Probe {
        std::string origin;
        bool ready = false;
        bool configured = false;
        bool busy = false;  // busy or paused
        bool playing = false;
        // Usable voice names, exactly as sent (each is listed as {"id": name, "name": name});
        // empty when the server is not ready.
        std::vector<std::string> voices;
    };
    using ProbesDone = std::function<void(std::vector<Probe>)>;

    static constexpr std::array<std::string_view, 3> routes{
        "/api/lyrrow/voices", "/api/lyrrow/speak", "/api/lyrrow/stop"};
    static constexpr std::array<std::string_view, 2> defaultOrigins{"http://127.0.0.1:3211",
                                                                    "http://127.0.0.1:3210"};
    static constexpr std::string_view title = "Fraymark narration";
    static constexpr std::chrono::milliseconds timeout{2000};
    static constexpr std::size_t maxText = 300;      // characters of a line
    static constexpr std::size_t maxVoiceName = 60;  // characters
    static constexpr std::size_t maxVoices = 200;    // entries of a voice list examined
    static constexpr std::size_t maxVoiceReply = 256000;
    static constexpr std::size_t maxForwardReply = 64000;
    static constexpr std::size_t maxSpeakBody = 4000;
    static constexpr std::size_t maxStopBody = 64;
    static constexpr std::size_t maxErrorText = 300;  // characters
    static constexpr std::string_view closedMessage = "Open Tolvane Lyrrow to speak this line.";

    // Made with std::make_shared: a pending line or stop holds the relay weakly. Without a
    // transport, the program's loopback client carries the requests.
    explicit FraymarkLyrrowRelay(std::vector<std::string> origins = {defaultOrigins.begin(),
                                                                     defaultOrigins.end()},
                                 HttpTransport transport = {});

    bool handles(std::string_view path) const override;
    std::optional<BodyLimit> bodyLimit(const Request& head) const override;
    // Refusals are answered at once; everything else from the transport's thread.
    void handle(const Request& request, Completion done) override;

    // Asks every origin at once; `done` runs exactly once, with the probes that succeeded in
    // origin order, after the last query has ended.
    void probeAll(ProbesDone done) const;

    // A voice query's reply body (or none) to a probe, or nothing when it is unreadable.
    static std::optional<Probe> probe(std::string origin, std::optional<std::string_view> body);
    // The first ready probe.
    static std::optional<Probe> choose(const std::vector<Probe>& probes);
    // Not blank, at most `max` characters as given, and free of control characters.
    static bool plainText(std::string_view text, std::size_t max);
    // The trimmed line and the voice name as sent, or nothing.
    static std::optional<std::pair<std::string, std::string>> speakInput(std::string_view body);
    // What the page is told for the voice server's reply to a line or a stop.
    static Answer forwardAnswer(const HttpReply& reply);

  private:
    void forward(const std::string& origin, std::string_view path, const Json& body,
                 Completion done) const;

    const std::vector<std::string> origins_;
    const HttpTransport transport_;
};

}  // namespace tolvane
