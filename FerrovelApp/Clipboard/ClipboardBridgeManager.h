#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "FerrovelCore/Bulk/BulkRecord.h"
#include "FerrovelCore/Wire/ClipboardBundleClassifier.h"
#include "FerrovelCore/Clipboard/ClipboardPolicy.h"
#include "FerrovelCore/Clipboard/ClipboardRepresentationBundle.h"
#include "FerrovelCore/Support/DeviceRole.h"
#include "FerrovelCore/Clipboard/WireClipboard.h"
#include "FerrovelNet/Manager/ManagerCallbacks.h"

namespace ferrovel {

class PeerSessionManager;

// What the clipboard bridge asks of the peer session manager, and the callbacks it installs there.
// The bridge holds it weakly: once it is gone, every network step of the bridge is skipped.
class ClipboardBridgeManager {
public:
    virtual ~ClipboardBridgeManager() = default;

    // The manager's callbacks and providers; the bridge installs its handlers here.
    virtual ManagerCallbacks& callbacks() = 0;

    virtual void broadcastClipboard(const std::string& uti, const Bytes& data, bool concealed,
                                    ClipboardDirection direction) = 0;
    virtual void broadcastClipboardBundle(uint64_t sequence, const ClipboardRepresentationBundle& bundle,
                                          const ClipboardBundleRoute& route, ClipboardDirection direction,
                                          const std::optional<ClipboardCompressedBundle>& compressed) = 0;
    virtual void broadcastClipboardOffer(uint64_t offerID, const std::vector<WireClipboardFileMeta>& files,
                                         ClipboardDirection direction) = 0;
    virtual void broadcastFiles(const std::vector<std::filesystem::path>& urls, BulkOrigin origin,
                                ClipboardDirection direction) = 0;
    virtual void sendOfferedFile(const std::filesystem::path& url, uint64_t offerID, uint32_t fileIndex,
                                 uint64_t offset, const std::string& peerMachineID) = 0;
    virtual bool requestOfferedFile(uint64_t offerID, uint32_t fileIndex, uint64_t offset,
                                    const std::string& peerMachineID) = 0;
    virtual void clearPendingClipboardPull(uint64_t offerID, uint32_t fileIndex,
                                           const std::string& peerMachineID) = 0;
    virtual void cancelBulk(uint64_t batchID, const std::string& peerMachineID) = 0;
    virtual void sendNotchDropReceipt(uint64_t operationID, WireNotchDropReceipt status,
                                      const std::string& peerMachineID) = 0;
    virtual bool hasAnyOutboundClipboardEligiblePeer(ClipboardDirection direction) = 0;
    // The pairing role this Mac holds in the peer's session; none without a session.
    virtual std::optional<DeviceRole> role(const std::string& peerMachineID) = 0;
    virtual bool peerAdvertisesRichClipboard(const std::string& peerMachineID) = 0;
};

// The session manager's side of the bridge: every call goes to that manager. The app model keeps the
// answer beside its manager and hands the bridge a weak reference to it.
std::shared_ptr<ClipboardBridgeManager> makeClipboardBridgeManager(
    std::shared_ptr<PeerSessionManager> manager);

}  // namespace ferrovel
