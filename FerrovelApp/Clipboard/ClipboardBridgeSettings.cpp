/*
 * Binds the bridge's settings to the defaults store and picks the poll loop's next wait. The
 * getters share ownership of the store, so they outlive the caller's own pointer to it.
 */
#include "FerrovelApp/Clipboard/ClipboardBridgeSettings.h"

#include <algorithm>

#include "FerrovelApp/Settings/FerrovelSettings.h"

namespace ferrovel {

ClipboardBridgeSettings ClipboardBridgeSettings::fromDefaults(
    std::shared_ptr<const platform::DefaultsStore> defaults) {
    ClipboardBridgeSettings settings;
    settings.clipboardShareEnabled = [defaults] {
        return FerrovelSettings::clipboardShareEnabled(*defaults);
    };
    settings.clipboardDirection = [defaults] { return FerrovelSettings::clipboardDirection(*defaults); };
    settings.clipboardMaxBytes = [defaults] { return clipboardLimit(*defaults); };
    settings.openNotchDropLinks = [defaults] { return FerrovelSettings::openNotchDropLinks(*defaults); };
    settings.revealNotchDropReceivesInFinder = [defaults] {
        return FerrovelSettings::revealNotchDropReceivesInFinder(*defaults);
    };
    return settings;
}

// Applies the upper bound: a stored 50,000,000 comes back as 33,554,432.
int64_t ClipboardBridgeSettings::clipboardLimit(const platform::DefaultsStore& defaults) {
    return std::min(FerrovelSettings::clipboardMaxBytes(defaults), maximumClipboardBytes);
}

// The first matching test wins, so their order matters: an eligible peer outranks an unchanged
// pasteboard and gives 0.5, not 15.
double ClipboardPollCadence::nextInterval() const {
    if (changeHookInstalled)
        return 10;
    if (!bridgeExists)
        return 5;
    if (!shareEnabled)
        return 10;
    if (hasEligiblePeer)
        return 0.5;
    return unchangedSinceLastTick ? 15 : 5;
}

}  // namespace ferrovel
