#pragma once
// A phone session host for the fuzz targets: its own folder (on tmpfs where there is one,
// since every change is written with fsync), a clock the target moves, the code always
// "123456", and one phone paired with the token `token`.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "phone/phone_session_host.hpp"

namespace tolvane::fuzzing {

struct PhoneFuzzHost {
    static constexpr const char* token = "00000000-0000-4000-8000-000000000000";

    std::int64_t now = 1'765'900'000'000;
    int serial = 0;
    std::shared_ptr<PhoneSessionHost> host;

    explicit PhoneFuzzHost(HttpTransport transport = {}) {
        std::string pattern = std::filesystem::is_directory("/dev/shm")
                                  ? "/dev/shm/fuzz-phone-XXXXXX"
                                  : "/tmp/fuzz-phone-XXXXXX";
        const char* folder = ::mkdtemp(pattern.data());
        if (!folder) std::abort();
        static std::string made = folder;
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(made, ignored);
        });
        PhoneSessionHost::Options o;
        o.folder = folder;
        o.now = [this] { return now; };
        o.random.deviceId = [this] {
            std::string id = token;
            std::string n = std::to_string(serial++);
            id.replace(id.size() - n.size(), n.size(), n);
            return id;
        };
        o.random.code = [] { return std::string("123456"); };
        o.display = {[] { return 1; }, [] { return std::optional<int>(1); }};
        o.transport = std::move(transport);
        // Each write at once, so that every answer is given before the call returns.
        o.writer = [](std::function<void()> work) { work(); };
        host = PhoneSessionHost::create(std::move(o));
        call("POST", "/mobile/pair", R"({"code":"123456","name":"Fuzz"})", false);
    }

    std::optional<Answer> call(std::string method, std::string path, std::string_view body,
                               bool local, Headers headers = {}) {
        Request request;
        request.method = std::move(method);
        request.path = std::move(path);
        request.body = body;
        request.local = local;
        request.headers = std::move(headers);
        return answer(request);
    }

    // As the route chain offers it: to the side that claims the path.
    std::optional<Answer> answer(const Request& request) {
        if (!host->handles(request.path)) return host->handle(request);
        std::optional<Answer> given;
        host->handle(request, [&given](Answer a) { given = std::move(a); });
        if (!given) std::abort();
        return given;
    }

    // The state writes and reads back as itself.
    void checkState() {
        auto state = host->state();
        auto back = PhoneState::decode(state.encode());
        if (!back || !(*back == state)) std::abort();
    }
};

}  // namespace tolvane::fuzzing
