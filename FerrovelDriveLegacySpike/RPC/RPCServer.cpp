/*
 * Runs loopback listeners on one port and turns accepted sockets into running connections. start
 * binds the listeners and points them at adopt, which checks who owns the other end, wraps the
 * descriptor and records the connection under a token; removeConnection takes it out again and
 * stop tears everything down. The listener takes a connection slot before adopt runs, and the path
 * that ends the connection must give it back exactly once. mutex_ guards the mutable state and is
 * released before listeners, connections or workers are stopped, since callbacks into the server
 * take it too.
 */
#include "FerrovelDriveLegacySpike/RPC/RPCServer.h"

#include <unistd.h>

#include <cerrno>

#include "platform/Network/LoopbackSockets.h"

namespace ferrovel {

std::shared_ptr<RPCServer> RPCServer::make(RPCServices services, RPCServerConfiguration configuration,
                                           std::shared_ptr<platform::DispatchQueueFactory> queues,
                                           std::shared_ptr<platform::DispatchSourceFactory> sources) {
    // The server must be owned by a shared pointer before start runs, because the callbacks set up
    // there use weak_from_this.
    return std::shared_ptr<RPCServer>(
        new RPCServer(std::move(services), configuration, std::move(queues), std::move(sources)));
}

// The order of the members in the header matters here: queue_ is made from queues_, and both
// budgets read configuration_, so those must be declared first.
RPCServer::RPCServer(RPCServices services, RPCServerConfiguration configuration,
                     std::shared_ptr<platform::DispatchQueueFactory> queues,
                     std::shared_ptr<platform::DispatchSourceFactory> sources)
    : services_(std::move(services)),
      configuration_(configuration),
      queues_(std::move(queues)),
      sources_(std::move(sources)),
      queue_(queues_->makeQueue(queueLabel)),
      admission_(std::make_shared<ConnectionAdmission>(configuration_.maximumConnections)),
      inFlight_(std::make_shared<ServerInFlightBudget>(configuration_.maximumConcurrentRequests)) {}

// weak_from_this yields nothing by now, so a socket accepted during teardown is closed by the
// accept callback itself. Unlike stop, this does not wait for the listening sockets to close.
RPCServer::~RPCServer() {
    std::vector<std::shared_ptr<LoopbackListener>> listeners;
    std::shared_ptr<RPCWorkers> workers;
    {
        std::lock_guard lock(mutex_);
        listeners.swap(listeners_);
        workers = std::move(workers_);
    }
    for (auto& l : listeners)
        l->cancel();
    if (workers)
        workers->stop();
}

std::vector<platform::NetworkEndpoint> RPCServer::localEndpoints() const {
    std::lock_guard lock(mutex_);
    std::vector<platform::NetworkEndpoint> endpoints;
    for (const auto& l : listeners_)
        endpoints.push_back(l->endpoint());
    return endpoints;
}

uint16_t RPCServer::bindLoopbackPair(std::optional<uint16_t> preferredPort) {
    // A preferred port gets one try, since another would ask for the same port. Otherwise each try
    // binds port 0 and the system picks: if it gives 50123 and ::1 already has that port in use,
    // the next try starts over with a newly picked one.
    const int attempts = preferredPort ? 1 : bindAttemptsWithoutPreferredPort;
    std::optional<RPCServerError> last;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        std::shared_ptr<LoopbackListener> v4, v6;
        try {
            v4 = LoopbackListener::bind(false, preferredPort.value_or(0), configuration_.listenBacklog,
                                        sources_);
        } catch (const RPCServerError& e) {
            last = e;
            continue;
        }
        try {
            v6 = LoopbackListener::bind(true, v4->port(), configuration_.listenBacklog, sources_);
        } catch (const RPCServerError& e) {
            // With IPv6 switched off there is no ::1 to bind: the kernel client mounts 127.0.0.1.
            const bool noIPv6 =
                e.message().find("errno " + std::to_string(EADDRNOTAVAIL) + " ") != std::string::npos ||
                e.message().find("errno " + std::to_string(EAFNOSUPPORT) + " ") != std::string::npos;
            // The blank after the number in the searched text keeps a code from matching a longer
            // one, as "errno 9" would match "errno 97". The test relies on the wording of the bind
            // failure, so the two must change together.
            if (noIPv6) {
                std::lock_guard lock(mutex_);
                if (!loggedIPv4Only_) {
                    loggedIPv4Only_ = true;
                    log_.notice("::1 cannot be bound ({}); serving 127.0.0.1 alone", e.message());
                }
                listeners_ = {v4};
                return v4->port();
            }
            // Nothing is accepting yet, so cancel closes the socket at once and frees its port
            // before the next try.
            v4->cancel();
            last = e;
            continue;
        }
        if (v4->port() != v6->port()) {
            v4->cancel();
            v6->cancel();
            last = RPCServerError::couldNotBindLoopbackPair();
            continue;
        }
        std::lock_guard lock(mutex_);
        listeners_ = {v4, v6};
        return v4->port();
    }
    // Reports the failure of the last try; earlier ones are overwritten.
    throw last.value_or(RPCServerError::couldNotBindLoopbackPair());
}

