#pragma once
// Remembers every peer unpaired here during the last 14 days, so that a peer still holding its pin for
// this Mac is recognised by its certificate fingerprint (and told to forget this Mac), and is never
// re-adopted through a mesh introduction. The pins live in a pin store of their own, the dates in the
// defaults, so tombstones survive restarts.

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "FerrovelSecurityTransport/Identity/TLSFingerprint.h"
#include "platform/Foundation/Clock.h"
#include "platform/Foundation/Defaults.h"

namespace ferrovel {

class UnpairTombstoneBook {
public:
    static constexpr double lifetime = 1'209'600.0;  // seconds: 14 days
    static constexpr size_t capacity = 16;
    static constexpr const char* defaultsKey = "app.ferrovel.unpair.tombstoneDates";

    // Reads nothing yet. `now` is the wall clock every date is taken from.
    UnpairTombstoneBook(std::shared_ptr<PinStore> pins, std::shared_ptr<platform::DefaultsStore> defaults,
                        std::string key, std::shared_ptr<const platform::Clock> now);

    // Records a tombstone for a peer being unpaired (re-adding refreshes its date), then prunes expired
    // ones and keeps the 16 newest, dropping the pins of those it removes.
    void add(const PinnedPeer& peer);
    bool isLive(const std::string& machineID);
    // The tombstoned machine presenting this fingerprint, while its tombstone is live.
    std::optional<std::string> machineID(const TLSFingerprint& fingerprint);
    void remove(const std::string& machineID);

private:
    double nowSeconds() const;
    platform::DefaultsValue::Dictionary readTable() const;
    static bool isLive(double date, double now);

    std::mutex lock_;
    const std::shared_ptr<PinStore> pins_;
    const std::shared_ptr<platform::DefaultsStore> defaults_;
    const std::string key_;
    const std::shared_ptr<const platform::Clock> now_;
};

}  // namespace ferrovel
