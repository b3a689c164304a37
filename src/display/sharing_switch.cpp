// The on/off switch of device sharing: the saved setting, the listener start in flight and
// shutdown.
#include <optional>
#include <utility>

#include "core/files.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "display/display_host.hpp"

namespace tolvane {

namespace {

Json portInUse() {
    return FraymarkDisplayHost::errorBody(
        "port-in-use",
        "Port " + std::to_string(FraymarkDisplayHost::port) + " is in use on this computer.");
}

}  // namespace

void FraymarkDisplayHost::startIfSaved() {
    {
        std::lock_guard lock(mutex_);
        auto read = files::readRegularFile(folder_ / std::string(settingsFileName), 64 * 1024);
        if (!read.bytes) return;
        auto object = json::parseObject(*read.bytes);
        if (!object || !json::exactTrue(json::member(*object, "listening"))) return;
        if (listening_ || starting_) return;
        starting_ = true;
        startCancelled_ = false;
    }
    beginStart(nullptr);
}

void FraymarkDisplayHost::beginStart(Reply reply) {
    std::weak_ptr<FraymarkDisplayHost> weak = weak_from_this();
    auto completion = [weak, stop = listener_.stop, reply = std::move(reply)](bool ok) {
        auto self = weak.lock();
        if (!self) {
            // The host is gone; its listener must not stay up on its own.
            if (ok && stop) stop();
            if (reply) reply(409, portInUse());
            return;
        }
        bool stopAgain = false;
        std::optional<Result> answer;
        {
            std::lock_guard lock(self->mutex_);
            self->starting_ = false;
            const bool saveOn = std::exchange(self->saveOnStart_, false);
            if (self->startCancelled_) {
                // Sharing was turned off, reset or shut down meanwhile: stay off.
                self->startCancelled_ = false;
                stopAgain = ok;
                if (reply) answer = Result{200, self->listBody()};
            } else {
                self->listening_ = ok;
                if (ok && (reply || saveOn)) self->writeSetting(true);
                if (reply) answer = ok ? Result{200, self->listBody()} : Result{409, portInUse()};
            }
        }
        if (stopAgain && self->listener_.stop) self->listener_.stop();
        if (!ok && !reply) {
            log::line("[Fraymark display] port " + std::to_string(port) +
                      " is in use; the player display for devices stays off until it is turned "
                      "on again.");
        }
        if (answer) reply(answer->first, std::move(answer->second));
    };
    if (listener_.start) {
        listener_.start(std::move(completion));
    } else {
        completion(false);
    }
}

void FraymarkDisplayHost::cancelStartLocked() {
    if (starting_) startCancelled_ = true;
    saveOnStart_ = false;
}

void FraymarkDisplayHost::shutdown() {
    bool was = false;
    {
        std::lock_guard lock(mutex_);
        was = listening_;
        listening_ = false;
        cancelStartLocked();
    }
    if (was && listener_.stop) listener_.stop();
    if (sleepHold_.stop) sleepHold_.stop();
}

void FraymarkDisplayHost::writeSetting(bool listening) {
    // A failed write changes nothing for the answer; the next switch writes again.
    files::atomicWrite(folder_ / std::string(settingsFileName),
                       json::write(Json{{"listening", listening}}));
}

void FraymarkDisplayHost::setListening(bool enabled, Reply reply) {
    std::unique_lock lock(mutex_);
    if (enabled == listening_) {
        // Off while a start is in flight: that start must not turn sharing back on.
        if (!enabled) cancelStartLocked();
        writeSetting(enabled);
        Json list = listBody();
        lock.unlock();
        return reply(200, std::move(list));
    }
    if (!enabled) {
        listening_ = false;
        invite_.reset();
        writeSetting(false);
        Json list = listBody();
        lock.unlock();
        if (listener_.stop) listener_.stop();
        if (sleepHold_.stop) sleepHold_.stop();
        return reply(200, std::move(list));
    }
    if (starting_) {
        // On again after an off while the start is still pending: the last request wins, and
        // the pending start turns sharing on after all.
        if (std::exchange(startCancelled_, false)) saveOnStart_ = true;
        Json list = listBody();
        lock.unlock();
        return reply(200, std::move(list));
    }
    starting_ = true;
    startCancelled_ = false;
    lock.unlock();
    beginStart(std::move(reply));
}

}  // namespace tolvane
