#pragma once
// The members of the peer session manager that a session calls. The manager implements it; tests use
// a recording owner. Sessions hold their owner weakly and read its callbacks at the moment they call.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "FerrovelCore/Bulk/BulkRecord.h"
#include "FerrovelNet/Manager/PeerStatus.h"
#include "FerrovelNet/Session/BulkSendOutcome.h"
#include "FerrovelNet/Session/SessionConfig.h"

namespace ferrovel {

class DragBulkReceiveRegistry;
class PeerSession;

class PeerSessionOwner {
public:
    virtual ~PeerSessionOwner() = default;

    // The outermost lock of the system: ready handling, loss routing, status publication, control
    // dispatch, retirement and stopping run inside it. Never taken while a session lock is held.
    virtual std::recursive_mutex& lifeCycleLock() = 0;
    // Whether the registry holds this very session object, under any machine ID.
    virtual bool registryHolds(const PeerSession& session) = 0;
    // The configuration a session is created with (the manager's values at this moment).
    virtual SessionConfig sessionConfig() = 0;

    // Publishes a status for a current session only.
    virtual void sessionDidChangeStatus(PeerStatus status, const std::string& peerMachineID,
                                        const std::shared_ptr<PeerSession>& session) = 0;
    virtual void retireSession(const std::shared_ptr<PeerSession>& session,
                               const std::string& peerMachineID) = 0;
    // The session's channels were torn down or replaced.
    virtual void peerChannelReset(const std::string& peerMachineID) = 0;

    // Dial cycle notes: a control dial started (one more redial in the link health, a new dial-answer
    // cycle), and the current dial reached control-ready.
    virtual void noteDialStarted(const std::string& peerMachineID) = 0;
    virtual void noteControlReady(const std::string& peerMachineID) = 0;

    // This Mac's capability flags as sent in `capabilities`.
    virtual uint64_t advertisedCapabilities() = 0;

    // ---- dispatch, control ownership, loss and teardown ----
    // ---- end dispatch, control ownership, loss and teardown ----

    // ---- pairing, capabilities, login-window key, unpair, power and presence ----
    // ---- end pairing, capabilities, login-window key, unpair, power and presence ----

    // ---- motion path, input and the tick ----
    // ---- end motion path, input and the tick ----

    // ---- arrangement ----
    // ---- end arrangement ----

    // ---- clipboard and drag ----
    // ---- end clipboard and drag ----

    // ---- bulk and drive channels ----
    // The drag payload registry shared by all sessions; inbound bulk records are offered to it first.
    virtual std::shared_ptr<DragBulkReceiveRegistry> dragBulkRegistry() = 0;
    // The folder for received bulk files: the receive-root function's answer when it is set, else
    // the default folder.
    virtual std::filesystem::path bulkReceiveRoot() = 0;
    // The folder for pulled clipboard files, when the manager has one.
    virtual std::optional<std::filesystem::path> clipboardPullRoot() = 0;
    // Whether an inbound transfer may be accepted (true when the manager sets no policy).
    virtual bool shouldAcceptBulk(BulkOrigin origin, uint64_t totalBytes, bool isPull) = 0;
    virtual void bulkReceived(const std::string& peerID, const std::filesystem::path& url,
                              const std::string& uti, BulkOrigin origin, uint64_t pullOfferID,
                              uint32_t pullFileIndex, uint64_t batchID, uint32_t batchCount,
                              uint32_t batchIndex) = 0;
    virtual void bulkReceiveProgress(const std::string& peerID, uint64_t transferID, uint64_t batchID,
                                     uint64_t received, uint64_t total, uint64_t pullOfferID,
                                     uint32_t pullFileIndex) = 0;
    virtual void bulkFailed(const std::string& peerID, uint64_t transferID, const std::string& reason,
                            uint64_t batchID, BulkOrigin origin, uint64_t pullOfferID,
                            uint32_t pullFileIndex) = 0;
    virtual void bulkSendProgress(const std::string& peerID, uint64_t transferID, uint64_t batchID,
                                  uint64_t sent, uint64_t total) = 0;
    virtual void bulkSendTerminal(const PeerOperationKey& key, const BulkSendTerminal& terminal) = 0;
    // A newer clipboard batch superseded this one.
    virtual void bulkCanceled(const std::string& peerID, uint64_t batchID) = 0;
    // The sessions the registry holds, read under its sessions lock.
    virtual std::vector<std::shared_ptr<PeerSession>> registeredSessions() = 0;
    // ---- end bulk and drive channels ----
};

}  // namespace ferrovel
