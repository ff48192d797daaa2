#pragma once
// The caller's side of a local service: one connection per call, one request frame out and one reply
// frame in. The service is trusted only when the process listening on the socket runs as the
// expected user and nobody else can have put the socket in its folder.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace ferrovel::platform {

class LocalServiceError : public std::runtime_error {
public:
    enum class Kind {
        unreachable,  // nothing listens, the socket cannot be reached, or the call broke off
        untrusted,    // the socket or the process behind it is not the expected service's
        timedOut,     // no whole reply by the deadline
        badReply,     // the reply frame is longer than a reply may be
    };
    LocalServiceError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
    Kind kind() const { return kind_; }

private:
    Kind kind_;
};

class LocalServiceClient {
public:
    // serverUID: the user the service runs as (root for the system's).
    LocalServiceClient(std::filesystem::path socket, uid_t serverUID)
        : socket_(std::move(socket)), serverUID_(serverUID) {}

    // Sends the request and returns the reply (possibly empty), all by the deadline. The service is
    // checked before anything is written. Throws LocalServiceError.
    std::vector<uint8_t> call(std::span<const uint8_t> request,
                              std::chrono::steady_clock::time_point deadline) const;

    const std::filesystem::path& socket() const { return socket_; }
    uid_t serverUID() const { return serverUID_; }

private:
    std::filesystem::path socket_;
    uid_t serverUID_;
};

}  // namespace ferrovel::platform
