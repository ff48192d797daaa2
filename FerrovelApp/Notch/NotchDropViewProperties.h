#pragma once
#include <QString>
#include <QVariantMap>

#include <optional>

#include "FerrovelApp/Notch/NotchDropPanelController.h"
#include "FerrovelApp/Notch/NotchTargetHitMap.h"

namespace ferrovel {

class NotchLabelWidthCache;

// A chooser target as the view names it: "all", or "peer:" and the machine ID.
QString notchTargetKey(const NotchTarget& target);
std::optional<NotchTarget> notchTargetFromKey(const QString& key);

// The width the chooser's grid and list columns get in `available` points: the plan's columns with
// their gaps, each no wider than the plan wants; 0 when the gaps alone take the room.
double notchChooserColumnWidth(int columns, double desiredColumnWidth, double available, double gap);

// Everything NotchDropView.qml binds to, worked out from the view input: the panel's sizes, the phase
// content's rows and the chooser's cells with their sizes.
QVariantMap notchDropViewProperties(const NotchDropViewInput& input, NotchLabelWidthCache& widths);

// The frames the view reported (cell key to rectangle) as a hit map; unknown keys are left out.
NotchTargetHitMap notchHitMapFromView(const QVariantMap& frames);

}  // namespace ferrovel
