/*
 * Passes mesh settings, rosters and activity frames between the owner's callbacks, the pin store
 * and the registered sessions. An incoming roster is judged entry by entry against the pins; an
 * adopted entry goes through the introduction ledger and then the pin store, and the outcome is
 * told to the owner after the whole roster has been worked through. An adoption sends this Mac's
 * own roster on, which is how an introduction travels further. Outgoing traffic walks the current
 * sessions and leaves it to each session's send to check what its peer takes. All state lives in
 * the core, which the other parts of the manager share.
 */
#include "FerrovelNet/Manager/ManagerMesh.h"

#include <algorithm>
#include <map>

#include "FerrovelCore/Support/DebugTrace.h"
#include "FerrovelCore/Wire/CapabilityFlags.h"
#include "FerrovelNet/Channels/ControlChannel.h"
#include "FerrovelNet/Manager/ManagerCore.h"
#include "FerrovelNet/Mesh/MeshIntroductionLedger.h"
#include "FerrovelNet/Mesh/MeshIntroductionPolicy.h"
#include "FerrovelNet/Mesh/UnpairTombstoneBook.h"
#include "FerrovelNet/Session/PeerSession.h"

namespace ferrovel {

namespace {

// Only an established session whose peer takes part in sleep sync hears activity frames.
void sendActivityIfCapable(PeerSession& session, const MeshActivityFrame& frame) {
    session.sendControlIfPeerAdvertises(CapabilityFlags::meshSleepSync,
                                        [&] { return ControlMessage(control::MeshActivity{frame}); });
}

}  // namespace

std::optional<MeshSettingsDocument> ManagerMesh::meshSettingsSnapshot() {
    // The provider is fetched once into a local, so the test and the call use the same one even if
    // the owner replaces it in between.
    auto provider = core().callbacks.meshSettingsSnapshotProvider.get();
    return provider ? provider() : std::nullopt;
}

MeshSettingsSyncEngine::Effect ManagerMesh::meshSettingsReceived(const MeshSettingsDocument& document,
                                                                 const std::string& peerMachineID) {
    auto callback = core().callbacks.onMeshSettingsReceived.get();
    return callback ? callback(document, peerMachineID) : MeshSettingsSyncEngine::Effect::none();
}

void ManagerMesh::sendMeshSettingsDocument(const MeshSettingsSyncEngine::Effect& effect) {
    // Broadcasts are the one kind of effect carried out here; with any other kind asBroadcast
    // gives null and nothing is sent.
    const auto* broadcast = effect.asBroadcast();
    if (broadcast)
        broadcastMeshSettings(broadcast->document, broadcast->excluding);
}

// This Mac's own ID is left out even if the store holds it. Without a pin store the set is empty,
// just as with no pins.
std::set<std::string> ManagerMesh::pinnedMachineIDs() {
    std::set<std::string> ids;
    if (auto pins = core().args.pinStore)
        for (const auto& peer : pins->load())
            if (peer.machineID != core().args.selfMachineID)
                ids.insert(peer.machineID);
    return ids;
}

std::vector<WireMeshPeer> ManagerMesh::currentMeshRoster(const std::set<std::string>& members) {
    std::vector<PinnedPeer> pins;
    if (auto store = core().args.pinStore)
        pins = store->load();
    // Sorting makes the roster independent of the order in which the store returns its pins, so
    // the same pins and members give the same list.
    std::sort(pins.begin(), pins.end(),
              [](const PinnedPeer& x, const PinnedPeer& y) { return x.machineID < y.machineID; });
    std::vector<WireMeshPeer> roster;
    // An entry needs both a pin and membership: with pins for A and B and members B and C, the
    // roster holds B alone, since there is no fingerprint to send for C.
    for (const auto& pin : pins)
        if (members.contains(pin.machineID))
            roster.push_back({pin.machineID, pin.fingerprint.bytes});
    return roster;
}

void ManagerMesh::broadcastMeshRoster() {
    for (const auto& session : core().sessions.sessions())
        session->sendMeshRosterIfCapable();
}

std::set<std::string> ManagerMesh::meshRosterOf(const std::string& peerMachineID) {
    // The caller gets its own copy, made inside the guarded call. An empty set can mean that no
    // roster has arrived or that the last one had no well-formed entry.
    return core().peerMeshRosters.with([&](std::map<std::string, std::set<std::string>>& rosters) {
        auto found = rosters.find(peerMachineID);
        return found == rosters.end() ? std::set<std::string>{} : found->second;
    });
}

void ManagerMesh::pinSetDidShrink() {
    broadcastMeshRoster();
}

void ManagerMesh::receiveMeshRoster(const std::vector<WireMeshPeer>& peers, const std::string& from) {
    using Verdict = MeshIntroductionPolicy::Verdict;
    auto& c = core();
    const auto& self = c.args.selfMachineID;
    const auto& ledger = c.args.introductionLedger;
    // Both collections start from the stored pins and grow with each adoption below, so a later
    // entry is judged against the earlier ones of the same roster. If a roster names X twice, the
    // second entry is compared with the fingerprint just adopted for X, not with an empty slot.
    std::map<std::string, Bytes> working;
    std::set<std::string> pinned;
    if (c.args.pinStore)
        for (const auto& pin : c.args.pinStore->load()) {
            working[pin.machineID] = pin.fingerprint.bytes;
            pinned.insert(pin.machineID);
        }
    std::vector<std::pair<std::string, MeshIntroductionRefusal>> refused;
    std::vector<std::string> adopted;
    std::set<std::string> named;
    size_t overDailyLimit = 0;
    size_t overOwnUnlinkedLimit = 0;
    size_t overUnlinkedLimit = 0;
    for (const auto& entry : peers) {
        const auto& id = entry.machineID;
        // An empty ID is never looked up in the tombstone book, and without a book nothing counts
        // as tombstoned.
        bool tombstoned = c.args.unpairTombstones && !id.empty() && c.args.unpairTombstones->isLive(id);
        auto verdict =
            MeshIntroductionPolicy::verdict(entry, self, c.args.selfFingerprint.bytes, working, tombstoned);
        // What is kept is whom the peer names, not whom this Mac accepts: its own ID and
        // tombstoned, conflicting and over-limit entries are recorded too, and only malformed ones
        // are left out.
        if (verdict != Verdict::malformed)
            named.insert(id);
        switch (verdict) {
            case Verdict::malformed:
                DebugTrace::log("pair", [&] {
                    return "mesh introduction: dropped a malformed roster entry via=" + from;
                });
                break;
            case Verdict::isSelf:
            case Verdict::alreadyPinned:
                break;
            case Verdict::tombstoned:
                DebugTrace::log("pair", [&] {
                    return "mesh introduction: skipped peer=" + id + " via=" + from +
                           " — unpaired here recently, farewell still owed";
                });
                break;
            case Verdict::fingerprintConflict:
                // The pin already held stays as it is; a roster can add a pin but cannot replace
                // the fingerprint of an existing one.
                meshLog_.error("mesh roster names {} under a DIFFERENT fingerprint — refusing", id);
                DebugTrace::log("pair", [&] {
                    return "mesh introduction: REFUSED peer=" + id + " via=" + from +
                           " — fingerprint conflicts with the pin we hold";
                });
                if (auto refusal = meshIntroductionRefusal(verdict))
                    refused.emplace_back(id, *refusal);
                break;
            case Verdict::adopt: {
                using Admission = MeshIntroductionLedger::Admission;
                // The introducer is recorded before the pin is stored, so no adopted pin escapes the
                // unpairing of the Mac that introduced it.
                const Admission admission =
                    ledger ? ledger->admit(id, from, pinned, c.args.queues->clock()->wallClockMs())
                           : Admission::unrecordable;
                // Reaching a limit is an answer the owner hears about, so these three cases go
                // into refused. The other failures to adopt further down are logged without a
                // callback.
                if (admission == Admission::introducerDailyLimit ||
                    admission == Admission::introducerUnlinkedLimit ||
                    admission == Admission::unlinkedLimit) {
                    // The conditional selects one of the three counters and the increment applies
                    // to that one. Three entries over the daily limit leave overDailyLimit at 3,
                    // which gives one notice after the loop but three refusal callbacks.
                    ++(admission == Admission::introducerDailyLimit      ? overDailyLimit
                       : admission == Admission::introducerUnlinkedLimit ? overOwnUnlinkedLimit
                                                                         : overUnlinkedLimit);
                    DebugTrace::log("pair", [&] {
                        return "mesh introduction: REFUSED peer=" + id + " via=" + from + " — over the limit";
                    });
                    refused.emplace_back(id, MeshIntroductionRefusal::overLimit);
                    break;
                }
                // Without a ledger every entry with the adopt verdict ends here, because its
                // admission was set to unrecordable above.
                if (admission != Admission::admitted) {
                    meshLog_.error("mesh introduction via {} cannot be recorded — not adopting", from);
                    break;
                }
                if (!c.trustStore.pins ||
                    !c.trustStore.pin(PinnedPeer{id, TLSFingerprint{entry.fingerprint}, ""})) {
                    // The ledger cannot be null here, since admitted can only have come from its
                    // admit call. The record is taken back because no pin followed it; otherwise
                    // the ledger would list an introduction that never took effect.
                    ledger->withdraw(id, from);
                    meshLog_.error("mesh introduction pin persistence failed — not adopting");
                    break;
                }
                // Updated only once the pin is stored, so a failed store leaves the following
                // entries judged as if this one had not been there.
                working[id] = entry.fingerprint;
                pinned.insert(id);
                adopted.push_back(id);
                meshLog_.notice("adopted {} — introduced by {}", id, from);
                DebugTrace::log("pair",
                                [&] { return "mesh introduction: adopted peer=" + id + " via=" + from; });
                break;
            }
        }
    }
    if (overDailyLimit > 0)
        meshLog_.notice("refused {} introductions by {}: it introduced {} Macs here within a day already",
                        overDailyLimit, from, MeshIntroductionLedger::adoptionsPerIntroducerPerDay);
    if (overOwnUnlinkedLimit > 0)
        meshLog_.notice("refused {} introductions by {}: {} Macs it introduced have not linked here yet",
                        overOwnUnlinkedLimit, from, MeshIntroductionLedger::maxUnlinkedPerIntroducer);
    if (overUnlinkedLimit > 0)
        meshLog_.notice("refused {} introductions by {}: {} introduced Macs have not linked here yet",
                        overUnlinkedLimit, from, MeshIntroductionLedger::maxUnlinkedIntroductions);
    // The new roster replaces the peer's previous one rather than adding to it, so a Mac the peer
    // no longer names drops out. It is stored before the callbacks below are notified, so a
    // handler that calls meshRosterOf does not find the previous roster.
    c.peerMeshRosters.with(
        [&](std::map<std::string, std::set<std::string>>& rosters) { rosters[from] = std::move(named); });
    for (const auto& [id, refusal] : refused)
        c.notify(c.callbacks.onMeshIntroductionRefused, id, from, refusal);
    for (const auto& id : adopted)
        c.notify(c.callbacks.onPeerIntroduced, id, from);
    // One broadcast covers all adoptions of this roster. A roster that brought nothing new sets
    // off none, which keeps Macs that already know each other from answering rosters with rosters
    // forever.
    if (!adopted.empty())
        broadcastMeshRoster();
}

void ManagerMesh::noteSessionCompleted(const std::string& peerMachineID) {
    if (const auto& ledger = core().args.introductionLedger)
        ledger->noteSessionCompleted(peerMachineID);
}

void ManagerMesh::broadcastMeshSettings(const MeshSettingsDocument& document,
                                        const std::optional<std::string>& excluding) {
    // Without an excluded ID every session is offered the document. With B excluded and sessions
    // to A, B and C, it goes to A and C, so an edit need not return to the Mac it came from.
    for (const auto& session : core().sessions.sessions())
        if (!excluding || session->peerMachineID() != *excluding)
            session->sendMeshSettingsIfCapable(document);
}

void ManagerMesh::sendMeshActivityFrame(const MeshActivityFrame& frame,
                                        const std::optional<std::string>& to) {
    if (to)
        sendMeshActivity(*to, frame);
    else
        broadcastMeshActivityFrame(frame);
}

uint64_t ManagerMesh::now() {
    return core().now();
}

std::string ManagerMesh::selfMachineID() {
    return core().args.selfMachineID;
}

void ManagerMesh::setMeshCoordinator(std::weak_ptr<MeshActivityCoordinator> coordinator) {
    // The reference is weak, so storing it here does not keep the coordinator alive; its owner
    // must do that.
    core().meshCoordinator.set(std::move(coordinator));
}

void ManagerMesh::sendMeshActivity(const std::string& peerID, const MeshActivityFrame& frame) {
    // With no session registered for the peer the frame is dropped; nothing here keeps it for a
    // later session.
    if (auto session = core().sessions.session(peerID))
        sendActivityIfCapable(*session, frame);
}

void ManagerMesh::broadcastMeshActivityFrame(const MeshActivityFrame& frame) {
    for (const auto& session : core().sessions.sessions())
        sendActivityIfCapable(*session, frame);
}

}  // namespace ferrovel
