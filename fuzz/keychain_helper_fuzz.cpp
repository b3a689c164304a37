// Arbitrary secret bytes through the keychain-read mode. Checks: valid UTF-8 comes out on
// standard output byte for byte with status 0 and nothing on standard error; anything else
// gives only the fixed line on standard error and status 1.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/text.hpp"
#include "shells/keychain_helper.hpp"

using namespace tolvane;

namespace {

std::string contents(int fd) {
    std::string all;
    ::lseek(fd, 0, SEEK_SET);
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) all.append(buffer, n);
    return all;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view secret(reinterpret_cast<const char*>(data), size);
    const int out = ::memfd_create("out", MFD_CLOEXEC);
    const int err = ::memfd_create("err", MFD_CLOEXEC);
    if (out < 0 || err < 0) std::abort();
    const int status = shells::keychainHelperStatus(
        "--keychain-read", [&] { return APIKeychain::secretText(secret); }, out, err);
    const std::string written = contents(out), complaint = contents(err);
    ::close(out);
    ::close(err);
    if (text::isValidUtf8(secret)) {
        if (status != 0 || written != secret || !complaint.empty()) std::abort();
    } else {
        if (status != 1 || !written.empty() || complaint != shells::keychainFailedLine)
            std::abort();
    }
    return 0;
}
