/*
 * Joins one compound service, built in the constructor, to a new RPCServer on every start, so
 * whatever the service holds carries over between runs. lifecycleMutex_ is held for a whole start
 * or stop, while serverMutex_ covers only the moments when server_ is read or replaced. They are
 * taken in that order, and a connection count therefore never waits for a slow start or shutdown.
 */
#include "FerrovelDriveLegacySpike/Server/LoopbackNFSServer.h"

#include "platform/CryptoKit/Crypto.h"

namespace ferrovel {

Bytes LoopbackNFSServer::makeMountSecret() {
    Bytes secret(16);
    for (uint8_t& b : secret) {
        // Eight bytes are drawn for each one kept, so the 16-byte secret uses 128 random bytes.
        uint8_t draw[8];
        platform::secureRandomFill(draw);
        b = draw[7];
    }
    return secret;
}

// Members initialise in the order the header declares them: the export path reads the secret and
// volume name already moved into place, and the service reads environment_. Reordering those
// fields would hand over values not yet built.
LoopbackNFSServer::LoopbackNFSServer(std::shared_ptr<DriveStore> store, Bytes mountSecret,
                                     std::string volumeName, bool splitExportRootChildren,
                                     uint64_t dispatchTimeoutNanos, Environment environment)
    : mountSecret_(std::move(mountSecret)),
      volumeName_(std::move(volumeName)),
      exportPath_(NFS4CompoundService::exportPath(mountSecret_, volumeName_)),
      environment_(std::move(environment)),
      service_(std::make_shared<NFS4CompoundService>(
          std::move(store), mountSecret_, volumeName_, splitExportRootChildren,
          std::make_shared<NFS4FileHandleTable>(fileHandleEntries),
          std::make_shared<NFS4StateTable>(leaseSeconds), environment_.nowMs,
          environment_.attributeTrace)),
      configuration_(RPCServerConfiguration::make(16'777'216, 64, 262'144, 30'000'000'000ull,
                                                  600'000'000'000ull, dispatchTimeoutNanos, 16, 8, 16,
                                                  16'777'216)) {}

LoopbackNFSServer::~LoopbackNFSServer() {
    stop();
}

LoopbackNFSServer::Ports LoopbackNFSServer::start(std::optional<uint16_t> preferredPort) {
    std::lock_guard lifecycle(lifecycleMutex_);
    {
        std::lock_guard lock(serverMutex_);
        if (server_)
            throw StartError(StartError::Kind::alreadyRunning);
    }
    auto server = RPCServer::make({service_}, configuration_, environment_.queues, environment_.sources);
    uint16_t port = 0;
    try {
        port = server->start(preferredPort);
    } catch (...) {
        // server_ is still null here, so a failed start does not make the next one throw
        // alreadyRunning.
        server->stop();
        throw;
    }
    std::lock_guard lock(serverMutex_);
    server_ = std::move(server);
    return Ports{port};
}

void LoopbackNFSServer::stop() {
    std::lock_guard lifecycle(lifecycleMutex_);
    std::shared_ptr<RPCServer> server;
    {
        std::lock_guard lock(serverMutex_);
        // Taken out under the lock but stopped after its release, so a count asked for meanwhile
        // gets 0 at once.
        server = std::move(server_);
        server_.reset();
    }
    if (server)
        server->stop();
}

int64_t LoopbackNFSServer::activeConnectionCount() const {
    std::lock_guard lock(serverMutex_);
    return server_ ? server_->activeConnectionCount() : 0;
}

void to_json(nlohmann::json& j, const LoopbackNFSServer::Ports& ports) {
    j = nlohmann::json{{"nfs", ports.nfs}};
}

void from_json(const nlohmann::json& j, LoopbackNFSServer::Ports& ports) {
    j.at("nfs").get_to(ports.nfs);
}

}  // namespace ferrovel
