#include "FerrovelCore/Mesh/MeshSettingsSyncEngine.h"

#include <algorithm>
#include <limits>

namespace ferrovel {

MeshSettingsSyncEngine::MeshSettingsSyncEngine(std::string selfMachineID, Entries restored,
                                               std::function<uint64_t()> nowMs)
    : selfMachineID_(std::move(selfMachineID)), nowMs_(std::move(nowMs)), held_(std::move(restored)) {}

MeshSettingsSyncEngine::LocalCommit MeshSettingsSyncEngine::commitLocal(
    const std::map<std::string, Bytes>& values) {
    const uint64_t now = nowMs_();
    MeshSettingsDocument document;
    {
        std::lock_guard guard(lock_);
        for (const auto& [key, value] : values) {
            uint64_t stampMs = std::max<uint64_t>(now, 1);
            auto held = held_.find(key);
            if (held != held_.end()) {
                // A held stamp comes from any peer unchecked: at the largest value "+ 1" would wrap to 0
                // and the edit would lose everywhere, so it saturates.
                const uint64_t heldMs = held->second.stamp.stampMs;
                const uint64_t above = heldMs == std::numeric_limits<uint64_t>::max() ? heldMs : heldMs + 1;
                stampMs = std::max(now, above);
            }
            held_[key] = MeshSettingsEntry{value, MeshSettingsStamp{stampMs, selfMachineID_}};
        }
        document.entries = held_;
    }
    Effect effect = Effect::broadcast(document, std::nullopt);
    return LocalCommit{std::move(document), std::move(effect)};
}

uint64_t MeshSettingsSyncEngine::latestAcceptedStampMs(uint64_t now) const {
    // Saturating: a clock near the top of its range takes every stamp.
    return now > std::numeric_limits<uint64_t>::max() - maxStampLeadMs ? std::numeric_limits<uint64_t>::max()
                                                                       : now + maxStampLeadMs;
}

std::optional<MeshSettingsSyncEngine::FarFutureRefusal> MeshSettingsSyncEngine::farFutureRefusal(
    const MeshSettingsDocument& document) const {
    const uint64_t now = nowMs_();
    const uint64_t latest = latestAcceptedStampMs(now);
    std::optional<FarFutureRefusal> refusal;
    for (const auto& [key, entry] : document.entries) {
        if (entry.stamp.stampMs <= latest)
            continue;
        if (!refusal)
            refusal = FarFutureRefusal{};
        ++refusal->entries;
        refusal->leadMs = std::max(refusal->leadMs, entry.stamp.stampMs - now);
    }
    return refusal;
}

MeshSettingsSyncEngine::Entries MeshSettingsSyncEngine::winners(const MeshSettingsDocument& document) const {
    const uint64_t latest = latestAcceptedStampMs(nowMs_());
    Entries out;
    std::lock_guard guard(lock_);
    for (const auto& [key, entry] : document.entries) {
        if (entry.stamp.stampMs > latest)
            continue;
        auto held = held_.find(key);
        if (held == held_.end() || held->second.stamp < entry.stamp)
            out.emplace(key, entry);
    }
    return out;
}

MeshSettingsSyncEngine::Entries MeshSettingsSyncEngine::winners(
    const MeshSettingsDocument& document, const std::string& senderID,
    const std::set<std::string>& senderRoster) const {
    Entries out = winners(document);
    std::erase_if(out, [&](const auto& item) {
        const std::string& editor = item.second.stamp.editorMachineID;
        return editor != senderID && editor != selfMachineID_ && senderRoster.count(editor) == 0;
    });
    return out;
}

MeshSettingsSyncEngine::Effect MeshSettingsSyncEngine::commitApplied(const Entries& applied,
                                                                     const std::string& peerID) {
    if (applied.empty())
        return Effect::none();
    {
        std::lock_guard guard(lock_);
        for (const auto& [key, entry] : applied)
            held_[key] = entry;
    }
    return Effect::broadcast(MeshSettingsDocument{applied}, peerID);
}

MeshSettingsSyncEngine::Entries MeshSettingsSyncEngine::heldEntries() const {
    std::lock_guard guard(lock_);
    return held_;
}

MeshSettingsDocument MeshSettingsSyncEngine::snapshot() const {
    std::lock_guard guard(lock_);
    return MeshSettingsDocument{held_};
}

}  // namespace ferrovel