uint16_t RPCServer::start(std::optional<uint16_t> preferredPort) {
    {
        std::lock_guard lock(mutex_);
        if (running_)
            throw RPCServerError::alreadyRunning();
        // Set before binding, so that a second start fails while this one is still at it. The
        // workers are made here because adopt hands them to each connection.
        running_ = true;
        workers_ =
            std::make_shared<RPCWorkers>(static_cast<size_t>(configuration_.maximumConcurrentRequests));
    }
    uint16_t port = 0;
    try {
        port = bindLoopbackPair(preferredPort);
    } catch (...) {
        // Clears running_ and joins the new workers, so a later start can try again.
        stop();
        throw;
    }
    // Works on a copy so that startAccepting runs without mutex_, which adopt needs.
    std::vector<std::shared_ptr<LoopbackListener>> listeners;
    {
        std::lock_guard lock(mutex_);
        listeners = listeners_;
    }
    for (auto& listener : listeners) {
        listener->startAccepting(queue_, admission_,
                                 [weak = weak_from_this(), admission = admission_](int descriptor) {
                                     if (auto self = weak.lock()) {
                                         self->adopt(descriptor);
                                     } else {
                                         // With the server gone nobody else knows of this
                                         // descriptor or of the slot taken for it, so both are
                                         // given back here.
                                         platform::closeDescriptor(descriptor);
                                         admission->release();
                                     }
                                 });
    }
    return port;
}

// Refuses unless every test passes: both addresses readable, the peer on loopback, its owner
// known, and that owner root or this user. In a process running as uid 501, owners 0 and 501 pass
// and 502 is refused.
std::optional<RPCServer::AdmittedPeer> RPCServer::peerMayConnect(int descriptor) const {
    const auto peer = platform::peerEndpoint(descriptor);
    const auto local = platform::localEndpoint(descriptor);
    if (!peer || !local || !platform::isLoopback(*peer)) {
        log_.error("refused a connection from {}: not a loopback peer",
                   peer ? peer->description() : std::string("an unknown peer"));
        return std::nullopt;
    }
    const auto uid = platform::loopbackPeerUID(*local, *peer);
    if (!uid) {
        log_.error(
            "refused a connection from {}: its owner cannot be told (no established socket of a "
            "running process holds the other end)",
            peer->description());
        return std::nullopt;
    }
    if (*uid != 0 && *uid != ::getuid()) {
        log_.error("refused a connection from {}: uid {} is neither root nor this user ({})",
                   peer->description(), *uid, ::getuid());
        return std::nullopt;
    }
    return AdmittedPeer{*local, *peer, *uid};
}

bool RPCServer::ownerStillConnected(const AdmittedPeer& admitted) const {
    const auto uid = platform::loopbackPeerUID(admitted.local, admitted.peer);
    // An empty optional never equals a uid, so an owner that can no longer be found fails here
    // just as a changed one does.
    if (uid == admitted.uid)
        return true;
    if (uid) {
        log_.error("closed the connection from {} before serving it: its owner is now uid {}, not uid {}",
                   admitted.peer.description(), *uid, admitted.uid);
    } else {
        log_.error(
            "closed the connection from {} before serving it: its owner cannot be told any more "
            "(the other end has closed)",
            admitted.peer.description());
    }
    return false;
}

