/*
 * Condenses the mesh's participants into one line of text, such as two active and one idle. A view
 * hands lineText a QVariant, fromVariant turns it into participant summaries, tally counts them by
 * state, and meshParticipantsLineText joins the phrases. Nothing is kept between calls, so the
 * line depends only on the list passed in and the localized strings.
 */
#include "FerrovelApp/Power/MeshParticipantTally.h"

#include <QVariantList>
#include <QVariantMap>

#include <array>
#include <optional>
#include <utility>

#include "FerrovelApp/Design/Localized.h"

namespace ferrovel {

namespace {

using State = MeshParticipantSummary::State;

constexpr const char* tallyContext = "MeshParticipantsLine";

// Fixes both the order of the line and what is counted: tally walks this list, so a state left out
// of it would not show up at all.
constexpr std::array<State, 7> tallyOrder = {State::active, State::forcedAwake, State::idle,
                                             State::stale,  State::disabled,    State::updateRequired,
                                             State::offline};

QString tallyText(const MeshParticipantTally& tally) {
    switch (tally.state) {
        case State::active:
            return localizedCount(tallyContext, "%n active", tally.count);
        case State::forcedAwake:
            return localizedCount(tallyContext, "%n keeping awake", tally.count);
        case State::idle:
            return localizedCount(tallyContext, "%n idle", tally.count);
        case State::stale:
            return localizedCount(tallyContext, "%n stale", tally.count);
        case State::disabled:
            return localizedCount(tallyContext, "%n not participating", tally.count);
        case State::updateRequired:
            return localizedCount(tallyContext, "%n update required", tally.count);
        case State::offline:
            return localizedCount(tallyContext, "%n offline", tally.count);
    }
    // Reached only by a value that has no case above; the result is then a null string.
    return {};
}

// The match is exact and case-sensitive: "idle" is found, while "Idle" and an empty string give
// nullopt.
std::optional<State> stateNamed(const QString& name) {
    static const std::pair<const char*, State> names[] = {
        {"active", State::active},
        {"idle", State::idle},
        {"forcedAwake", State::forcedAwake},
        {"disabled", State::disabled},
        {"stale", State::stale},
        {"offline", State::offline},
        {"updateRequired", State::updateRequired},
    };
    for (const auto& [text, state] : names) {
        if (name == QLatin1String(text))
            return state;
    }
    return std::nullopt;
}

}  // namespace

// Goes through the participants once per state, adding 1 for each match. For idle, active, idle
// the result is {active, 1}, {idle, 2}; states with a count of zero are dropped, so an empty input
// gives an empty result.
std::vector<MeshParticipantTally> MeshParticipantTally::tally(
    const std::vector<MeshParticipantSummary>& participants) {
    std::vector<MeshParticipantTally> tallies;
    for (State state : tallyOrder) {
        int count = 0;
        for (const MeshParticipantSummary& participant : participants)
            count += participant.state == state;
        if (count > 0)
            tallies.push_back({state, count});
    }
    return tallies;
}

std::string meshParticipantsLineText(const std::vector<MeshParticipantSummary>& participants) {
    const auto tallies = MeshParticipantTally::tally(participants);
    if (tallies.empty())
        return localized(tallyContext, "No other Macs connected yet.").toStdString();
    QString line;
    for (const MeshParticipantTally& tally : tallies) {
        // The separator goes in only once the line has text, so it never leads or trails.
        if (!line.isEmpty())
            line += QStringLiteral("  \u00B7  ");
        line += tallyText(tally);
    }
    return line.toStdString();
}

std::vector<MeshParticipantSummary> MeshParticipants::fromVariant(const QVariant& participants) {
    // A variant holding exactly this vector type is returned as it is. Other values are read as a
    // list, and one that can't be converted yields an empty list and so the text for no connected
    // Macs.
    if (participants.metaType() == QMetaType::fromType<std::vector<MeshParticipantSummary>>())
        return participants.value<std::vector<MeshParticipantSummary>>();
    std::vector<MeshParticipantSummary> result;
    for (const QVariant& entry : participants.toList()) {
        const QVariantMap map = entry.toMap();
        // A missing state reads as an empty string and drops the entry, whereas a missing peerID
        // gives an empty ID and the entry still counts.
        if (const auto state = stateNamed(map.value(QStringLiteral("state")).toString()))
            result.push_back({map.value(QStringLiteral("peerID")).toString().toStdString(), *state});
    }
    return result;
}

QString MeshParticipants::lineText(const QVariant& participants) const {
    return QString::fromStdString(meshParticipantsLineText(fromVariant(participants)));
}

}  // namespace ferrovel
