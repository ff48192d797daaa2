#pragma once
// The replicated store behind shared settings: for every synced key the entry that wins on this Mac
// (last writer wins on the stamp). It holds encoded bytes only, never touches the settings store and
// never sends; it says what to send through an Effect.

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <variant>

#include "FerrovelCore/Bytes.h"
#include "FerrovelCore/Mesh/MeshSettingsDocument.h"

namespace ferrovel {

class MeshSettingsSyncEngine {
public:
    using Entries = std::map<std::string, MeshSettingsEntry>;

    struct Effect {
        // Send `document` to every connected peer that takes mesh settings, except `excluding`.
        struct Broadcast {
            MeshSettingsDocument document;
            std::optional<std::string> excluding;
            bool operator==(const Broadcast&) const = default;
        };
        struct None {
            bool operator==(const None&) const = default;
        };
        std::variant<Broadcast, None> value = None{};

        static Effect broadcast(MeshSettingsDocument document, std::optional<std::string> excluding) {
            return Effect{Broadcast{std::move(document), std::move(excluding)}};
        }
        static Effect none() { return Effect{None{}}; }
        bool isNone() const { return std::holds_alternative<None>(value); }
        const Broadcast* asBroadcast() const { return std::get_if<Broadcast>(&value); }
        bool operator==(const Effect&) const = default;
    };

    struct LocalCommit {
        MeshSettingsDocument document;
        Effect effect;
    };

    MeshSettingsSyncEngine(std::string selfMachineID, Entries restored, std::function<uint64_t()> nowMs);

    const std::string& selfMachineID() const { return selfMachineID_; }

    // Stamps each value above everything this Mac holds for its key and returns the whole held set.
    LocalCommit commitLocal(const std::map<std::string, Bytes>& values);
    // How far ahead of this Mac's settings clock a received stamp may be. One further ahead would beat
    // every edit made for as long, everywhere it is relayed, so it is neither adopted nor relayed.
    static constexpr uint64_t maxStampLeadMs = 24ull * 60 * 60 * 1000;

    // The entries of a received document refused for a stamp more than maxStampLeadMs ahead of the
    // settings clock: how many, and how far ahead of the clock the furthest is.
    struct FarFutureRefusal {
        size_t entries = 0;
        uint64_t leadMs = 0;
        bool operator==(const FarFutureRefusal&) const = default;
    };
    std::optional<FarFutureRefusal> farFutureRefusal(const MeshSettingsDocument& document) const;

    // The entries of a received document that beat what this Mac holds and are not stamped more than
    // maxStampLeadMs ahead of the settings clock; changes nothing.
    Entries winners(const MeshSettingsDocument& document) const;
    // The same for a document from `senderID`, whose roster (the Macs it pairs with) is given: an
    // entry whose editor is neither the sender, this Mac nor in that roster is no edit the sender can
    // vouch for, and wins only as a relay of a stamp this Mac already holds (so never newer).
    Entries winners(const MeshSettingsDocument& document, const std::string& senderID,
                    const std::set<std::string>& senderRoster) const;
    // Records entries the caller adopted (taken from `winners`) and relays exactly them, never back to
    // the sender.
    Effect commitApplied(const Entries& applied, const std::string& peerID);
    Entries heldEntries() const;
    MeshSettingsDocument snapshot() const;

private:
    // The latest stamp taken from a peer now (saturating).
    uint64_t latestAcceptedStampMs(uint64_t nowMs) const;

    mutable std::mutex lock_;
    const std::string selfMachineID_;
    const std::function<uint64_t()> nowMs_;
    Entries held_;
};

}  // namespace ferrovel
