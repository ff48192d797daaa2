#pragma once
// The application's way to the pre-login daemon: one connection per call to the daemon's socket, one
// request in and one response out, with a deadline and one retry when the daemon answers that an
// update replaced it. The daemon is trusted only when it runs as root from a root-owned folder.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>

#include "FerrovelPreLogin/Wire/PreLoginMessages.h"

namespace ferrovel {

class PreLoginDaemonClient {
public:
    class ClientError : public std::runtime_error {
    public:
        enum class Case { connection, badReply };
        // connection: "Could not reach the background daemon: <message>".
        static ClientError connection(const std::string& message);
        static ClientError badReply();
        Case which() const { return which_; }
        // The connection case's message; empty for badReply.
        const std::string& message() const { return message_; }

    private:
        ClientError(Case which, std::string message, const std::string& description);
        Case which_;
        std::string message_;
    };

    // Waits the given time; injected so that a test can count the pauses.
    using Pause = std::function<void(std::chrono::nanoseconds)>;

    // How long the client waits before its one retry.
    static constexpr std::chrono::milliseconds retryPause{700};

    // socket: the daemon's service socket; serverUID: the user the daemon must run as (root).
    PreLoginDaemonClient(std::filesystem::path socket, uid_t serverUID, Pause pause);
    // The system's daemon: its socket below "/", run by root, pauses on the steady clock.
    static PreLoginDaemonClient system();

    // The daemon's response; blocks for at most timeoutSeconds in all, so call it off the main
    // queue. A daemonRestarting answer is retried once after retryPause (within the same time); the
    // retry's answer is returned whatever it is. Throws ClientError, or the encoder's error when the
    // request cannot be encoded (nothing is sent then).
    PreLoginResponse send(const PreLoginRequest& request, double timeoutSeconds) const;

private:
    PreLoginResponse sendOnce(const Bytes& request, std::chrono::steady_clock::time_point deadline,
                              double timeoutSeconds) const;

    std::filesystem::path socket_;
    uid_t serverUID_;
    Pause pause_;
};

}  // namespace ferrovel
