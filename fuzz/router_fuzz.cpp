// Arbitrary bytes in arbitrary chunks sent to a real server over loopback: whatever arrives,
// the server answers at most once, closes the connection, and keeps serving.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "server/local_server.hpp"

using namespace tolvane;

namespace {

// The static initializer runs once, so a single server serves every input. It is bound to an
// ephemeral loopback port with LAN disabled and serves a temporary folder holding one index.html.
// Its error callback aborts.
std::uint16_t serverPort() {
    static std::uint16_t port = [] {
        char folder[] = "/tmp/fraymark-fuzz-XXXXXX";
        if (!mkdtemp(folder)) std::abort();
        std::ofstream(std::string(folder) + "/index.html") << "<html><body>x</body></html>";
        ServerConfig config;
        config.loopbackPort = 0;
        config.lanEnabled = false;
        // The server is static so that it outlives the lambda and keeps running between inputs.
        static auto server = LocalServer::create(folder, ServerComponents{}, config);
        server->start([] {}, [](std::string) { std::abort(); });
        // Waits up to about 1000 ms, in 1 ms sleeps, for the port to be bound.
        for (int i = 0; i < 1000 && server->boundLoopbackPort() == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return server->boundLoopbackPort();
    }();
    return port;
}

int connectTo(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A refused connection aborts, since the server must keep serving after earlier inputs.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) std::abort();
    return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    // The first byte sets the chunk size, from 1 to 512 bytes.
    const std::size_t step = 1 + data[0] % 512;
    std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    int fd = connectTo(serverPort());
    for (std::size_t at = 0; at < bytes.size(); at += step) {
        auto chunk = bytes.substr(at, step);
        // MSG_NOSIGNAL turns a write to a closed connection into an error instead of SIGPIPE.
        // Sending stops once the server has closed.
        if (::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) < 0) break;
    }
    ::shutdown(fd, SHUT_WR);
    // The server must close every connection once its peer has finished sending.
    std::string reply;
    char buffer[4096];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        // Five seconds without data or a close, or a poll error, aborts.
        if (::poll(&p, 1, 5000) <= 0) std::abort();
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        // Zero means the server closed the connection. An error also ends the read.
        if (n <= 0) break;
        reply.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    // An empty reply is accepted, but any reply must start with the HTTP/1.1 status line.
    if (!reply.empty() && reply.rfind("HTTP/1.1 ", 0) != 0) std::abort();
    return 0;
}
