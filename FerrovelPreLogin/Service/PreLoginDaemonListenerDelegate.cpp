/*
 * Judges a peer twice: once when it connects, and again for each request it sends. perform turns
 * the answer of respond into bytes, and respond works in a fixed order: replaced program,
 * decoding, account check, core. A refusal on the way is logged and returned as a normal response,
 * so the core sees only requests that passed. The shared state that changes here is the atomic
 * exiting_ flag, since connections are served on several threads.
 */
#include "FerrovelPreLogin/Service/PreLoginDaemonListenerDelegate.h"

#include <pwd.h>

#include <array>

#include "FerrovelCore/Support/UnicodeText.h"

namespace ferrovel {

namespace {

constexpr std::string_view notOwnAccount = "The encrypted disk can only be unlocked for your own account.";

}  // namespace

PreLoginDaemonListenerDelegate::PreLoginDaemonListenerDelegate(std::shared_ptr<const PreLoginDaemonCore> core,
                                                               std::shared_ptr<const PreLoginLogger> logger,
                                                               std::optional<PreLoginBinaryIdentity> binary,
                                                               ConsoleUID consoleUID, AccountName accountName,
                                                               ExitSoon exitSoon)
    : core_(std::move(core)),
      logger_(std::move(logger)),
      binary_(std::move(binary)),
      consoleUID_(std::move(consoleUID)),
      accountName_(std::move(accountName)),
      exitSoon_(std::move(exitSoon)) {}

bool PreLoginDaemonListenerDelegate::shouldAccept(const platform::PeerCredentials& peer) const {
    logger_->log("xpc", "accept pid=" + std::to_string(peer.pid) + " uid=" + std::to_string(peer.uid));
    // Asked anew for each connection, so a change of user counts from the next one. With nobody at
    // the screen every peer is refused; with uid 1000 there, uid 0 is refused too.
    const std::optional<uid_t> console = consoleUID_();
    if (console && *console == peer.uid)
        return true;
    logger_->log("xpc", "refused: uid " + std::to_string(peer.uid) + " is not the user at the screen");
    return false;
}

Bytes PreLoginDaemonListenerDelegate::perform(ByteView request, const platform::PeerCredentials& peer) const {
    try {
        // The try covers respond as well, so a std::exception from the core also ends as an empty
        // reply.
        return PreLoginWire::encode(respond(request, peer));
    } catch (const std::exception& error) {
        logger_->log("error", std::string("cannot encode the response: ") + error.what());
        return {};
    }
}

PreLoginResponse PreLoginDaemonListenerDelegate::respond(ByteView request,
                                                         const platform::PeerCredentials& peer) const {
    // Comes before decoding, so a request this build cannot read still gets the restart answer.
    // Without a known program file the check is skipped.
    if (binary_ && binary_->replacedOnDisk()) {
        logger_->log("life", binary_->url().string() +
                                 " was replaced (update) → exiting so systemd starts the new build");
        // Every request until the exit gets the same answer; the exit is asked for once.
        if (!exiting_.exchange(true) && exitSoon_)
            exitSoon_();
        return PreLoginResponse::daemonRestarting();
    }
    PreLoginRequest decoded;
    try {
        decoded = PreLoginWire::decode<PreLoginRequest>(request);
    } catch (const std::exception& error) {
        // The error names keys and what was wrong, never a value (a password stays out of the log).
        logger_->log("xpc",
                     "undecodable request (" + std::to_string(request.size()) + " bytes): " + error.what());
        return {PreLoginResponse::Failure{"undecodable request"}};
    }
    logger_->log("xpc", "request " + decoded.logName());
    if (const auto* arm = std::get_if<PreLoginRequest::ArmAuthRestart>(&decoded.value)) {
        // The name is looked up from the peer's uid, never taken from the request; a uid without a
        // name is refused.
        const std::optional<std::string> caller = accountName_(peer.uid);
        if (!caller || !UnicodeText::canonicallyEqual(*caller, arm->username)) {
            logger_->log("xpc", "refused: " + decoded.logName() + " is not the caller's own account");
            return {PreLoginResponse::Failure{std::string(notOwnAccount)}};
        }
    }
    return core_->handle(decoded);
}

std::optional<std::string> PreLoginDaemonListenerDelegate::systemAccountName(uid_t uid) {
    std::array<char, 4096> buffer{};
    passwd entry{};
    passwd* found = nullptr;
    // A uid without an entry gives status 0 and a null found, so both are tested. An entry too big
    // for the buffer gives an error and counts as no name.
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_name ||
        found->pw_name[0] == '\0')
        return std::nullopt;
    // pw_name points into the local buffer, so the text is copied before returning.
    return std::string(found->pw_name);
}

}  // namespace ferrovel
