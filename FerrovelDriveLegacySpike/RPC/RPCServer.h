#pragma once
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "FerrovelDriveLegacySpike/RPC/InFlightBudget.h"
#include "FerrovelDriveLegacySpike/RPC/RPCConnection.h"
#include "FerrovelDriveLegacySpike/RPC/RPCServerConfiguration.h"
#include "FerrovelDriveLegacySpike/RPC/RPCServerError.h"
#include "FerrovelDriveLegacySpike/RPC/RPCWorkers.h"
#include "FerrovelDriveLegacySpike/RPC/SocketHandle.h"
#include "platform/Dispatch/DispatchQueue.h"
#include "platform/Dispatch/DispatchSource.h"
#include "platform/Log/Logger.h"
#include "platform/Network/NetworkTypes.h"

namespace ferrovel {

// The ONC RPC server of the loopback export: one TCP port on 127.0.0.1 and ::1, a bounded number of
// connections, each call routed to a registered service by program and version. Only the local
// kernel client (uid 0) and this process's own user may connect: a connection whose other end belongs
// to anyone else is closed before it is read. The owner is taken at accept from an established socket
// held open by a process, bound to the connection, and confirmed again before its first record is
// served; a connection whose owner cannot be told is closed without serving anything.
class RPCServer : public std::enable_shared_from_this<RPCServer> {
public:
    static constexpr const char* queueLabel = "com.ferrovel.drive-legacy-spike.onc-rpc";

    static std::shared_ptr<RPCServer> make(RPCServices services, RPCServerConfiguration configuration,
                                           std::shared_ptr<platform::DispatchQueueFactory> queues,
                                           std::shared_ptr<platform::DispatchSourceFactory> sources);
    ~RPCServer();

    // Binds both listeners on one port (the preferred one, else an ephemeral one) and accepts.
    // Throws RPCServerError; a failed start leaves the server stopped.
    uint16_t start(std::optional<uint16_t> preferredPort);
    // Closes the listeners (their port is free again once this returns) and every connection and joins
    // the workers; safe to repeat. Not on the queue.
    void stop();

    std::vector<platform::NetworkEndpoint> localEndpoints() const;
    int64_t activeConnectionCount() const { return admission_->count(); }
    int64_t inFlightRequestCount() const { return inFlight_->active(); }
    int64_t peakInFlightRequestCount() const { return inFlight_->peak(); }

    static constexpr int bindAttemptsWithoutPreferredPort = 8;
    // How long stop waits for a listening socket to close before it goes on without (and says so).
    static constexpr std::chrono::milliseconds listenerCloseBound{5000};

private:
    RPCServer(RPCServices services, RPCServerConfiguration configuration,
              std::shared_ptr<platform::DispatchQueueFactory> queues,
              std::shared_ptr<platform::DispatchSourceFactory> sources);
    uint16_t bindLoopbackPair(std::optional<uint16_t> preferredPort);
    void adopt(int descriptor);  // on the queue
    void removeConnection(uint64_t token);
    void awaitClosed(const std::vector<std::shared_ptr<LoopbackListener>>& listeners);
    // The connection's addresses and its owner when it may connect; none (logged) when it may not.
    struct AdmittedPeer {
        platform::NetworkEndpoint local, peer;
        uid_t uid = 0;
    };
    std::optional<AdmittedPeer> peerMayConnect(int descriptor) const;
    bool ownerStillConnected(const AdmittedPeer& admitted) const;

    const RPCServices services_;
    const RPCServerConfiguration configuration_;
    const std::shared_ptr<platform::DispatchQueueFactory> queues_;
    const std::shared_ptr<platform::DispatchSourceFactory> sources_;
    const std::shared_ptr<platform::DispatchQueue> queue_;
    const std::shared_ptr<ConnectionAdmission> admission_;
    const std::shared_ptr<ServerInFlightBudget> inFlight_;
    const platform::Logger log_{"app.ferrovel", "drive-mount"};

    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<LoopbackListener>> listeners_;
    std::map<uint64_t, std::shared_ptr<RPCConnection>> connections_;
    uint64_t nextConnectionToken_ = 0;
    bool running_ = false;
    std::shared_ptr<RPCWorkers> workers_;
    bool loggedIPv4Only_ = false;
};

}  // namespace ferrovel
