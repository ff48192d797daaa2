/*
 * Decides which drag gesture messages and payload records one link between two Macs may carry, by
 * keeping a small table of live gestures. The verdict functions only read that table; installs,
 * commits, rollbacks and terminations change it and can all be run through apply.
 * DragGestureAdmissionRouting::updates turns a message into such changes, some aimed at links
 * other than the one it crossed. An inbound terminal or abort must be judged before its own
 * updates are applied, because they remove the entry or pending hop its verdict looks for. An
 * ended gesture moves to two bounded stores, so hop records naming it are refused while late
 * payload records can still pass.
 */
#include "FerrovelNet/DragLink/DragGestureLinkAdmission.h"

#include <algorithm>

#include "FerrovelCore/Wire/CapabilityFlags.h"

namespace ferrovel {

using Refusal = DragGestureAdmissionRefusal;

std::string caseName(DragGestureAdmissionRefusal refusal) {
    switch (refusal) {
        case Refusal::wrongLink:
            return "wrongLink";
        case Refusal::poisonedGesture:
            return "poisonedGesture";
        case Refusal::unknownGesture:
            return "unknownGesture";
        case Refusal::senderIsNotController:
            return "senderIsNotController";
        case Refusal::recordNamesAnotherController:
            return "recordNamesAnotherController";
        case Refusal::recordChangesTheSource:
            return "recordChangesTheSource";
        case Refusal::senderIsNotAParticipant:
            return "senderIsNotAParticipant";
        case Refusal::localMachineIsNotTheController:
            return "localMachineIsNotTheController";
        case Refusal::noPendingHop:
            return "noPendingHop";
        case Refusal::gestureTableFull:
            return "gestureTableFull";
        case Refusal::notAGestureRecord:
            return "notAGestureRecord";
        case Refusal::generationNotHostedByPeer:
            return "generationNotHostedByPeer";
    }
    // Reached only by a value that matches no enumerator. The switch has no default, so compilers
    // that check enum switches can point out a missing case.
    return "unknown";
}

// The lambda spells out its return type because std::visit needs one result type for all
// alternatives, and the rollback holds an optional peer where the others hold a plain one.
std::optional<MachineID> DragGestureLinkUpdate::peer() const {
    return std::visit([](const auto& u) -> std::optional<MachineID> { return u.peer; }, value);
}

// An absent peer matches whatever machine is asked about; that is how a single rollback reaches
// every link.
bool DragGestureLinkUpdate::targets(const MachineID& machine) const {
    const std::optional<MachineID> target = peer();
    return !target || *target == machine;
}

DragGestureLinkAdmission::DragGestureLinkAdmission(MachineID localMachine, MachineID peer)
    : localMachine(std::move(localMachine)), peer(std::move(peer)) {}

bool DragGestureLinkAdmission::peerSpeaksGesture(uint64_t capabilities) {
    return (capabilities & CapabilityFlags::dragGesture) != 0;
}

// A linear search is enough, since terminate trims the list to poisonDepth IDs.
bool DragGestureLinkAdmission::isPoisoned(const DragSessionID& gestureID) const {
    return std::find(terminated.begin(), terminated.end(), gestureID) != terminated.end();
}

// The pointer leads into the map, so it is good only until that entry is erased. Draining entries
// are not searched: a terminated gesture counts as unknown here.
const DragGestureLinkAdmission::Entry* DragGestureLinkAdmission::entry(const DragSessionID& gestureID) const {
    const auto it = gestures.find(gestureID);
    return it == gestures.end() ? nullptr : &it->second;
}

// Matches controller and hop together, so a hop ID pending under one controller does not answer
// for another. An empty pendingHopID equals no hop ID, which keeps settled entries out.
const DragGestureLinkAdmission::Entry* DragGestureLinkAdmission::pendingEntry(const MachineID& controller,
                                                                              const DragHopID& hopID) const {
    for (const auto& [id, e] : gestures) {
        if (e.record.controller == controller && e.pendingHopID == hopID)
            return &e;
    }
    return nullptr;
}

bool DragGestureLinkAdmission::anyEntryControlledBy(const MachineID& controller) const {
    return std::any_of(gestures.begin(), gestures.end(),
                       [&](const auto& item) { return item.second.record.controller == controller; });
}

// Works on a copy, next, and writes it to the table only after the last check, which is what keeps
// a refused install from leaving a half-changed entry.
std::optional<Refusal> DragGestureLinkAdmission::installVerdict(const DragGestureRecord& record,
                                                                const MachineID& pendingHost,
                                                                uint64_t pendingGeneration,
                                                                std::optional<DragHopID> hopID) {
    // Checked before the lookup, because a terminated gesture is gone from the table and would
    // otherwise be installed again as a new one.
    if (isPoisoned(record.gestureID))
        return Refusal::poisonedGesture;
    const bool localIsSource = record.originalSource == localMachine;
    Entry next;
    // Controller and source are fixed for as long as the entry lives; only the other parts of the
    // record may move on from hop to hop.
    if (const Entry* existing = entry(record.gestureID)) {
        if (existing->record.controller != record.controller)
            return Refusal::senderIsNotController;
        if (existing->record.originalSource != record.originalSource)
            return Refusal::recordChangesTheSource;
        // Copying the old entry carries its peerHostedGenerations over, so payload for generations
        // the peer hosted earlier still passes.
        next = *existing;
        next.record = record;
        next.pendingHost = pendingHost;
        next.pendingGeneration = pendingGeneration;
        next.pendingHopID = hopID;
        // An entry made by an earlier hop stays removable by rolling back this one; a committed entry
        // stays committed.
        if (existing->installedByHopID)
            next.installedByHopID = hopID;
    } else {
        // The bound applies to new gestures alone. With four in the table a fifth is refused, but
        // a further hop of one of the four still goes through. Draining entries do not count.
        if (gestures.size() >= maximumGestures)
            return Refusal::gestureTableFull;
        next.record = record;
        next.pendingHost = pendingHost;
        next.pendingGeneration = pendingGeneration;
        next.pendingHopID = hopID;
        next.installedByHopID = hopID;
    }
    // The set matters only where this Mac is the source, as recordVerdict uses a range when the
    // peer is. If the peer hosts generation 3 and is also the pending host of generation 4, both 3
    // and 4 are entered, so its payload records pass before the hop commits.
    if (localIsSource) {
        if (pendingHost == peer)
            next.peerHostedGenerations.insert(pendingGeneration);
        if (record.host == peer)
            next.peerHostedGenerations.insert(record.generation);
    }
    gestures[record.gestureID] = std::move(next);
    return std::nullopt;
}

bool DragGestureLinkAdmission::install(const DragGestureRecord& record, const MachineID& pendingHost,
                                       uint64_t pendingGeneration, std::optional<DragHopID> hopID) {
    return !installVerdict(record, pendingHost, pendingGeneration, hopID).has_value();
}

// Does not create an entry: a commit for a gesture this link has not installed is ignored.
bool DragGestureLinkAdmission::commit(const DragGestureRecord& record) {
    const auto it = gestures.find(record.gestureID);
    if (it == gestures.end() || it->second.record.controller != record.controller)
        return false;
    Entry& e = it->second;
    e.record = record;
    e.pendingHost.reset();
    e.pendingGeneration.reset();
    e.pendingHopID.reset();
    // With this cleared the entry outlives later rollbacks. If hop A made the entry and committed,
    // rolling back a later hop B clears B's pending values and keeps the gesture.
    e.installedByHopID.reset();
    // Covers a commit whose generation was not entered when the hop was installed; inserting one
    // that is already there has no effect.
    if (record.originalSource == localMachine && record.host == peer)
        e.peerHostedGenerations.insert(record.generation);
    return true;
}

void DragGestureLinkAdmission::rollbackPending(const DragSessionID& gestureID) {
    const auto it = gestures.find(gestureID);
    if (it == gestures.end())
        return;
    Entry& e = it->second;
    // Equal IDs mean the entry exists only because of hops that have not committed, so there is no
    // earlier state to return to and the whole entry goes.
    if (e.installedByHopID && e.pendingHopID && *e.installedByHopID == *e.pendingHopID) {
        gestures.erase(it);
        return;
    }
    // Withdraws the generation the install granted early, unless the current record already has
    // the peer hosting that same generation. With the record at generation 3 and 4 pending on the
    // peer, 4 is taken out and 3 stays.
    if (e.pendingGeneration && e.pendingHost && *e.pendingHost == peer &&
        !(e.record.host == peer && e.record.generation == *e.pendingGeneration)) {
        e.peerHostedGenerations.erase(*e.pendingGeneration);
    }
    e.pendingHost.reset();
    e.pendingGeneration.reset();
    e.pendingHopID.reset();
}

void DragGestureLinkAdmission::rollbackPending(const DragHopID& hopID) {
    for (const auto& [id, e] : gestures) {
        if (e.pendingHopID == hopID) {
            // The other overload may erase the map node that holds id, so the key is copied first.
            // The return straight after matters too: the loop's iterator may no longer be valid.
            const DragSessionID gestureID = id;
            rollbackPending(gestureID);
            return;
        }
    }
}

// Also discards the draining entry, so payload records for the gesture are refused as unknown from
// then on. The poison list is left as it is.
void DragGestureLinkAdmission::drop(const DragSessionID& gestureID) {
    gestures.erase(gestureID);
    draining.erase(gestureID);
}

// A gesture that is not in the table is poisoned all the same, which blocks a hop record for it
// that arrives later.
void DragGestureLinkAdmission::terminate(const DragSessionID& gestureID) {
    if (const auto it = gestures.find(gestureID); it != gestures.end()) {
        draining[gestureID] = it->second;
        gestures.erase(it);
    }
    // Removing the ID before appending it keeps the list free of duplicates and makes a repeated
    // termination count as the newest.
    terminated.erase(std::remove(terminated.begin(), terminated.end(), gestureID), terminated.end());
    terminated.push_back(gestureID);
    // Drops from the front, the oldest end. After nine different gestures have ended, the first is
    // no longer poisoned and the other eight are.
    if (terminated.size() > poisonDepth)
        terminated.erase(terminated.begin(), terminated.end() - static_cast<std::ptrdiff_t>(poisonDepth));
    // Must follow the trim: an entry whose ID just left the poison list is released here, which
    // bounds draining by the same depth.
    std::erase_if(draining, [&](const auto& item) { return !isPoisoned(item.first); });
}

std::optional<Refusal> DragGestureLinkAdmission::apply(const DragGestureLinkUpdate& update) {
    using U = DragGestureLinkUpdate;
    // kind() casts the variant index, so the enumerators must stay in the order of the variant's
    // alternatives, or std::get would throw on the wrong type.
    switch (update.kind()) {
        case U::Kind::install: {
            const auto& u = std::get<U::Install>(update.value);
            return installVerdict(u.record, u.pendingHost, u.pendingGeneration, u.hopID);
        }
        // The result of commit is dropped, so a commit that finds no matching entry is not
        // reported as a refusal.
        case U::Kind::commit:
            commit(std::get<U::Commit>(update.value).record);
            return std::nullopt;
        case U::Kind::terminate:
            terminate(std::get<U::Terminate>(update.value).gestureID);
            return std::nullopt;
        case U::Kind::rollbackPending:
            rollbackPending(std::get<U::RollbackPending>(update.value).hopID);
            return std::nullopt;
    }
    return std::nullopt;
}

// Each message kind is mapped to one of the judges below, according to which side has to be the
// controller and whether the message is checked by record, gesture or hop. Nothing is changed
// here.
std::optional<Refusal> DragGestureLinkAdmission::verdict(const DragGestureMessage& message,
                                                         const MachineID& sender) const {
    using M = DragGestureMessage;
    if (sender != peer)
        return Refusal::wrongLink;

    // Records that open or relaunch a hop: the sender must be their controller.
    const auto judgeHopRecord = [&](const DragGestureRecord& record) -> std::optional<Refusal> {
        if (isPoisoned(record.gestureID))
            return Refusal::poisonedGesture;
        if (record.controller != sender)
            return Refusal::recordNamesAnotherController;
        const Entry* e = entry(record.gestureID);
        // Tells in advance what installVerdict would say about a new gesture: refused when the
        // table is full, accepted otherwise.
        if (!e)
            return gestures.size() >= maximumGestures ? std::optional(Refusal::gestureTableFull)
                                                      : std::nullopt;
        if (e->record.controller != sender)
            return Refusal::senderIsNotController;
        if (e->record.originalSource != record.originalSource)
            return Refusal::recordChangesTheSource;
        return std::nullopt;
    };
    // Answers to a hop this Mac started.
    const auto judgeAnswer = [&](const DragHopID& hopID) -> std::optional<Refusal> {
        // Searches only gestures this Mac controls, so an answer to a hop under another controller
        // finds nothing.
        const Entry* e = pendingEntry(localMachine, hopID);
        if (!e)
            return Refusal::noPendingHop;
        // The pending host is accepted as well, since it may not be listed among the record's
        // participants while the hop is still open.
        if (e->record.isParticipant(sender) || e->pendingHost == sender)
            return std::nullopt;
        return Refusal::senderIsNotAParticipant;
    };
    // The sender has to control the gesture in which the hop is pending, so a Mac cannot capture
    // or abort a hop belonging to another controller.
    const auto judgeControllerOrder = [&](const DragHopID& hopID) -> std::optional<Refusal> {
        return pendingEntry(sender, hopID) ? std::nullopt : std::optional(Refusal::noPendingHop);
    };
    const auto judgeSettledRecord = [&](const DragGestureRecord& record) -> std::optional<Refusal> {
        const Entry* e = entry(record.gestureID);
        if (!e)
            return Refusal::unknownGesture;
        // Both the stored and the arriving record must name the sender; otherwise a message could
        // hand the gesture to a different controller.
        if (e->record.controller != sender || record.controller != sender)
            return Refusal::senderIsNotController;
        return std::nullopt;
    };
    const auto judgeReportToController = [&](const DragSessionID& gestureID) -> std::optional<Refusal> {
        const Entry* e = entry(gestureID);
        if (!e)
            return Refusal::unknownGesture;
        if (e->record.controller != localMachine)
            return Refusal::localMachineIsNotTheController;
        if (e->record.isParticipant(sender) || e->pendingHost == sender)
            return std::nullopt;
        return Refusal::senderIsNotAParticipant;
    };
    const auto judgeFromController = [&](const DragSessionID& gestureID) -> std::optional<Refusal> {
        const Entry* e = entry(gestureID);
        if (!e)
            return Refusal::unknownGesture;
        if (e->record.controller != sender)
            return Refusal::senderIsNotController;
        return std::nullopt;
    };

    return std::visit(
        [&](const auto& m) -> std::optional<Refusal> {
            using T = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<T, M::DragActivity>) {
                return std::nullopt;
            } else if constexpr (std::is_same_v<T, M::PrepareHop> || std::is_same_v<T, M::LaunchHop>) {
                return judgeHopRecord(m.record);
            } else if constexpr (std::is_same_v<T, M::HopPrepared> || std::is_same_v<T, M::HopReady> ||
                                 std::is_same_v<T, M::HopRefused> || std::is_same_v<T, M::HopCaptured>) {
                return judgeAnswer(m.hopID);
            } else if constexpr (std::is_same_v<T, M::CaptureHop> || std::is_same_v<T, M::AbortHop>) {
                return judgeControllerOrder(m.hopID);
            } else if constexpr (std::is_same_v<T, M::CommitHop> || std::is_same_v<T, M::Terminal>) {
                return judgeSettledRecord(m.record);
            } else if constexpr (std::is_same_v<T, M::HostEnded> || std::is_same_v<T, M::CancelRequest>) {
                return judgeReportToController(m.gestureID);
            } else {
                // The assertion stops the build when a message kind is added without a branch,
                // instead of letting it be judged as a keepalive.
                static_assert(std::is_same_v<T, M::Keepalive> || std::is_same_v<T, M::HopNotice>);
                return judgeFromController(m.gestureID);
            }
        },
        message.value);
}

