#include "FerrovelNet/Mesh/MeshIntroductionLedger.h"

#include <algorithm>
#include <utility>

#include "FerrovelCore/Codec/BinaryReader.h"

namespace ferrovel {

namespace {

std::shared_ptr<platform::DefaultsStore> withoutRetiredKey(
    std::shared_ptr<platform::DefaultsStore> defaults) {
    defaults->remove(MeshIntroductionLedger::retiredRevocationsKey);
    return defaults;
}

// The array of machine IDs under the key; empty when it is absent, another kind, or holds anything
// but text.
std::set<std::string> loadMachineSet(const platform::DefaultsStore& defaults, const std::string& key) {
    const std::optional<platform::DefaultsValue> stored = defaults.object(key);
    const platform::DefaultsValue::Array* array = stored ? stored->asArray() : nullptr;
    if (array == nullptr)
        return {};
    std::set<std::string> machines;
    for (const auto& value : *array) {
        const std::string* text = value.asString();
        if (text == nullptr)
            return {};
        machines.insert(*text);
    }
    return machines;
}

void storeMachineSet(platform::DefaultsStore& defaults, const std::string& key,
                     const std::set<std::string>& machines) {
    platform::DefaultsValue::Array array(machines.begin(), machines.end());
    try {
        defaults.set(key, platform::DefaultsValue(std::move(array)));
    } catch (const platform::DefaultsError&) {
        // Only UTF-8 machine IDs are ever added, so the database can hold every one.
    }
}

}  // namespace

MeshIntroductionLedger::MeshIntroductionLedger(std::shared_ptr<platform::DefaultsStore> defaults)
    : defaults_(withoutRetiredKey(std::move(defaults))),
      introducedBy_(loadDefaultsStringTable(*defaults_, key)),
      linked_(loadMachineSet(*defaults_, linkedKey)) {}

DefaultsStringTable MeshIntroductionLedger::introducedBy() const {
    std::lock_guard guard(lock_);
    return introducedBy_;
}

bool MeshIntroductionLedger::hasLinked(const std::string& machineID) const {
    std::lock_guard guard(lock_);
    return linked_.contains(machineID);
}

void MeshIntroductionLedger::recordIntroduction(const std::string& introduced,
                                                const std::string& introducer) {
    // Text the database cannot hold would spoil every later write of the table.
    if (!isValidUTF8(introduced) || !isValidUTF8(introducer))
        return;
    {
        std::lock_guard guard(lock_);
        const auto found = introducedBy_.find(introduced);
        if (found != introducedBy_.end() && found->second == introducer)
            return;
        introducedBy_.insert_or_assign(introduced, introducer);
    }
    persist(true, false);
}

MeshIntroductionLedger::Admission MeshIntroductionLedger::admit(const std::string& introduced,
                                                                const std::string& introducer,
                                                                const std::set<std::string>& pinned,
                                                                uint64_t nowNanos) {
    // A pin whose introducer cannot be recorded could not be taken back when the introducer is unpaired.
    if (!isValidUTF8(introduced) || !isValidUTF8(introducer))
        return Admission::unrecordable;
    bool relinked = false;
    {
        std::lock_guard guard(lock_);
        auto& adopted = adoptions_[introducer];
        std::erase_if(adopted, [&](const auto& entry) { return nowNanos - entry.second >= adoptionWindowNanos; });
        if (!adopted.contains(introduced) && adopted.size() >= adoptionsPerIntroducerPerDay)
            return Admission::introducerDailyLimit;
        const auto unlinked = std::count_if(introducedBy_.begin(), introducedBy_.end(), [&](const auto& entry) {
            return entry.first != introduced && pinned.contains(entry.first) && !linked_.contains(entry.first);
        });
        if (static_cast<size_t>(unlinked) >= maxUnlinkedIntroductions)
            return Admission::unlinkedLimit;
        adopted.try_emplace(introduced, nowNanos);
        introducedBy_.insert_or_assign(introduced, introducer);
        // Introduced afresh: whatever it did under an earlier pin says nothing of this one.
        relinked = linked_.erase(introduced) != 0;
    }
    persist(true, relinked);
    return Admission::admitted;
}

void MeshIntroductionLedger::withdraw(const std::string& introduced, const std::string& introducer) {
    {
        std::lock_guard guard(lock_);
        if (auto adopted = adoptions_.find(introducer); adopted != adoptions_.end())
            adopted->second.erase(introduced);
        const auto found = introducedBy_.find(introduced);
        if (found == introducedBy_.end() || found->second != introducer)
            return;
        introducedBy_.erase(found);
    }
    persist(true, false);
}

void MeshIntroductionLedger::noteSessionCompleted(const std::string& machineID) {
    {
        std::lock_guard guard(lock_);
        if (!introducedBy_.contains(machineID) || linked_.contains(machineID))
            return;
        linked_.insert(machineID);
    }
    persist(false, true);
}

std::vector<std::string> MeshIntroductionLedger::unlinkedIntroductionsOf(const std::string& introducer) const {
    std::lock_guard guard(lock_);
    std::vector<std::string> machines;
    for (const auto& [introduced, by] : introducedBy_)
        if (by == introducer && !linked_.contains(introduced))
            machines.push_back(introduced);
    return machines;
}

void MeshIntroductionLedger::prune(const std::set<std::string>& keeping) {
    bool introductions = false;
    bool linked = false;
    {
        std::lock_guard guard(lock_);
        introductions = pruneStringTable(introducedBy_, keeping);
        linked = std::erase_if(linked_, [&](const std::string& machine) { return !keeping.contains(machine); }) != 0;
        if (!introductions && !linked)
            return;
    }
    persist(introductions, linked);
}

void MeshIntroductionLedger::persist(bool introductions, bool linked) {
    {
        std::lock_guard guard(lock_);
        dirtyIntroductions_ = dirtyIntroductions_ || introductions;
        dirtyLinked_ = dirtyLinked_ || linked;
        if (writing_)
            return;
        writing_ = true;
    }
    for (;;) {
        std::optional<DefaultsStringTable> introducedBy;
        std::optional<std::set<std::string>> linkedMachines;
        {
            std::lock_guard guard(lock_);
            if (!dirtyIntroductions_ && !dirtyLinked_) {
                writing_ = false;
                return;
            }
            if (std::exchange(dirtyIntroductions_, false))
                introducedBy = introducedBy_;
            if (std::exchange(dirtyLinked_, false))
                linkedMachines = linked_;
        }
        if (introducedBy)
            storeDefaultsStringTable(*defaults_, key, *introducedBy);
        if (linkedMachines)
            storeMachineSet(*defaults_, linkedKey, *linkedMachines);
    }
}

}  // namespace ferrovel
