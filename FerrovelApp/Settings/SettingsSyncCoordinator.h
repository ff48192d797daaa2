#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "FerrovelCore/Bytes.h"
#include "FerrovelCore/Mesh/MeshSettingsCatalog.h"
#include "FerrovelCore/Mesh/MeshSettingsCodec.h"
#include "FerrovelCore/Mesh/MeshSettingsDocument.h"
#include "FerrovelCore/Mesh/MeshSettingsSyncEngine.h"
#include "platform/Dispatch/DispatchQueue.h"
#include "platform/Foundation/Clock.h"
#include "platform/Foundation/Defaults.h"
#include "platform/Log/Logger.h"

namespace ferrovel {

// Keeps the shared settings of this Mac in step with its paired Macs. A local change of a shared
// key is stamped, persisted and broadcast as the whole snapshot (the two slider keys once they
// rest for a quarter second); a received document is reduced to the newer entries its master
// switches allow, written into the defaults, adopted with the sender's stamps and relayed to the
// other Macs. Local change handling and flushes run on the main queue; receptions run on any
// thread.
class SettingsSyncCoordinator : public std::enable_shared_from_this<SettingsSyncCoordinator> {
public:
    using Effect = MeshSettingsSyncEngine::Effect;
    using EffectHandler = std::function<void(const Effect&)>;

    // What one reception did: the relay to send, and the keys it wrote (sorted).
    struct Reception {
        Effect effect;
        std::vector<std::string> appliedKeys;
        bool operator==(const Reception&) const = default;
    };

    // The held stamps, one {"ms", "editor"} dictionary per shared key; the values stay under
    // their own keys.
    static constexpr const char* stampsKey = "app.ferrovel.settings.meshSettingsStamps";
    // How long a slider key must rest before it is committed.
    static constexpr uint64_t debounceNanos = 250'000'000;
    // The debug trace category.
    static constexpr const char* traceCategory = "settings";

    // Restores the stamps of the shared keys that have a value now; observes nothing yet.
    static std::shared_ptr<SettingsSyncCoordinator> make(std::shared_ptr<platform::DefaultsStore> defaults,
                                                         std::string selfMachineID,
                                                         std::shared_ptr<platform::Clock> clock,
                                                         std::shared_ptr<platform::DispatchQueue> mainQueue);
    ~SettingsSyncCoordinator();
    SettingsSyncCoordinator(const SettingsSyncCoordinator&) = delete;
    SettingsSyncCoordinator& operator=(const SettingsSyncCoordinator&) = delete;

    // Where broadcasts and relays of local commits go; none: commits are stamped and persisted only.
    void setOnEffect(EffectHandler handler);
    // The Macs a peer pairs with (its roster). Once given, an entry from that peer is adopted only
    // when its editor is the peer, this Mac or one of them; until then the editor goes unchecked.
    using PeerRoster = std::function<std::set<std::string>(const std::string& peerMachineID)>;
    void setPeerRoster(PeerRoster roster);
    // Starts noticing changes of the defaults; a second call does nothing.
    void startObserving();
    // Takes one key as changed locally, as a change notice would (shared keys only, and not while
    // a reception writes). Call on the main queue.
    void noteLocalChange(const std::string& key);
    // What to send a peer that has just connected: every held entry with the value stored now.
    MeshSettingsDocument currentSnapshot() const;
    // Applies a peer's document; from any thread.
    Reception apply(const MeshSettingsDocument& document, const std::string& peerMachineID);
    // The same, answering only the relay.
    Effect receive(const MeshSettingsDocument& document, const std::string& peerMachineID);

    // A shared setting's value as it travels: a Boolean, or a number exactly 0 or 1, as a Boolean;
    // another integral number as an integer; other numbers as doubles; text as text. Other kinds
    // (data, dates, collections) and text that cannot be encoded have no value.
    static std::optional<Bytes> encodedValue(const platform::DefaultsValue& value);

private:
    SettingsSyncCoordinator(std::shared_ptr<platform::DefaultsStore> defaults, std::string selfMachineID,
                            std::shared_ptr<platform::Clock> clock,
                            std::shared_ptr<platform::DispatchQueue> mainQueue);

    using Values = std::map<std::string, Bytes>;

    std::optional<Bytes> readEncodedValue(const std::string& key) const;
    Values readSyncedValues() const;
    MeshSettingsCatalog::MasterStates readMasterStates() const;
    MeshSettingsSyncEngine::Entries restoreStamps() const;
    void persistStamps();
    // Logs, once per peer until its clock agrees again, that its document carried stamps too far ahead.
    void noteFarFutureStamps(const MeshSettingsDocument& document, const std::string& peerMachineID);

    void handleDefaultsChange();
    void markPending(const std::string& key);
    void scheduleDebouncedFlush();
    void flushPending();
    void postHandleDefaultsChange();
    MeshSettingsSyncEngine::Entries acceptedWinners(const MeshSettingsSyncEngine::Entries& winners) const;

    const std::shared_ptr<platform::DefaultsStore> defaults_;
    const std::string selfMachineID_;
    const std::shared_ptr<platform::Clock> clock_;
    const std::shared_ptr<platform::DispatchQueue> mainQueue_;
    std::unique_ptr<MeshSettingsSyncEngine> engine_;

    mutable std::mutex lock_;
    EffectHandler onEffect_;
    PeerRoster peerRoster_;
    // How many receptions are writing now; change notices meanwhile only ask for a recheck.
    int applyingRemote_ = 0;
    bool recheck_ = false;
    std::set<std::string> pendingKeys_;
    Values lastSnapshot_;
    bool observing_ = false;
    platform::DefaultsObservation observer_;
    std::shared_ptr<platform::DispatchTimer> debounce_;
    // The peers whose far-future stamps were logged; a document of theirs without any forgets them.
    std::set<std::string> farFutureLogged_;
    platform::Logger log_{"app.ferrovel", "settings-sync"};
};

}  // namespace ferrovel
