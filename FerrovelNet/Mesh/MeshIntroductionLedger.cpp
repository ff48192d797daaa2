/*
 * Keeps three tables about introduced Macs in memory and mirrors them in the defaults store: who
 * introduced whom, which of those Macs have linked, and when each introducer's adoptions took
 * place. The constructor loads them; after that each mutator changes them under lock_, releases
 * it, and passes persist a flag for each table to write. admit is the path with limits, withdraw
 * takes its entry out again, noteSessionCompleted frees the place a Mac held among the unlinked
 * ones, and prune drops what belongs to Macs no longer kept.
 */
#include "FerrovelNet/Mesh/MeshIntroductionLedger.h"

#include <algorithm>
#include <utility>

#include "FerrovelCore/Codec/BinaryReader.h"

namespace ferrovel {

namespace {

// Runs within the initializer of defaults_, so the key is gone before any table is read. The
// pointer is dereferenced at once and must not be null.
std::shared_ptr<platform::DefaultsStore> withoutRetiredKey(
    std::shared_ptr<platform::DefaultsStore> defaults) {
    defaults->remove(MeshIntroductionLedger::retiredRevocationsKey);
    return defaults;
}

// The array of machine IDs under the key; empty when it is absent, another kind, or holds anything
// but text.
std::set<std::string> loadMachineSet(const platform::DefaultsStore& defaults, const std::string& key) {
    const std::optional<platform::DefaultsValue> stored = defaults.object(key);
    // Points into stored, which therefore has to stay alive until the loop is done.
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

// An empty set is written as an empty array, which loadMachineSet reads back as no machines.
void storeMachineSet(platform::DefaultsStore& defaults, const std::string& key,
                     const std::set<std::string>& machines) {
    platform::DefaultsValue::Array array(machines.begin(), machines.end());
    try {
        defaults.set(key, platform::DefaultsValue(std::move(array)));
    } catch (const platform::DefaultsError&) {
        // Only UTF-8 machine IDs are ever added, so the database can hold every one.
    }
}

// Introducer to {introduced Mac: wall-clock ms}; empty when absent or of another shape anywhere.
std::map<std::string, std::map<std::string, uint64_t>> loadAdoptions(
    const platform::DefaultsStore& defaults) {
    const std::optional<platform::DefaultsValue> stored =
        defaults.object(MeshIntroductionLedger::adoptionsKey);
    const platform::DefaultsValue::Dictionary* table = stored ? stored->asDictionary() : nullptr;
    if (table == nullptr)
        return {};
    std::map<std::string, std::map<std::string, uint64_t>> adoptions;
    for (const auto& [introducer, value] : *table) {
        const platform::DefaultsValue::Dictionary* times = value.asDictionary();
        if (times == nullptr)
            return {};
        for (const auto& [introduced, time] : *times) {
            const std::optional<int64_t> ms = time.asInteger();
            // Cast to unsigned, a negative time would become one far in the future, so it voids
            // the whole table like any other wrong shape.
            if (!ms || *ms < 0)
                return {};
            // The introducer's entry is only made along with its first time, so a stored
            // introducer with no adoptions leaves nothing in memory.
            adoptions[introducer][introduced] = static_cast<uint64_t>(*ms);
        }
    }
    return adoptions;
}

void storeAdoptions(platform::DefaultsStore& defaults,
                    const std::map<std::string, std::map<std::string, uint64_t>>& adoptions) {
    platform::DefaultsValue::Dictionary table;
    for (const auto& [introducer, times] : adoptions) {
        if (times.empty())
            continue;
        platform::DefaultsValue::Dictionary stored;
        for (const auto& [introduced, ms] : times)
            stored.emplace(introduced, platform::DefaultsValue(static_cast<int64_t>(ms)));
        table.emplace(introducer, platform::DefaultsValue(std::move(stored)));
    }
    try {
        defaults.set(MeshIntroductionLedger::adoptionsKey, platform::DefaultsValue(std::move(table)));
    } catch (const platform::DefaultsError&) {
        // Only UTF-8 machine IDs are ever added.
    }
}

// True while an adoption at `at` still counts at `now`. A clock set back keeps it counting; one that
// lies more than a day ahead of now cannot be real and is dropped.
bool withinAdoptionWindow(uint64_t at, uint64_t now) {
    // Comparing first keeps the unsigned subtraction from wrapping. The window is 86,400,000 ms:
    // an adoption 86,399,999 ms old counts and one 86,400,000 ms old does not, while one exactly
    // 86,400,000 ms ahead still does.
    if (now >= at)
        return now - at < MeshIntroductionLedger::adoptionWindowMs;
    return at - now <= MeshIntroductionLedger::adoptionWindowMs;
}

}  // namespace

// Members are initialized in the order the class declares them, whatever the order here. defaults_
// has to stay declared before the three tables, because their loads read through it.
MeshIntroductionLedger::MeshIntroductionLedger(std::shared_ptr<platform::DefaultsStore> defaults)
    : defaults_(withoutRetiredKey(std::move(defaults))),
      introducedBy_(loadDefaultsStringTable(*defaults_, key)),
      linked_(loadMachineSet(*defaults_, linkedKey)),
      adoptions_(loadAdoptions(*defaults_)) {}

DefaultsStringTable MeshIntroductionLedger::introducedBy() const {
    std::lock_guard guard(lock_);
    return introducedBy_;
}

bool MeshIntroductionLedger::hasLinked(const std::string& machineID) const {
    std::lock_guard guard(lock_);
    return linked_.contains(machineID);
}

// Stands apart from the limits of admit: it neither adds an adoption time nor clears a linked
// mark, it only sets who introduced the Mac.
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

// Counting, deciding and recording share one hold of lock_, so two sessions admitting at the same
// time cannot both take the last free place.
MeshIntroductionLedger::Admission MeshIntroductionLedger::admit(const std::string& introduced,
                                                                const std::string& introducer,
                                                                const std::set<std::string>& pinned,
                                                                uint64_t nowWallMs) {
    // A pin whose introducer cannot be recorded could not be taken back when the introducer is unpaired.
    if (!isValidUTF8(introduced) || !isValidUTF8(introducer))
        return Admission::unrecordable;
    bool relinked = false;
    bool expired = false;
    Admission refusal = Admission::admitted;
    {
        std::lock_guard guard(lock_);
        // The subscript makes an empty entry for an introducer not seen before; the erase at the
        // end of this block removes it again when nothing was adopted.
        auto& adopted = adoptions_[introducer];
        // The only place where the age of an adoption is tested, and only for this introducer.
        // Loaded times are kept as they are until their introducer comes through here.
        expired = std::erase_if(adopted, [&](const auto& entry) {
                      return !withinAdoptionWindow(entry.second, nowWallMs);
                  }) != 0;
        size_t unlinked = 0;
        size_t unlinkedOfIntroducer = 0;
        for (const auto& [machine, by] : introducedBy_) {
            // The Mac being judged is left out, so introducing it again is not refused because of
            // the place it already holds. Macs no longer pinned or already linked take no place
            // either.
            if (machine == introduced || !pinned.contains(machine) || linked_.contains(machine))
                continue;
            ++unlinked;
            unlinkedOfIntroducer += by == introducer ? 1 : 0;
        }
        // A Mac already adopted within the window uses no further share of the day: with 8
        // adoptions held, a ninth Mac is refused but any of those 8 goes on to the next checks. An
        // introducer with 7 other unlinked Macs may still add one; with 8 it may not.
        if (!adopted.contains(introduced) && adopted.size() >= adoptionsPerIntroducerPerDay)
            refusal = Admission::introducerDailyLimit;
        else if (unlinkedOfIntroducer >= maxUnlinkedPerIntroducer)
            refusal = Admission::introducerUnlinkedLimit;
        else if (unlinked >= maxUnlinkedIntroductions)
            refusal = Admission::unlinkedLimit;
        if (refusal == Admission::admitted) {
            // try_emplace leaves an earlier time in place, so repeating an introduction does not
            // extend how long it counts.
            adopted.try_emplace(introduced, nowWallMs);
            introducedBy_.insert_or_assign(introduced, introducer);
            // Introduced afresh: whatever it did under an earlier pin says nothing of this one.
            relinked = linked_.erase(introduced) != 0;
        }
        if (adopted.empty())
            adoptions_.erase(introducer);
    }
    if (refusal != Admission::admitted) {
        // Even a refusal may have dropped expired adoptions, and those have to leave the store
        // too.
        if (expired)
            persist(false, false, true);
        return refusal;
    }
    persist(true, relinked, true);
    return Admission::admitted;
}

// The adoption and the introduction are undone separately, because another introducer may have
// been recorded for the Mac since admit returned.
void MeshIntroductionLedger::withdraw(const std::string& introduced, const std::string& introducer) {
    bool adoption = false;
    {
        std::lock_guard guard(lock_);
        if (auto adopted = adoptions_.find(introducer); adopted != adoptions_.end()) {
            adoption = adopted->second.erase(introduced) != 0;
            if (adopted->second.empty())
                adoptions_.erase(adopted);
        }
        const auto found = introducedBy_.find(introduced);
        // An introduction now credited to someone else stays; only this introducer's adoption is
        // given back.
        if (found == introducedBy_.end() || found->second != introducer) {
            if (!adoption)
                return;
        } else {
            introducedBy_.erase(found);
        }
    }
    persist(true, false, adoption);
}

void MeshIntroductionLedger::noteSessionCompleted(const std::string& machineID) {
    {
        std::lock_guard guard(lock_);
        // A Mac already marked returns here, so later sessions cause no further writes.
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

// Introductions and linked marks go by the introduced Mac, adoptions by the introducer. Dropping
// an introduced Mac therefore does not give a kept introducer its place in the day back.
void MeshIntroductionLedger::prune(const std::set<std::string>& keeping) {
    bool introductions = false;
    bool linked = false;
    bool adoptions = false;
    {
        std::lock_guard guard(lock_);
        introductions = pruneStringTable(introducedBy_, keeping);
        linked = std::erase_if(linked_, [&](const std::string& machine) { return !keeping.contains(machine); }) != 0;
        adoptions =
            std::erase_if(adoptions_, [&](const auto& entry) { return !keeping.contains(entry.first); }) != 0;
        if (!introductions && !linked && !adoptions)
            return;
    }
    persist(introductions, linked, adoptions);
}

// Takes lock_ itself, and the mutex is not recursive, so callers must have left their locked block
// first. One thread writes at a time, which keeps an older copy of a table from overwriting a
// newer one.
void MeshIntroductionLedger::persist(bool introductions, bool linked, bool adoptions) {
    {
        std::lock_guard guard(lock_);
        dirtyIntroductions_ = dirtyIntroductions_ || introductions;
        dirtyLinked_ = dirtyLinked_ || linked;
        dirtyAdoptions_ = dirtyAdoptions_ || adoptions;
        // The flags set above are enough: the writing thread sees them on its next pass. This call
        // may then return before its change is in the store.
        if (writing_)
            return;
        writing_ = true;
    }
    for (;;) {
        std::optional<DefaultsStringTable> introducedBy;
        std::optional<std::set<std::string>> linkedMachines;
        std::optional<Adoptions> adopted;
        {
            std::lock_guard guard(lock_);
            // Testing the flags and clearing writing_ under one lock leaves no gap: a change is
            // either seen here or finds writing_ false and starts its own writer.
            if (!dirtyIntroductions_ && !dirtyLinked_ && !dirtyAdoptions_) {
                writing_ = false;
                return;
            }
            // The flag is cleared as the copy is taken, before the write. A change made during the
            // write sets it again and brings another pass.
            if (std::exchange(dirtyIntroductions_, false))
                introducedBy = introducedBy_;
            if (std::exchange(dirtyLinked_, false))
                linkedMachines = linked_;
            if (std::exchange(dirtyAdoptions_, false))
                adopted = adoptions_;
        }
        if (introducedBy)
            storeDefaultsStringTable(*defaults_, key, *introducedBy);
        if (linkedMachines)
            storeMachineSet(*defaults_, linkedKey, *linkedMachines);
        if (adopted)
            storeAdoptions(*defaults_, *adopted);
    }
}

}  // namespace ferrovel
