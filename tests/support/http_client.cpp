/*
 * Implements a blocking loopback TCP client for tests. A Client owns one socket that its
 * constructor connects, or leaves at -1 on failure, and closes on destruction. `send` keeps
 * writing until every byte is out, and `readAll` polls against one deadline until the peer closes
 * or time runs out. `exchange` ties these together: connect, send the chunks, optionally
 * half-close, then read. `parseReply` splits raw bytes into a status line, headers and body,
 * without checking any framing.
 */
#include "support/http_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace tolvane::testing {

Client::Client(std::uint16_t port, bool ipv6) {
    if (ipv6) {
        fd_ = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_port = htons(port);
        address.sin6_addr = in6addr_loopback;
        // A failed connect closes the socket and sets fd_ to -1, so connected() reports false and
        // the destructor does not close it again.
        if (fd_ >= 0 &&
            ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
        return;
    }
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

Client::~Client() {
    if (fd_ >= 0) ::close(fd_);
}

bool Client::send(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error instead of SIGPIPE, which
        // would end the test program. A short write resumes from `done`; on 0 or -1 part of the
        // bytes may already be sent.
        ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

void Client::shutdownWrite() {
    ::shutdown(fd_, SHUT_WR);
}

RawReply Client::readAll(std::chrono::milliseconds timeout) {
    RawReply reply;
    // One deadline covers the whole read, so each poll waits only for what is left: with 5000 ms,
    // after 3200 ms of trickling data poll gets 1800.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    char buffer[65536];
    while (true) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return reply;
        pollfd p{fd_, POLLIN, 0};
        int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        // A timeout or poll error returns what arrived so far, with `closed` still false.
        if (ready <= 0) return reply;
        ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        // An orderly close (0) and a receive error both count as closed.
        if (n <= 0) {
            reply.closed = true;
            return reply;
        }
        reply.bytes.append(buffer, static_cast<std::size_t>(n));
    }
}

RawReply exchange(std::uint16_t port, const std::vector<std::string>& chunks,
                  std::chrono::milliseconds timeout, bool halfClose) {
    Client client(port);
    // Without a connection the reply is empty and `closed` stays false.
    if (!client.connected()) return {};
    for (const auto& chunk : chunks) {
        if (!client.send(chunk)) break;
        if (chunks.size() > 1) ::usleep(2000);
    }
    // Half-closing ends the request side while the answer can still be read.
    if (halfClose) client.shutdownWrite();
    return client.readAll(timeout);
}

RawReply exchange(std::uint16_t port, const std::string& request,
                  std::chrono::milliseconds timeout) {
    return exchange(port, std::vector<std::string>{request}, timeout);
}

std::string Reply::header(const std::string& name) const {
    for (const auto& [n, v] : headers) {
        // The first exact, case-sensitive match wins; "" when none.
        if (n == name) return v;
    }
    return {};
}

Reply parseReply(const std::string& bytes) {
    Reply reply;
    std::size_t headEnd = bytes.find("\r\n\r\n");
    // Without a blank line the whole input is head, and the body stays empty.
    std::string head = bytes.substr(0, headEnd);
    if (headEnd != std::string::npos) reply.body = bytes.substr(headEnd + 4);
    std::size_t pos = 0;
    bool first = true;
    // `<=` lets the last line, which has no trailing CRLF, be read: for "HTTP/1.1 200 OK\r\nA: b",
    // pos becomes 17, then the line is "A: b" and pos passes the end.
    while (pos <= head.size()) {
        std::size_t end = head.find("\r\n", pos);
        if (end == std::string::npos) end = head.size();
        std::string line = head.substr(pos, end - pos);
        if (first) {
            reply.statusLine = line;
            first = false;
        } else if (auto colon = line.find(": "); colon != std::string::npos) {
            reply.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
        }
        pos = end + 2;
    }
    return reply;
}

}  // namespace tolvane::testing