// The mirror of verdict, with this Mac as sender: orders need it to be the controller, while
// reports and answers need the peer to be.
std::optional<Refusal> DragGestureLinkAdmission::outboundVerdict(const DragGestureMessage& message) const {
    using M = DragGestureMessage;
    const auto localControls = [&](const DragGestureRecord& record) -> std::optional<Refusal> {
        return record.controller == localMachine ? std::nullopt
                                                 : std::optional(Refusal::localMachineIsNotTheController);
    };
    return std::visit(
        [&](const auto& m) -> std::optional<Refusal> {
            using T = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<T, M::DragActivity>) {
                return std::nullopt;
            } else if constexpr (std::is_same_v<T, M::PrepareHop> || std::is_same_v<T, M::LaunchHop> ||
                                 std::is_same_v<T, M::CommitHop>) {
                if (isPoisoned(m.record.gestureID))
                    return Refusal::poisonedGesture;
                // No table lookup is made, so the first hop of a new gesture can go out before its
                // entry exists.
                return localControls(m.record);
            } else if constexpr (std::is_same_v<T, M::Terminal>) {
                // Skips the poison check, so a terminal can still be sent after the gesture has
                // been terminated in this table.
                return localControls(m.record);
            } else if constexpr (std::is_same_v<T, M::CaptureHop> || std::is_same_v<T, M::AbortHop>) {
                return anyEntryControlledBy(localMachine)
                           ? std::nullopt
                           : std::optional(Refusal::localMachineIsNotTheController);
            } else if constexpr (std::is_same_v<T, M::HostEnded> || std::is_same_v<T, M::CancelRequest>) {
                const Entry* e = entry(m.gestureID);
                if (!e)
                    return Refusal::unknownGesture;
                return e->record.controller == peer ? std::nullopt
                                                    : std::optional(Refusal::senderIsNotController);
            } else if constexpr (std::is_same_v<T, M::Keepalive> || std::is_same_v<T, M::HopNotice>) {
                const Entry* e = entry(m.gestureID);
                if (!e)
                    return Refusal::unknownGesture;
                return localControls(e->record);
            } else {
                static_assert(std::is_same_v<T, M::HopPrepared> || std::is_same_v<T, M::HopReady> ||
                              std::is_same_v<T, M::HopRefused> || std::is_same_v<T, M::HopCaptured>);
                return anyEntryControlledBy(peer) ? std::nullopt
                                                  : std::optional(Refusal::senderIsNotController);
            }
        },
        message.value);
}

