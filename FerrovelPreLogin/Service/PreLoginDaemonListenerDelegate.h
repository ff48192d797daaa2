#pragma once
// The daemon's side of its privileged service: whom it serves (only the user at the screen) and how
// one request is answered, including the answer of a daemon whose program an update replaced and the
// rule that an authenticated restart is armed only for the caller's own account.
#include <sys/types.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "FerrovelCore/Bytes.h"
#include "FerrovelPreLogin/Daemon/PreLoginBinaryIdentity.h"
#include "FerrovelPreLogin/Daemon/PreLoginDaemonCore.h"
#include "FerrovelPreLogin/Log/PreLoginLogger.h"
#include "platform/XPC/PeerCredentials.h"

namespace ferrovel {

class PreLoginDaemonListenerDelegate {
public:
    // The uid of the user at the screen; none when nobody (or only the login window) is there.
    using ConsoleUID = std::function<std::optional<uid_t>()>;
    // The account name of a uid; none when it has none.
    using AccountName = std::function<std::optional<std::string>(uid_t)>;
    // Asks the daemon to end with status 0 shortly; called once, from a connection's queue.
    using ExitSoon = std::function<void()>;

    PreLoginDaemonListenerDelegate(std::shared_ptr<const PreLoginDaemonCore> core,
                                   std::shared_ptr<const PreLoginLogger> logger,
                                   std::optional<PreLoginBinaryIdentity> binary, ConsoleUID consoleUID,
                                   AccountName accountName, ExitSoon exitSoon);

    // Whether a new connection is served: only when its user is the one at the screen.
    bool shouldAccept(const platform::PeerCredentials& peer) const;
    // The encoded response to one request's bytes from the peer; empty when the response cannot be
    // encoded. Never throws.
    Bytes perform(ByteView request, const platform::PeerCredentials& peer) const;

    // The account name in the user database (getpwuid_r with a 4096-byte buffer).
    static std::optional<std::string> systemAccountName(uid_t uid);

private:
    PreLoginResponse respond(ByteView request, const platform::PeerCredentials& peer) const;

    std::shared_ptr<const PreLoginDaemonCore> core_;
    std::shared_ptr<const PreLoginLogger> logger_;
    std::optional<PreLoginBinaryIdentity> binary_;
    ConsoleUID consoleUID_;
    AccountName accountName_;
    ExitSoon exitSoon_;
    mutable std::atomic<bool> exiting_{false};
};

}  // namespace ferrovel
