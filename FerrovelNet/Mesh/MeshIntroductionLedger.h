#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "FerrovelNet/Support/DefaultsStringTable.h"
#include "platform/Foundation/Defaults.h"

namespace ferrovel {

// Which paired Mac introduced each Mac accepted through a mesh introduction, which of those Macs have
// since completed a session here, and how many introductions a paired Mac may still make. The Macs list
// names the introducer from it; the session manager asks it before adopting an introduced pin; unpairing
// a Mac removes the pins it introduced that never linked. Its tables (the introductions, the linked Macs
// and each introducer's adoption times, so a restart gives no introducer a fresh day) live in memory and
// every change rewrites them at once. Safe from any thread; nothing is stored under its lock.
class MeshIntroductionLedger {
public:
    static constexpr const char* key = "app.ferrovel.mesh.introducedBy";
    // The introduced Macs that have completed a session here, as an array of machine IDs.
    static constexpr const char* linkedKey = "app.ferrovel.mesh.introducedLinked";
    // Each introducer's adoptions within the day: introducer to {introduced Mac: wall-clock ms}.
    static constexpr const char* adoptionsKey = "app.ferrovel.mesh.introductionAdoptions";
    // Written by earlier versions, read by none: removed at every start.
    static constexpr const char* retiredRevocationsKey = "app.ferrovel.mesh.introductionsRevoked";
    // One paired Mac introduces at most this many Macs in any day.
    static constexpr size_t adoptionsPerIntroducerPerDay = 8;
    static constexpr uint64_t adoptionWindowNanos = 86'400'000'000'000ull;
    static constexpr uint64_t adoptionWindowMs = adoptionWindowNanos / 1'000'000;
    // Introduced pins that have not yet completed a session here, whoever introduced them.
    static constexpr size_t maxUnlinkedIntroductions = 32;
    // One introducer's share of them, so that one paired Mac cannot fill the room of every other.
    static constexpr size_t maxUnlinkedPerIntroducer = 8;

    // What may be done with one introduction.
    enum class Admission : uint8_t {
        admitted,
        introducerDailyLimit,
        introducerUnlinkedLimit,
        unlinkedLimit,
        unrecordable
    };

    // Removes the retired key, then loads the tables; a stored value of another shape loads as empty.
    explicit MeshIntroductionLedger(std::shared_ptr<platform::DefaultsStore> defaults);

    // Introduced Mac to the Mac that introduced it (a copy).
    DefaultsStringTable introducedBy() const;
    // Whether an introduced Mac has completed a session here.
    bool hasLinked(const std::string& machineID) const;
    // Notes (or replaces) the introducer of a Mac; nothing is written when it is already the one held,
    // or for text that is not UTF-8.
    void recordIntroduction(const std::string& introduced, const std::string& introducer);
    // Judges an introduction about to be adopted at nowWallMs (wall clock, ms since 1970: the day
    // outlasts a restart). `pinned` is every Mac pinned here: only the introduced ones among them that
    // never linked count against the caps, the introducer's own and the total. An admitted introduction
    // is recorded (and counted against the introducer's day) before it returns.
    Admission admit(const std::string& introduced, const std::string& introducer,
                    const std::set<std::string>& pinned, uint64_t nowWallMs);
    // An admitted introduction whose pin could not be stored: forgotten again, its count returned.
    void withdraw(const std::string& introduced, const std::string& introducer);
    // The Mac completed a session here; recorded only for Macs that were introduced.
    void noteSessionCompleted(const std::string& machineID);
    // The Macs this one introduced that have never completed a session here.
    std::vector<std::string> unlinkedIntroductionsOf(const std::string& introducer) const;
    // Forgets the introductions of Macs not kept (whoever introduced them), and the adoptions of
    // introducers not kept; writes only when that removed any.
    void prune(const std::set<std::string>& keeping);

private:
    using Adoptions = std::map<std::string, std::map<std::string, uint64_t>>;
    // Marks the tables that changed and writes them, unless another thread is writing: that one writes
    // them too before it returns.
    void persist(bool introductions, bool linked, bool adoptions = false);

    const std::shared_ptr<platform::DefaultsStore> defaults_;
    mutable std::mutex lock_;
    DefaultsStringTable introducedBy_;
    std::set<std::string> linked_;
    // Each introducer's adoptions in the current window, by introduced Mac, at wall-clock ms: rosters
    // racing on two sessions that name one Mac count it once.
    Adoptions adoptions_;
    bool dirtyIntroductions_ = false;
    bool dirtyLinked_ = false;
    bool dirtyAdoptions_ = false;
    bool writing_ = false;
};

}  // namespace ferrovel
