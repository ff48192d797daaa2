#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "FerrovelCore/Clipboard/ClipboardPolicy.h"
#include "platform/Foundation/Defaults.h"

namespace ferrovel {

// The clipboard bridge's settings, each read afresh from the defaults on every call (from any
// thread: the session manager asks for the direction on its own queues).
struct ClipboardBridgeSettings {
    // The largest clipboard content in either direction.
    static constexpr int64_t maximumClipboardBytes = 33'554'432;

    std::function<bool()> clipboardShareEnabled;
    std::function<ClipboardDirection()> clipboardDirection;
    // The stored cap, 1 MiB when absent or below 1, at most 32 MiB.
    std::function<int64_t()> clipboardMaxBytes;
    std::function<bool()> openNotchDropLinks;
    std::function<bool()> revealNotchDropReceivesInFinder;

    static ClipboardBridgeSettings fromDefaults(std::shared_ptr<const platform::DefaultsStore> defaults);
    // The clipboard size limit as stored now: 1 MiB when absent or below 1, at most 32 MiB.
    static int64_t clipboardLimit(const platform::DefaultsStore& defaults);
};

// How long the clipboard poll loop waits before its next tick, in seconds. With the change hook the
// loop is only a safety net; without it, polling is fast while some peer could receive the clipboard
// and slow while the pasteboard stays unchanged.
struct ClipboardPollCadence {
    bool changeHookInstalled = false;
    bool bridgeExists = true;
    bool shareEnabled = true;
    bool hasEligiblePeer = false;
    bool unchangedSinceLastTick = false;

    double nextInterval() const;
};

}  // namespace ferrovel