std::optional<Refusal> DragGestureLinkAdmission::recordVerdict(const DragSessionID& sessionID,
                                                               uint64_t generation,
                                                               const MachineID& sender) const {
    if (sender != peer)
        return Refusal::wrongLink;
    const Entry* e = entry(sessionID);
    // Falls back to the entry saved by terminate, so payload already on its way when the gesture
    // ended is judged by the last known record.
    if (!e) {
        const auto it = draining.find(sessionID);
        if (it == draining.end())
            return Refusal::unknownGesture;
        e = &it->second;
    }
    // When the peer is the source, it may send for any generation up to the one a pending hop
    // would create. At record generation 3, generations 1 to 4 pass, and 0 and 5 are refused.
    // Otherwise the generation must have been entered in the set, which stays empty if neither end
    // of the link is the source.
    if (e->record.originalSource == peer) {
        // 1 <= generation <= record.generation + 1, without overflowing at the largest generation.
        if (generation >= 1 && generation - 1 <= e->record.generation)
            return std::nullopt;
    } else if (e->peerHostedGenerations.count(generation) > 0) {
        return std::nullopt;
    }
    return Refusal::generationNotHostedByPeer;
}

std::optional<Refusal> DragGestureLinkAdmission::recordVerdict(const DragHandoffRecord& record,
                                                               const MachineID& sender) const {
    const auto gesture = gestureOf(record);
    if (!gesture)
        return Refusal::notAGestureRecord;
    return recordVerdict(gesture->sessionID, gesture->generation, sender);
}

