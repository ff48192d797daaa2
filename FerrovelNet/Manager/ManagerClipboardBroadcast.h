#pragma once
// The owner's clipboard broadcasts: plain text and rich representation bundles to every session the
// clipboard direction lets this Mac send to, and whether any such peer could take a bulk transfer.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "FerrovelCore/Bytes.h"
#include "FerrovelCore/Wire/ClipboardBundleClassifier.h"
#include "FerrovelCore/Clipboard/ClipboardPolicy.h"
#include "FerrovelNet/Manager/ManagerPart.h"
#include "platform/Log/Logger.h"

namespace ferrovel {

struct ControlMessage;
class ManagerCore;

// Sends one message to every session the clipboard direction lets this Mac send clipboard content
// to; a message too large for one control frame is sent to none, and `tooLarge` runs once per such
// session instead.
void sendToClipboardPeers(ManagerCore& core, const ControlMessage& message, ClipboardDirection direction,
                          const std::function<void()>& tooLarge);

class ManagerClipboardBroadcast : protected virtual ManagerPart {
public:
    // Concealed content is never sent; text that does not fit one control frame is skipped (and
    // logged) per peer.
    void broadcastClipboard(const std::string& uti, const Bytes& data, bool concealed,
                            ClipboardDirection direction);
    // Each session sends the bundle the way its peer can take it.
    void broadcastClipboardBundle(uint64_t sequence, const ClipboardRepresentationBundle& bundle,
                                  const ClipboardBundleRoute& route, ClipboardDirection direction,
                                  const std::optional<ClipboardCompressedBundle>& compressed);
    // Some registered session may take this Mac's clipboard and its peer advertises bulk.
    bool hasAnyOutboundClipboardEligiblePeer(ClipboardDirection direction);

private:
    platform::Logger clipboardLog_{"app.ferrovel", "session"};
};

}  // namespace ferrovel
