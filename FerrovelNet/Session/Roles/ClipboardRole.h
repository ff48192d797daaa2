#pragma once
// What a session hands its manager from the peer's clipboard, and what it asks about the clipboard.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "FerrovelCore/Clipboard/ClipboardPolicy.h"
#include "FerrovelCore/Clipboard/WireClipboard.h"

namespace ferrovel {

class ClipboardRole {
public:
    virtual ~ClipboardRole() = default;

    // The manager's clipboard callbacks; each does nothing when the manager has none set.
    virtual void clipboardUpdate(const std::string& peerMachineID, const std::string& uti, const Bytes& data,
                                 bool concealed) = 0;
    virtual void clipboardOffer(const std::string& peerMachineID, uint64_t offerID,
                                const std::vector<WireClipboardFileMeta>& files) = 0;
    virtual void clipboardRequest(const std::string& peerMachineID, uint64_t offerID, uint32_t fileIndex,
                                  uint64_t offset) = 0;
    virtual void clipboardBundle(const std::string& peerMachineID, uint64_t sequence,
                                 const std::vector<WireClipboardTextRep>& representations) = 0;
    virtual void clipboardBundleOffer(const std::string& peerMachineID, uint64_t sequence, uint64_t bundleID,
                                      const std::vector<WireClipboardBundleMeta>& metas) = 0;
    virtual void clipboardBundleV2(const std::string& peerMachineID, uint64_t sequence,
                                   const std::vector<WireClipboardTextRepV2>& representations) = 0;
    virtual void clipboardBundleOfferV2(const std::string& peerMachineID, uint64_t sequence,
                                        uint64_t bundleID,
                                        const std::vector<WireClipboardBundleMetaV2>& metas) = 0;
    // The user's clipboard direction; none when the manager has no provider.
    virtual std::optional<ClipboardDirection> clipboardDirection() = 0;
    // An outbound clipboard batch that a newer one superseded.
    virtual void bulkCanceled(const std::string& peerMachineID, uint64_t batchID) = 0;
};

}  // namespace ferrovel
