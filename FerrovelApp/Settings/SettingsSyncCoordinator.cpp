#include "FerrovelApp/Settings/SettingsSyncCoordinator.h"

#include <cmath>
#include <limits>
#include <utility>

#include "FerrovelCore/Support/DebugTrace.h"

namespace ferrovel {
namespace {

using platform::DefaultsValue;

// The switches that dependent shared settings follow.
const std::vector<std::string>& masterSwitchKeys() {
    static const std::vector<std::string> keys = {
        "app.ferrovel.settings.selectToCopyEnabled",  "app.ferrovel.advanced.wakeOnLANEnabled",
        "app.ferrovel.advanced.meshSleepSyncEnabled", "app.ferrovel.settings.quickShareMasterEnabled",
        "app.ferrovel.advanced.lockSyncEnabled",      "app.ferrovel.advanced.sleepSyncEnabled",
    };
    return keys;
}

bool isMasterSwitch(const std::string& key) {
    for (const auto& master : masterSwitchKeys())
        if (master == key)
            return true;
    return false;
}

void trace(std::string message) {
    DebugTrace::log(SettingsSyncCoordinator::traceCategory, std::move(message));
}

// The store kind a received value is written as.
DefaultsValue storedForm(const MeshSettingsCodec::Value& value) {
    return std::visit([](const auto& v) { return DefaultsValue(v); }, value);
}

}  // namespace

std::optional<Bytes> SettingsSyncCoordinator::encodedValue(const DefaultsValue& value) {
    std::optional<MeshSettingsCodec::Value> classified;
    switch (value.kind()) {
        case DefaultsValue::Kind::boolean:
            classified = *value.asBool();
            break;
        case DefaultsValue::Kind::integer: {
            const int64_t number = *value.asInteger();
            if (number == 0 || number == 1)
                classified = number == 1;
            else
                classified = number;
            break;
        }
        case DefaultsValue::Kind::real: {
            const double number = *value.asDouble();
            constexpr double twoTo63 = 9223372036854775808.0;
            if (number == 0 || number == 1)
                classified = number == 1;
            else if (std::isfinite(number) && number == std::floor(number) && number >= -twoTo63 &&
                     number < twoTo63)
                classified = static_cast<int64_t>(number);
            else
                classified = number;
            break;
        }
        case DefaultsValue::Kind::string:
            classified = *value.asString();
            break;
        default:
            return std::nullopt;
    }
    return MeshSettingsCodec::encode(*classified);
}

std::shared_ptr<SettingsSyncCoordinator> SettingsSyncCoordinator::make(
    std::shared_ptr<platform::DefaultsStore> defaults, std::string selfMachineID,
    std::shared_ptr<platform::Clock> clock, std::shared_ptr<platform::DispatchQueue> mainQueue) {
    return std::shared_ptr<SettingsSyncCoordinator>(new SettingsSyncCoordinator(
        std::move(defaults), std::move(selfMachineID), std::move(clock), std::move(mainQueue)));
}

SettingsSyncCoordinator::SettingsSyncCoordinator(std::shared_ptr<platform::DefaultsStore> defaults,
                                                 std::string selfMachineID,
                                                 std::shared_ptr<platform::Clock> clock,
                                                 std::shared_ptr<platform::DispatchQueue> mainQueue)
    : defaults_(std::move(defaults)),
      selfMachineID_(std::move(selfMachineID)),
      clock_(std::move(clock)),
      mainQueue_(std::move(mainQueue)) {
    engine_ = std::make_unique<MeshSettingsSyncEngine>(selfMachineID_, restoreStamps(),
                                                       [clock = clock_] { return clock->wallClockMs(); });
}

SettingsSyncCoordinator::~SettingsSyncCoordinator() {
    observer_.cancel();
    if (debounce_)
        debounce_->cancel();
}

void SettingsSyncCoordinator::setOnEffect(EffectHandler handler) {
    std::lock_guard guard(lock_);
    onEffect_ = std::move(handler);
}

void SettingsSyncCoordinator::setPeerRoster(PeerRoster roster) {
    PeerRoster previous;  // let go of after the lock
    std::lock_guard guard(lock_);
    previous = std::exchange(peerRoster_, std::move(roster));
}

std::optional<Bytes> SettingsSyncCoordinator::readEncodedValue(const std::string& key) const {
    const std::optional<DefaultsValue> value = defaults_->object(key);
    if (!value)
        return std::nullopt;
    return encodedValue(*value);
}

SettingsSyncCoordinator::Values SettingsSyncCoordinator::readSyncedValues() const {
    Values values;
    for (const std::string& key : MeshSettingsCatalog::syncKeys())
        if (auto encoded = readEncodedValue(key))
            values.emplace(key, std::move(*encoded));
    return values;
}

MeshSettingsCatalog::MasterStates SettingsSyncCoordinator::readMasterStates() const {
    MeshSettingsCatalog::MasterStates states;
    for (const std::string& key : masterSwitchKeys())
        states[key] = defaults_->boolForKey(key);
    return states;
}

MeshSettingsSyncEngine::Entries SettingsSyncCoordinator::restoreStamps() const {
    MeshSettingsSyncEngine::Entries restored;
    const auto record = defaults_->dictionaryForKey(stampsKey);
    if (!record)
        return restored;
    for (const auto& [key, inner] : *record) {
        if (!MeshSettingsCatalog::isSyncKey(key))
            continue;
        const DefaultsValue::Dictionary* fields = inner.asDictionary();
        if (!fields)
            continue;
        const auto ms = fields->find("ms");
        const auto editor = fields->find("editor");
        if (ms == fields->end() || editor == fields->end())
            continue;
        const std::optional<int64_t> stampMs = ms->second.asInteger();
        const std::string* editorID = editor->second.asString();
        if (!stampMs || *stampMs < 0 || !editorID)
            continue;
        // Only the stamp is restored; the value is the one stored now.
        std::optional<Bytes> value = readEncodedValue(key);
        if (!value)
            continue;
        restored.emplace(key,
                         MeshSettingsEntry{std::move(*value),
                                           MeshSettingsStamp{static_cast<uint64_t>(*stampMs), *editorID}});
    }
    return restored;
}

void SettingsSyncCoordinator::persistStamps() {
    DefaultsValue::Dictionary record;
    for (const auto& [key, entry] : engine_->heldEntries()) {
        // The store's integers end at 2^63 - 1; a stamp beyond that (only a peer can send one) is
        // kept at that bound, so after a restart that peer's entry wins once more.
        const uint64_t ms = std::min<uint64_t>(entry.stamp.stampMs, std::numeric_limits<int64_t>::max());
        record.emplace(key, DefaultsValue::Dictionary{{"ms", static_cast<int64_t>(ms)},
                                                      {"editor", entry.stamp.editorMachineID}});
    }
    defaults_->set(stampsKey, std::move(record));
}

void SettingsSyncCoordinator::startObserving() {
    {
        std::lock_guard guard(lock_);
        if (observing_)
            return;
        observing_ = true;
        // The store's reads call nothing back, so they may run under this lock.
        lastSnapshot_ = readSyncedValues();
    }
    // The store calls back on the writer's thread; the change is looked at on the main queue.
    platform::DefaultsObservation observation =
        defaults_->observeAll([weak = weak_from_this(), mainQueue = mainQueue_](const std::string& key) {
            // Other keys never change what is shared.
            if (!MeshSettingsCatalog::isSyncKey(key))
                return;
            mainQueue->async([weak] {
                if (auto self = weak.lock())
                    self->handleDefaultsChange();
            });
        });
    std::lock_guard guard(lock_);
    observer_ = std::move(observation);
}

void SettingsSyncCoordinator::postHandleDefaultsChange() {
    mainQueue_->async([weak = weak_from_this()] {
        if (auto self = weak.lock())
            self->handleDefaultsChange();
    });
}

void SettingsSyncCoordinator::handleDefaultsChange() {
    std::vector<std::string> changed;
    {
        // One hold of the lock from the reception check to the new snapshot: a reception cannot
        // start writing between the read and the compare and have its values taken for local ones.
        std::lock_guard guard(lock_);
        if (applyingRemote_ > 0) {
            recheck_ = true;
            return;
        }
        Values now = readSyncedValues();
        for (const std::string& key : MeshSettingsCatalog::syncKeys()) {
            const auto before = lastSnapshot_.find(key);
            const auto after = now.find(key);
            const bool hadValue = before != lastSnapshot_.end(), hasValue = after != now.end();
            if (hadValue != hasValue || (hadValue && before->second != after->second))
                changed.push_back(key);
        }
        lastSnapshot_ = std::move(now);
    }
    for (const std::string& key : changed)
        markPending(key);
}

void SettingsSyncCoordinator::noteLocalChange(const std::string& key) {
    if (!MeshSettingsCatalog::isSyncKey(key))
        return;
    {
        std::lock_guard guard(lock_);
        if (applyingRemote_ > 0)
            return;
    }
    markPending(key);
}

void SettingsSyncCoordinator::markPending(const std::string& key) {
    if (!MeshSettingsCatalog::isSyncKey(key))
        return;
    {
        std::lock_guard guard(lock_);
        pendingKeys_.insert(key);
    }
    if (MeshSettingsCatalog::debouncedKeys().count(key) != 0)
        scheduleDebouncedFlush();
    else
        flushPending();
}

void SettingsSyncCoordinator::scheduleDebouncedFlush() {
    std::weak_ptr<SettingsSyncCoordinator> weak = weak_from_this();
    std::shared_ptr<platform::DispatchTimer> timer = mainQueue_->makeTimer(debounceNanos, 0, 0, [weak] {
        if (auto self = weak.lock())
            self->flushPending();
    });
    std::shared_ptr<platform::DispatchTimer> previous;
    {
        std::lock_guard guard(lock_);
        previous = std::exchange(debounce_, std::move(timer));
    }
    // Each further slider change starts the quiet period again.
    if (previous)
        previous->cancel();
}

void SettingsSyncCoordinator::flushPending() {
    std::shared_ptr<platform::DispatchTimer> debounce;
    std::set<std::string> taken;
    {
        std::lock_guard guard(lock_);
        debounce = std::exchange(debounce_, nullptr);
        taken = std::exchange(pendingKeys_, {});
    }
    if (debounce)
        debounce->cancel();
    if (taken.empty())
        return;

    const MeshSettingsCatalog::MasterStates masters = readMasterStates();
    Values changes;
    for (const std::string& key : taken) {
        if (!MeshSettingsCatalog::shouldSend(key, masters))
            continue;
        if (auto value = readEncodedValue(key))
            changes.emplace(key, std::move(*value));
    }
    if (changes.empty())
        return;

    const MeshSettingsSyncEngine::LocalCommit commit = engine_->commitLocal(changes);
    for (const auto& [key, entry] : commit.document.entries) {
        if (changes.count(key) == 0)
            continue;
        trace("author key=" + key + " stamp=" + std::to_string(entry.stamp.stampMs) +
              " editor=" + entry.stamp.editorMachineID);
    }
    EffectHandler onEffect;
    {
        std::lock_guard guard(lock_);
        onEffect = onEffect_;
    }
    // The whole snapshot: receivers keep only what is newer than theirs.
    if (onEffect)
        onEffect(Effect::broadcast(currentSnapshot(), std::nullopt));
    persistStamps();
}

MeshSettingsDocument SettingsSyncCoordinator::currentSnapshot() const {
    MeshSettingsDocument document;
    for (const auto& [key, entry] : engine_->heldEntries())
        if (auto value = readEncodedValue(key))
            document.entries.emplace(key, MeshSettingsEntry{*value, entry.stamp});
    return document;
}

MeshSettingsSyncEngine::Entries SettingsSyncCoordinator::acceptedWinners(
    const MeshSettingsSyncEngine::Entries& winners) const {
    // A document that turns a master on and carries its dependents is applied whole.
    MeshSettingsCatalog::MasterStates masters = readMasterStates();
    for (const auto& [key, entry] : winners) {
        if (!isMasterSwitch(key))
            continue;
        const auto decoded = MeshSettingsCodec::decode(entry.value);
        if (decoded && std::holds_alternative<bool>(*decoded))
            masters[key] = std::get<bool>(*decoded);
    }
    MeshSettingsSyncEngine::Entries accepted;
    for (const auto& [key, entry] : winners) {
        if (MeshSettingsCatalog::shouldApply(key, masters)) {
            accepted.emplace(key, entry);
        } else {
            const bool shared =
                MeshSettingsCatalog::isSyncKey(key) && MeshSettingsCatalog::localOnlyKeys().count(key) == 0;
            trace("apply key=" + key + (shared ? " verdict=masterOff" : " verdict=notShared"));
        }
    }
    return accepted;
}

void SettingsSyncCoordinator::noteFarFutureStamps(const MeshSettingsDocument& document,
                                                  const std::string& peerMachineID) {
    const auto refusal = engine_->farFutureRefusal(document);
    bool first = false;
    {
        std::lock_guard guard(lock_);
        if (refusal)
            first = farFutureLogged_.insert(peerMachineID).second;
        else
            farFutureLogged_.erase(peerMachineID);
    }
    if (!first)
        return;
    log_.error(
        "settings from peer {} refused: {} entries stamped up to {:.1f} h ahead of this Mac's clock, more "
        "than a day — the two clocks disagree, and shared settings stay apart until they agree",
        peerMachineID, refusal->entries, static_cast<double>(refusal->leadMs) / 3'600'000.0);
}

SettingsSyncCoordinator::Reception SettingsSyncCoordinator::apply(const MeshSettingsDocument& document,
                                                                  const std::string& peerMachineID) {
    PeerRoster roster;
    {
        std::lock_guard guard(lock_);
        roster = peerRoster_;
    }
    const MeshSettingsSyncEngine::Entries winners =
        roster ? engine_->winners(document, peerMachineID, roster(peerMachineID))
               : engine_->winners(document);
    trace("snapshot recv peer=" + peerMachineID + " entries=" + std::to_string(document.entries.size()) +
          " winners=" + std::to_string(winners.size()));
    noteFarFutureStamps(document, peerMachineID);
    for (const auto& [key, entry] : document.entries)
        if (winners.count(key) == 0)
            trace("apply key=" + key + " verdict=notNewer");
    if (winners.empty())
        return Reception{Effect::none(), {}};

    const MeshSettingsSyncEngine::Entries accepted = acceptedWinners(winners);
    if (accepted.empty())
        return Reception{Effect::none(), {}};

    {
        std::lock_guard guard(lock_);
        ++applyingRemote_;
    }
    // Written outside the lock: the store runs its observers on this thread.
    Values written;
    for (const auto& [key, entry] : accepted) {
        const auto decoded = MeshSettingsCodec::decode(entry.value);
        if (!decoded)
            continue;  // not written, still adopted below
        DefaultsValue stored = storedForm(*decoded);
        if (auto expected = encodedValue(stored))
            written.emplace(key, std::move(*expected));
        defaults_->set(key, std::move(stored));
    }
    for (const auto& [key, entry] : accepted)
        trace("apply key=" + key + " verdict=applied");
    {
        // Only what this reception wrote is taken as seen: a local change of another key made
        // meanwhile still shows as a change.
        std::lock_guard guard(lock_);
        for (auto& [key, value] : written)
            lastSnapshot_[key] = value;
    }
    Effect effect = engine_->commitApplied(accepted, peerMachineID);
    persistStamps();
    std::vector<std::string> appliedKeys;
    for (const auto& [key, entry] : accepted)
        appliedKeys.push_back(key);

    bool recheck = false;
    {
        std::lock_guard guard(lock_);
        if (--applyingRemote_ == 0)
            recheck = std::exchange(recheck_, false);
    }
    // A change noticed while this reception wrote is looked at again now.
    if (recheck)
        postHandleDefaultsChange();
    return Reception{std::move(effect), std::move(appliedKeys)};
}

SettingsSyncCoordinator::Effect SettingsSyncCoordinator::receive(const MeshSettingsDocument& document,
                                                                 const std::string& peerMachineID) {
    return apply(document, peerMachineID).effect;
}

}  // namespace ferrovel