namespace DragGestureAdmissionRouting {

// Runs without access to any table, so it returns changes for links that may not hold the gesture.
// The caller has to hand each one to the links it targets.
std::vector<DragGestureLinkUpdate> updates(const DragGestureMessage& message, const MachineID& local,
                                           const Direction& direction) {
    using M = DragGestureMessage;
    using U = DragGestureLinkUpdate;
    const MachineID& p = direction.peer;
    const bool inbound = direction.kind == Direction::Kind::inbound;
    std::vector<DragGestureLinkUpdate> out;
    const auto rollbackEverywhere = [&](const DragHopID& hop) {
        // Built in place: g++ 12 misreads a nested empty optional<MachineID> moved into the variant as
        // uninitialized.
        out.push_back(U{U::Terminate{}});
        // The peer is left empty on purpose, so that targets() accepts this update on every link.
        out.back().value.emplace<U::RollbackPending>().hopID = hop;
    };
    const auto addInstall = [&](const MachineID& link, const DragGestureRecord& record, const MachineID& host,
                                const DragHopID& hop) {
        // The pending generation is one past the record's, as a hop creates the next generation.
        // Duplicates are skipped: when the source itself sends a prepare to the destination, both
        // installs below are the same update and one is kept.
        U update{U::Install{link, record, host, record.generation + 1, hop}};
        if (std::find(out.begin(), out.end(), update) == out.end())
            out.push_back(std::move(update));
    };

    std::visit(
        [&](const auto& m) {
            using T = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<T, M::PrepareHop>) {
                if (p != local)
                    addInstall(p, m.record, m.destination, m.hopID);
                // The source's link to the destination needs the entry too, or the new host's
                // payload records would be unknown there. With controller C, source S and
                // destination D, S installs on its links to C and D, and the one to D grants D the
                // next generation.
                if (m.record.originalSource == local && m.destination != local)
                    addInstall(m.destination, m.record, m.destination, m.hopID);
            } else if constexpr (std::is_same_v<T, M::LaunchHop>) {
                // The receiver of a launch is the next host. Outbound that is the peer; inbound it
                // is this Mac, which also prepares its link to the source, where the payload
                // records will travel.
                if (!inbound) {
                    if (p != local)
                        addInstall(p, m.record, p, m.hopID);
                } else {
                    if (p != local)
                        addInstall(p, m.record, local, m.hopID);
                    if (m.record.originalSource != local)
                        addInstall(m.record.originalSource, m.record, local, m.hopID);
                }
            } else if constexpr (std::is_same_v<T, M::HopRefused>) {
                // Only the Mac that sends the refusal rolls back here; a refusal that arrives
                // produces no update.
                if (!inbound)
                    rollbackEverywhere(m.hopID);
            } else if constexpr (std::is_same_v<T, M::AbortHop>) {
                rollbackEverywhere(m.hopID);
            } else if constexpr (std::is_same_v<T, M::CommitHop>) {
                // Goes by the record's participants and not by the link the message crossed, so
                // one commit settles the entries on several links at once.
                for (const auto& participant : m.record.participants) {
                    if (participant != local)
                        out.push_back(U{U::Commit{participant, m.record}});
                }
            } else if constexpr (std::is_same_v<T, M::Terminal>) {
                // Poisons the gesture on the link to each other participant; a link to a Mac
                // outside the list gets no update.
                for (const auto& participant : m.record.participants) {
                    if (participant != local)
                        out.push_back(U{U::Terminate{participant, m.record.gestureID}});
                }
            }
        },
        message.value);
    return out;
}

}  // namespace DragGestureAdmissionRouting

std::optional<DragHandoffRecordGesture> gestureOf(const DragHandoffRecord& record) {
    return std::visit(
        [](const auto& r) -> std::optional<DragHandoffRecordGesture> {
            // Gesture payload is recognised at compile time by its requestID member. A record kind
            // that gains one becomes payload here without further change, and must then have
            // sessionID and generation too.
            if constexpr (requires { r.requestID; })
                return DragHandoffRecordGesture{r.sessionID, r.generation};
            else
                return std::nullopt;
        },
        record.value);
}

std::optional<DragProviderRequestID> requestIDOf(const DragHandoffRecord& record) {
    return std::visit(
        [](const auto& r) -> std::optional<DragProviderRequestID> {
            if constexpr (requires { r.requestID; })
                return r.requestID;
            else
                return std::nullopt;
        },
        record.value);
}

}  // namespace ferrovel
