#include "FerrovelPreLogin/Service/PreLoginDaemonClient.h"

#include <algorithm>
#include <cmath>
#include <thread>

#include "FerrovelPreLogin/Paths/PreLoginPaths.h"
#include "platform/Security/P256.h"
#include "platform/XPC/LocalServiceClient.h"

namespace ferrovel {

PreLoginDaemonClient::ClientError::ClientError(Case which, std::string message,
                                               const std::string& description)
    : std::runtime_error(description), which_(which), message_(std::move(message)) {}

PreLoginDaemonClient::ClientError PreLoginDaemonClient::ClientError::connection(const std::string& message) {
    return ClientError(Case::connection, message, "Could not reach the background daemon: " + message);
}

PreLoginDaemonClient::ClientError PreLoginDaemonClient::ClientError::badReply() {
    return ClientError(Case::badReply, {}, "The background daemon sent a reply this app cannot read.");
}

PreLoginDaemonClient::PreLoginDaemonClient(std::filesystem::path socket, uid_t serverUID, Pause pause)
    : socket_(std::move(socket)), serverUID_(serverUID), pause_(std::move(pause)) {}

PreLoginDaemonClient PreLoginDaemonClient::system() {
    return PreLoginDaemonClient(PreLoginPaths::system().serviceSocket(), 0,
                                [](std::chrono::nanoseconds pause) { std::this_thread::sleep_for(pause); });
}

PreLoginResponse PreLoginDaemonClient::send(const PreLoginRequest& request, double timeoutSeconds) const {
    // Encoding errors reach the caller unchanged, before any connection.
    Bytes encoded = PreLoginWire::encode(request);
    // The frame may carry a password: wiped once it has been written, however the call ends.
    struct Wipe {
        Bytes& bytes;
        ~Wipe() { platform::wipeSecret(bytes); }
    } wipeFrame{encoded};
    const double bounded = std::isfinite(timeoutSeconds) ? std::clamp(timeoutSeconds, 0.0, 86'400.0) : 0.0;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                               std::chrono::duration<double>(bounded));
    const PreLoginResponse first = sendOnce(encoded, deadline, bounded);
    if (!first.isDaemonRestarting())
        return first;
    // The daemon exits to let its new build start; one more call, within the same deadline.
    const auto left =
        std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - std::chrono::steady_clock::now());
    pause_(std::clamp<std::chrono::nanoseconds>(left, std::chrono::nanoseconds(0), retryPause));
    return sendOnce(encoded, deadline, bounded);
}

PreLoginResponse PreLoginDaemonClient::sendOnce(const Bytes& request,
                                                std::chrono::steady_clock::time_point deadline,
                                                double timeoutSeconds) const {
    Bytes reply;
    try {
        if (std::chrono::steady_clock::now() >= deadline)
            throw platform::LocalServiceError(platform::LocalServiceError::Kind::timedOut, "deadline passed");
        reply = platform::LocalServiceClient(socket_, serverUID_).call(request, deadline);
    } catch (const platform::LocalServiceError& error) {
        switch (error.kind()) {
            case platform::LocalServiceError::Kind::timedOut:
                throw ClientError::connection(
                    "timed out after " + std::to_string(static_cast<long long>(std::trunc(timeoutSeconds))) +
                    "s");
            case platform::LocalServiceError::Kind::badReply:
                throw ClientError::badReply();
            case platform::LocalServiceError::Kind::unreachable:
            case platform::LocalServiceError::Kind::untrusted:
                break;
        }
        throw ClientError::connection(error.what());
    }
    try {
        return PreLoginWire::decode<PreLoginResponse>(reply);
    } catch (const std::exception&) {
        throw ClientError::badReply();
    }
}

}  // namespace ferrovel
