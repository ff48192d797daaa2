#include "FerrovelApp/Pairing/PairingRows.h"

#include "FerrovelApp/Design/Localized.h"

namespace ferrovel {

namespace {

constexpr const char* context = "PairingRows";

StatusPresentation shown(StatusTone tone, const QString& text) {
    return {tone, text.toStdString()};
}

}  // namespace

PairedStatusKind statusKind(const PairedPeerRow& row) {
    if (!row.hasSession && !row.isOnline)
        return row.isWaking ? PairedStatusKind::waking : PairedStatusKind::offline;
    if (row.hasSession && row.isUnresponsive)
        return PairedStatusKind::unresponsive;
    if (row.hasSession && row.isDisplayAsleep)
        return PairedStatusKind::screenOff;
    if (row.isControlledByPeer)
        return PairedStatusKind::controlledByPeer;
    if (row.isRemote)
        return PairedStatusKind::controlling;
    if (row.isConnected)
        return PairedStatusKind::connected;
    return row.hasSession ? PairedStatusKind::connecting : PairedStatusKind::onlineIdle;
}

StatusPresentation statusPresentation(PairedStatusKind kind) {
    // Each text is also the status word of the row's accessibility label.
    switch (kind) {
        case PairedStatusKind::offline:
            //: Paired peer row status
            return shown(StatusTone::offline, localized(context, "Offline"));
        case PairedStatusKind::waking:
            //: Paired peer row status
            return shown(StatusTone::waiting, localized(context, "Waking\u2026"));
        case PairedStatusKind::unresponsive:
            //: Paired peer row status
            return shown(StatusTone::waiting, localized(context, "Not responding\u2026"));
        case PairedStatusKind::screenOff:
            //: Paired peer row status
            return shown(StatusTone::waiting, localized(context, "Screen off"));
        case PairedStatusKind::controlling:
            //: Paired peer row status
            return shown(StatusTone::controlling, localized(context, "You're controlling"));
        case PairedStatusKind::controlledByPeer:
            //: Paired peer row status
            return shown(StatusTone::controlling, localized(context, "They're controlling"));
        case PairedStatusKind::connected:
            //: Paired peer row status
            return shown(StatusTone::online, localized(context, "Connected"));
        case PairedStatusKind::connecting:
            //: Paired peer row status
            return shown(StatusTone::waiting, localized(context, "Connecting\u2026"));
        case PairedStatusKind::onlineIdle:
            //: Paired peer row status
            return shown(StatusTone::waiting, localized(context, "Online \u2014 not connected"));
    }
    return shown(StatusTone::offline, localized(context, "Offline"));
}

std::string peerRowAccessibilityLabel(const std::string& name, PairedStatusKind kind) {
    //: Paired peer row accessibility label
    return localized(context, "%1, %2", QString::fromStdString(name),
                     QString::fromStdString(statusPresentation(kind).text))
        .toStdString();
}

}  // namespace ferrovel
