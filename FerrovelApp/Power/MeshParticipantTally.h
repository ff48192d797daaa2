#pragma once
#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QString>
#include <QVariant>

#include <string>
#include <vector>

#include "FerrovelNet/Power/MeshActivityCoordinator.h"

namespace ferrovel {

// How many of the mesh's Macs are in one state.
struct MeshParticipantTally {
    MeshParticipantSummary::State state = MeshParticipantSummary::State::offline;
    int count = 0;
    bool operator==(const MeshParticipantTally&) const = default;

    // One tally per state that occurs, in the order active, kept awake, idle, stale, not taking part,
    // needing an update, offline.
    static std::vector<MeshParticipantTally> tally(const std::vector<MeshParticipantSummary>& participants);
};

// The one line about the mesh's Macs: "2 active  ·  1 idle", or that no other Mac is connected.
std::string meshParticipantsLineText(const std::vector<MeshParticipantSummary>& participants);

// The line as views read it.
class MeshParticipants : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

public:
    using QObject::QObject;

    // `participants` is the model's list, or a list of {peerID, state} with the state named
    // ("active", "forcedAwake" ...); entries of an unknown state are left out.
    Q_INVOKABLE QString lineText(const QVariant& participants) const;

    static std::vector<MeshParticipantSummary> fromVariant(const QVariant& participants);
};

}  // namespace ferrovel
