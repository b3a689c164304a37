#include "platform/avahi_advertiser.hpp"

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/thread-watch.h>

#include <string>

#include "core/log.hpp"
#include "core/queues.hpp"

namespace tolvane {

// Everything below the poll's lock: touched by the caller's thread only while holding it, and
// by Avahi's callbacks, which run on the poll's thread with the lock held.
struct AvahiAdvertiser::State {
    AvahiThreadedPoll* poll = nullptr;
    AvahiClient* client = nullptr;
    AvahiEntryGroup* group = nullptr;
    bool wanted = false;
    std::string name;
    std::string type;
    std::uint16_t port = 0;
    // One log line per outage of the daemon, not one per retry.
    bool outageReported = false;

    void report(const std::string& what) {
        log::line("Fraymark local Wi-Fi announcement: " + what);
    }

    void reportOutage(int error) {
        if (outageReported) return;
        outageReported = true;
        report(std::string("mDNS daemon not available (") + avahi_strerror(error) +
               "); the listener runs on unannounced");
    }

    void connect() {
        int error = 0;
        client = avahi_client_new(avahi_threaded_poll_get(poll), AVAHI_CLIENT_NO_FAIL,
                                  &State::onClient, this, &error);
        if (!client) reportOutage(error);
    }

    void addService(AvahiClient* c) {
        if (!wanted) return;
        if (!group) group = avahi_entry_group_new(c, &State::onGroup, this);
        if (!group) return report(avahi_strerror(avahi_client_errno(c)));
        if (!avahi_entry_group_is_empty(group)) return;
        for (int attempt = 0; attempt < 16; ++attempt) {
            int result = avahi_entry_group_add_service(
                group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0), name.c_str(),
                type.c_str(), nullptr, nullptr, port, nullptr);
            if (result == AVAHI_ERR_COLLISION) {
                rename();
                avahi_entry_group_reset(group);
                continue;
            }
            if (result >= 0) result = avahi_entry_group_commit(group);
            if (result < 0) report(avahi_strerror(result));
            return;
        }
    }

    void rename() {
        char* next = avahi_alternative_service_name(name.c_str());
        if (!next) return;
        name = next;
        avahi_free(next);
    }

    static void onClient(AvahiClient* c, AvahiClientState clientState, void* context) {
        auto* self = static_cast<State*>(context);
        switch (clientState) {
            case AVAHI_CLIENT_S_RUNNING:
                self->outageReported = false;
                self->addService(c);
                break;
            case AVAHI_CLIENT_S_COLLISION:
            case AVAHI_CLIENT_S_REGISTERING:
                // The host name is changing: announce again once the daemon runs.
                if (self->group) avahi_entry_group_reset(self->group);
                break;
            case AVAHI_CLIENT_CONNECTING:
                self->reportOutage(AVAHI_ERR_NO_DAEMON);
                break;
            case AVAHI_CLIENT_FAILURE: {
                const int error = avahi_client_errno(c);
                self->reportOutage(error);
                // The daemon went away: start over and wait for it to come back.
                if (error == AVAHI_ERR_DISCONNECTED) {
                    avahi_client_free(c);
                    self->client = nullptr;
                    self->group = nullptr;
                    self->connect();
                }
                break;
            }
        }
    }

    static void onGroup(AvahiEntryGroup* g, AvahiEntryGroupState groupState, void* context) {
        auto* self = static_cast<State*>(context);
        if (g != self->group && self->group) return;
        switch (groupState) {
            case AVAHI_ENTRY_GROUP_COLLISION:
                // Another host uses the name: take the next alternative.
                self->rename();
                avahi_entry_group_reset(g);
                self->addService(avahi_entry_group_get_client(g));
                break;
            case AVAHI_ENTRY_GROUP_FAILURE:
                self->report(avahi_strerror(avahi_client_errno(avahi_entry_group_get_client(g))));
                break;
            default:
                break;
        }
    }
};

AvahiAdvertiser::AvahiAdvertiser()
    : state_(std::make_unique<State>()), worker_(std::make_unique<SerialQueue>("fraymark.mdns")) {}

AvahiAdvertiser::~AvahiAdvertiser() {
    // Waits for a call in progress; what is still queued is dropped, and freeing the client
    // below takes every announcement back.
    worker_.reset();
    if (!state_->poll) return;
    avahi_threaded_poll_stop(state_->poll);
    if (state_->client) avahi_client_free(state_->client);  // frees its entry groups too
    avahi_threaded_poll_free(state_->poll);
}

// The client's calls are synchronous D-Bus round trips that a wedged daemon can hold for half a
// minute: they are made on the advertiser's own worker, never on the caller's thread.
void AvahiAdvertiser::publish(const std::string& name, const std::string& type,
                              std::uint16_t port) {
    worker_->post(
        [state = state_.get(), name, type, port] { publishNow(*state, name, type, port); });
}

void AvahiAdvertiser::withdraw() {
    worker_->post([state = state_.get()] { withdrawNow(*state); });
}

void AvahiAdvertiser::settle() {
    worker_->sync([] {});
}

void AvahiAdvertiser::publishNow(State& s, const std::string& name, const std::string& type,
                                 std::uint16_t port) {
    if (!s.poll) {
        s.poll = avahi_threaded_poll_new();
        if (!s.poll) return s.report("no event loop for the announcement");
        if (avahi_threaded_poll_start(s.poll) < 0) {
            avahi_threaded_poll_free(s.poll);
            s.poll = nullptr;
            return s.report("no thread for the announcement");
        }
    }
    avahi_threaded_poll_lock(s.poll);
    s.wanted = true;
    s.name = name;
    s.type = type;
    s.port = port;
    if (!s.client) {
        s.connect();
    } else {
        if (s.group) avahi_entry_group_reset(s.group);
        if (avahi_client_get_state(s.client) == AVAHI_CLIENT_S_RUNNING) s.addService(s.client);
    }
    avahi_threaded_poll_unlock(s.poll);
}

void AvahiAdvertiser::withdrawNow(State& s) {
    if (!s.poll) return;
    avahi_threaded_poll_lock(s.poll);
    s.wanted = false;
    if (s.group) avahi_entry_group_reset(s.group);
    avahi_threaded_poll_unlock(s.poll);
}

}  // namespace tolvane
