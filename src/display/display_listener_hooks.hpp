#pragma once
// The display host's listener hooks over real display listeners: `start` makes a new listener
// that hands every connection's bytes to the host being served, and keeps it once it is ready;
// `stop` stops the one kept. The hook lock guards only that slot and the host slot, and is
// never held while a listener starts or stops.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "display/display_host.hpp"
#include "display/display_listener.hpp"

namespace tolvane {

class FraymarkDisplayListenerHooks
    : public std::enable_shared_from_this<FraymarkDisplayListenerHooks> {
  public:
    using Options = FraymarkDisplayListener::Options;

    // `options` is read at every start, so the announcement can be set after construction.
    static std::shared_ptr<FraymarkDisplayListenerHooks> create(
        std::uint16_t port, std::optional<std::string> serviceName,
        std::function<Options()> options = [] { return Options{}; });

    FraymarkDisplayHost::Listener hooks();
    // The host whose device routes the listeners serve; held weakly.
    void serve(const std::shared_ptr<FraymarkDisplayHost>& host);
    // The port of the listener that is up, 0 when none is.
    std::uint16_t boundPort();

  private:
    FraymarkDisplayListenerHooks(std::uint16_t port, std::optional<std::string> serviceName,
                                 std::function<Options()> options);

    const std::uint16_t port_;
    const std::optional<std::string> serviceName_;
    const std::function<Options()> options_;
    std::mutex lock_;
    std::shared_ptr<FraymarkDisplayListener> current_;  // guarded by lock_
    std::weak_ptr<FraymarkDisplayHost> host_;           // guarded by lock_
};

}  // namespace tolvane
