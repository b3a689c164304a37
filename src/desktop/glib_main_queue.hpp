#pragma once
// The main queue of the desktop programs: work posted from any thread runs on the GLib main
// loop, where every GTK and WebKit call belongs.
#include "core/queues.hpp"

namespace tolvane::desktop {

class GlibMainQueue final : public MainQueue {
  public:
    void post(std::function<void()> work) override;
};

}  // namespace tolvane::desktop
