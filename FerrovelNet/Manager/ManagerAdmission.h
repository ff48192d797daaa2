#pragma once
// The intake of every connection another Mac opens to this one: its handshake and purpose header run
// through the inbound acceptor, and the presented leaf decides what it becomes. A pinned Mac's
// connection joins that Mac's session for its purpose; a Mac unpaired recently is told to forget this
// one; any other Mac may start a pairing, within the limit of concurrent unpinned pairings. Every
// doubtful case cancels the connection and says why. A farewell keeps the unpaired Mac's connections
// until it closes them, within a bound, so its close never overtakes the unpair.
#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "FerrovelNet/Manager/InboundAcceptor.h"
#include "FerrovelNet/Manager/ManagerLifeCycle.h"
#include "FerrovelNet/Mesh/PinnedLeaf.h"
#include "platform/Log/Logger.h"

namespace ferrovel {

class ManagerAdmission : public virtual ManagerLifeCycle {
public:
    static constexpr int maxFarewellsInFlight = 4;
    static constexpr uint64_t farewellHeaderDeadlineNanos = 5'000'000'000ull;
    // How long a farewell keeps a connection the unpaired Mac has not closed.
    static constexpr uint64_t farewellLingerNanos = 5'000'000'000ull;

    // Takes one connection from the listener, unstarted, with the fingerprint its TLS check recorded.
    void accept(std::shared_ptr<platform::Connection> connection,
                InboundAcceptor::FingerprintProvider fingerprint);
    // Cancels every connection still being admitted; later ones are cancelled at once.
    void stopAdmission();
    // Farewells now running.
    int farewellsInFlight();

private:
    using Connection = InboundAcceptor::Connection;
    using Queue = InboundAcceptor::Queue;

    std::shared_ptr<InboundAcceptor> acceptor();
    std::optional<InboundAcceptor::HeaderHandler> classify(const Connection& connection, const Queue& queue,
                                                           const std::optional<TLSFingerprint>& fingerprint);
    void adoptPinned(const PinnedLeaf& leaf, const TLSFingerprint& fingerprint,
                     const SessionPurposeHeader& header, Connection connection, Queue queue);
    // `alreadyRead`: the peer's first pairing bytes, read where a pinned peer's purpose header belongs.
    void startPairingResponder(const Connection& connection, const Queue& queue,
                               const TLSFingerprint& fingerprint, Bytes alreadyRead = {});
    void runFarewell(const Connection& connection, const Queue& queue, const std::string& machineID);
    void farewellHeader(const Connection& connection, const std::string& machineID,
                        const platform::NetworkBytes& bytes, std::error_code error);
    // Reads and drops what the peer sends until it closes the connection or the linger ends, then
    // closes it and counts the farewell out.
    void lingerUntilPeerCloses(const Connection& connection);
    void drainFarewell(const Connection& connection, const std::shared_ptr<std::atomic<bool>>& resolved);
    // Once `nanos` have passed, unless what it races has settled the farewell first (`resolved`),
    // closes the connection, says why and counts the farewell out.
    void endFarewellAfter(const Queue& queue, uint64_t nanos, const Connection& connection,
                          const std::shared_ptr<std::atomic<bool>>& resolved, platform::LogLevel level,
                          const char* why);
    void countFarewellOut();

    static constexpr size_t farewellDrainBytes = 16 * 1024;

    platform::Logger admissionLog_{"app.ferrovel", "inbound"};
};

}  // namespace ferrovel