// Takes over the descriptor and its slot. Each early return gives both back; later the
// SocketHandle owns the descriptor and the connection's end callback returns the slot.
void RPCServer::adopt(int descriptor) {
    {
        std::lock_guard lock(mutex_);
        // stop may have run between the accept and this call.
        if (!running_) {
            platform::closeDescriptor(descriptor);
            admission_->release();
            return;
        }
    }
    const auto admitted = peerMayConnect(descriptor);
    if (!admitted) {
        platform::closeDescriptor(descriptor);
        admission_->release();
        return;
    }
    // Each reply goes out whole in one gathered write; left to Nagle, a short one would wait for the
    // client to acknowledge the reply before it, which a client waiting for that reply delays.
    platform::sendWithoutDelay(descriptor);
    std::shared_ptr<RPCConnection> connection;
    {
        std::lock_guard lock(mutex_);
        // Tokens count up from 1 and are not reused after a stop, so a late end callback cannot
        // remove a newer connection.
        const uint64_t token = ++nextConnectionToken_;
        // The owner check holds the server weakly and answers false once the server is gone.
        RPCConnection::Environment env{services_,
                                       configuration_,
                                       inFlight_,
                                       workers_,
                                       queue_,
                                       queues_->clock(),
                                       [weak = weak_from_this(), admitted = *admitted] {
                                           auto self = weak.lock();
                                           return self && self->ownerStillConnected(admitted);
                                       }};
        // The end callback is weak as well: the server's map holds the connection, and a strong
        // reference back would keep both alive.
        connection = RPCConnection::make(SocketHandle::make(descriptor, queue_, sources_), std::move(env),
                                         [weak = weak_from_this(), token] {
                                             if (auto self = weak.lock())
                                                 self->removeConnection(token);
                                         });
        connections_[token] = connection;
    }
    // Started without the lock: an end callback run from here would take mutex_ a second time, and
    // std::mutex is not recursive.
    connection->start();
}

void RPCServer::removeConnection(uint64_t token) {
    {
        std::lock_guard lock(mutex_);
        connections_.erase(token);  // already gone when the server's stop closed it
    }
    // Given back even when the erase found nothing, because stop empties the map without touching
    // the slots.
    admission_->release();
}

void RPCServer::stop() {
    std::vector<std::shared_ptr<LoopbackListener>> listeners;
    std::map<uint64_t, std::shared_ptr<RPCConnection>> connections;
    std::shared_ptr<RPCWorkers> workers;
    {
        std::lock_guard lock(mutex_);
        // An adopt that begins after this turns its socket away. Swapping the containers out
        // leaves a repeated stop nothing to do.
        running_ = false;
        listeners.swap(listeners_);
        connections.swap(connections_);
        workers = std::move(workers_);
    }
    for (auto& l : listeners)
        l->cancel();
    awaitClosed(listeners);
    if (!connections.empty()) {
        // Closing on the queue keeps it in order with the other work there. sync waits for that,
        // so stop called on the queue would wait for itself.
        queue_->sync([&] {
            for (auto& [token, connection] : connections)
                connection->close();
        });
    }
    // Comes last and outside the lock, because it joins the threads and so waits for calls that
    // are still running.
    if (workers)
        workers->stop();
}

void RPCServer::awaitClosed(const std::vector<std::shared_ptr<LoopbackListener>>& listeners) {
    // Each listener's socket closes on the queue once its source has let go of it; until then the port
    // stays taken, and a start right after this stop (on the same port, say) would find it busy. The
    // queue is run through meanwhile, so queues that only run when driven get there too.
    const auto deadline = std::chrono::steady_clock::now() + listenerCloseBound;
    // One deadline covers all listeners: two that are stuck cost about 5000 ms together, not
    // 10000.
    for (const auto& listener : listeners) {
        while (!listener->waitUntilClosed(std::chrono::milliseconds(1))) {
            if (std::chrono::steady_clock::now() >= deadline) {
                log_.error("port {} is still held {} ms after the listener was stopped", listener->port(),
                           listenerCloseBound.count());
                return;
            }
            try {
                queue_->sync([] {});
            } catch (const platform::DispatchStopped&) {
                return;  // nothing runs on the queue any more; the socket closes as the listener goes
            }
        }
    }
}

}  // namespace ferrovel
