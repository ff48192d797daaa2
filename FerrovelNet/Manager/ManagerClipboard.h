/*
 * Declares the clipboard events a session can raise and the one question it asks, the direction.
 * The event overrides return nothing, so a session learns nothing from them about whether the
 * owner acted.
 */
#pragma once
// The manager's side of the clipboard: the peers' clipboard content and offers handed to the owner,
// and the user's clipboard direction.
#include "FerrovelNet/Manager/ManagerPart.h"
#include "FerrovelNet/Session/Roles/ClipboardRole.h"

namespace ferrovel {

// Both bases are virtual, so a manager built from several parts shares one ManagerPart, through
// which each part reaches the core.
class ManagerClipboard : public virtual ClipboardRole, protected virtual ManagerPart {
public:
    void clipboardUpdate(const std::string& peerMachineID, const std::string& uti, const Bytes& data,
                         bool concealed) override;
    void clipboardOffer(const std::string& peerMachineID, uint64_t offerID,
                        const std::vector<WireClipboardFileMeta>& files) override;
    void clipboardRequest(const std::string& peerMachineID, uint64_t offerID, uint32_t fileIndex,
                          uint64_t offset) override;
    void clipboardBundle(const std::string& peerMachineID, uint64_t sequence,
                         const std::vector<WireClipboardTextRep>& representations) override;
    // Bundles and their offers come in two forms with different element types. Each form has its
    // own callback, so an owner that sets just one of the two hears nothing of the other.
    void clipboardBundleOffer(const std::string& peerMachineID, uint64_t sequence, uint64_t bundleID,
                              const std::vector<WireClipboardBundleMeta>& metas) override;
    void clipboardBundleV2(const std::string& peerMachineID, uint64_t sequence,
                           const std::vector<WireClipboardTextRepV2>& representations) override;
    void clipboardBundleOfferV2(const std::string& peerMachineID, uint64_t sequence, uint64_t bundleID,
                                const std::vector<WireClipboardBundleMetaV2>& metas) override;
    // Empty when the owner has set no provider.
    std::optional<ClipboardDirection> clipboardDirection() override;
    void bulkCanceled(const std::string& peerMachineID, uint64_t batchID) override;
};

}  // namespace ferrovel
