#pragma once
// The one object through which a drive store is served to the local NFS client: it owns the COMPOUND
// service with its handle and state tables, fixes the RPC server's limits, names the export path and
// starts and stops the loopback listener. Handles and client state outlive a stop and a later start;
// a new server object makes every earlier handle stale.
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "FerrovelCore/Bytes.h"
#include "FerrovelDriveLegacySpike/Compound/NFS4CompoundService.h"
#include "FerrovelDriveLegacySpike/NFS4/NFS4AttributeTrace.h"
#include "FerrovelDriveLegacySpike/RPC/RPCServer.h"
#include "FerrovelDriveLegacySpike/RPC/RPCServerConfiguration.h"
#include "FerrovelDriveMountKit/Store/DriveStore.h"
#include "platform/Dispatch/DispatchQueue.h"
#include "platform/Dispatch/DispatchSource.h"

namespace ferrovel {

class LoopbackNFSServer {
public:
    static constexpr int64_t fileHandleEntries = 65'536;
    static constexpr uint32_t leaseSeconds = 3'600;

    struct Ports {
        uint16_t nfs = 0;  // the TCP port of the NFS program on 127.0.0.1
        bool operator==(const Ports&) const = default;
    };

    class StartError : public std::exception {
    public:
        enum class Kind : uint8_t { alreadyRunning };
        explicit StartError(Kind kind) : kind_(kind) {}
        Kind kind() const { return kind_; }
        const char* what() const noexcept override { return "the NFS server is already running"; }

    private:
        Kind kind_;
    };

    // What the server runs on: its queues and descriptor sources, the wall clock (ms since 1970), and
    // the trace of the attributes it reports (none: no trace).
    struct Environment {
        std::shared_ptr<platform::DispatchQueueFactory> queues;
        std::shared_ptr<platform::DispatchSourceFactory> sources;
        std::function<uint64_t()> nowMs;
        std::shared_ptr<NFS4AttributeTrace> attributeTrace = nullptr;
    };

    // Sixteen bytes, each the low byte of a fresh draw of the secure random source.
    static Bytes makeMountSecret();

    // Builds the tables and the service; binds nothing.
    LoopbackNFSServer(std::shared_ptr<DriveStore> store, Bytes mountSecret, std::string volumeName,
                      bool splitExportRootChildren, uint64_t dispatchTimeoutNanos, Environment environment);
    ~LoopbackNFSServer();  // stops a running listener
    LoopbackNFSServer(const LoopbackNFSServer&) = delete;
    LoopbackNFSServer& operator=(const LoopbackNFSServer&) = delete;

    // "/ferrovel/<secret in lower-case hex>/<volume component>"; fixed at creation.
    const std::string& exportPath() const { return exportPath_; }
    const RPCServerConfiguration& configuration() const { return configuration_; }

    // Starts a new listener on the preferred port, else one the system picks. Throws StartError while
    // running, or the listener's RPCServerError, after which the object is stopped and may start again.
    Ports start(std::optional<uint16_t> preferredPort);
    // Stops and forgets the listener; nothing when stopped.
    void stop();
    // Connections the listener holds; 0 while stopped.
    int64_t activeConnectionCount() const;

    const std::shared_ptr<NFS4CompoundService>& service() const { return service_; }

private:
    const Bytes mountSecret_;
    const std::string volumeName_;
    const std::string exportPath_;
    const Environment environment_;
    const std::shared_ptr<NFS4CompoundService> service_;
    const RPCServerConfiguration configuration_;

    std::mutex lifecycleMutex_;       // one start or stop at a time
    mutable std::mutex serverMutex_;  // the field below
    std::shared_ptr<RPCServer> server_;
};

void to_json(nlohmann::json& j, const LoopbackNFSServer::Ports& ports);
void from_json(const nlohmann::json& j, LoopbackNFSServer::Ports& ports);

}  // namespace ferrovel
