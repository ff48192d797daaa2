// The menu-bar panel model's banners under the header and its mesh sleep card.
#include <QVariantMap>

#include "FerrovelApp/Design/Localized.h"
#include "FerrovelApp/Pairing/TrustTroubleTexts.h"
#include "FerrovelApp/Panel/MenuBarPanelModel.h"
#include "FerrovelApp/Power/MeshParticipantTally.h"

namespace ferrovel {

// Without a verdict there is no message. With one, the text comes from MacNames::meshSplitMessage,
// whose answer is returned as it is, even when the verdict lists nobody as unreachable.
std::optional<std::string> panelMeshSplitMessage(const std::optional<MeshReachability::Connectivity>& verdict,
                                                 const MacNames::DisplayNameLookup& displayName) {
    if (!verdict)
        return std::nullopt;
    // A set drops repeated IDs and sorts them, so the order in which the verdict lists its
    // machines does not reach the message.
    std::set<std::string> unreachable;
    for (const MachineID& machine : verdict->unreachable())
        unreachable.insert(machine.raw);
    return MacNames::meshSplitMessage(unreachable, displayName);
}

// Replaces all callbacks at once, yet signals only when the answer of opensPermissionSettings()
// flips. Swapping one set of callbacks for another with the same answer emits nothing.
void MenuBarPanelModel::setOperations(Operations operations) {
    // Has to be read before the move below, which overwrites the operations this answer is
    // compared against.
    const bool opened = opensPermissionSettings();
    operations_ = std::move(operations);
    if (opened != opensPermissionSettings())
        Q_EMIT changed();
}

void MenuBarPanelModel::setDegradedPermissions(const QStringList& value) {
    assign(degradedPermissions_, value);
}
void MenuBarPanelModel::setJumpFailureMessage(const QString& value) {
    assign(jumpFailureMessage_, value);
}
void MenuBarPanelModel::setPairingRefusalMessage(const QString& value) {
    assign(pairingRefusalMessage_, value);
}
void MenuBarPanelModel::setMeshSplitMessage(const QString& value) {
    assign(meshSplitMessage_, value);
}
void MenuBarPanelModel::setMeshReachabilityHint(const QString& value) {
    assign(meshReachabilityHint_, value);
}
void MenuBarPanelModel::setMeshStranded(bool value) {
    assign(meshStranded_, value);
}
void MenuBarPanelModel::setMeshFixLayoutTrouble(const QString& value) {
    assign(meshFixLayoutTrouble_, value);
}
// Stores the trouble by its name and none as an empty string, through the text overload, so both
// overloads end in the same field.
void MenuBarPanelModel::setMeshFixLayoutTrouble(std::optional<MeshFixLayoutTrouble> value) {
    setMeshFixLayoutTrouble(value ? QString::fromLatin1(meshFixLayoutTroubleName(*value)) : QString());
}
void MenuBarPanelModel::setTrustTrouble(const std::optional<TrustTrouble::Notice>& value) {
    assign(trustTrouble_, value);
}
void MenuBarPanelModel::setConnectedPairedPeerCount(int value) {
    assign(connectedPairedPeerCount_, value);
}
// Returns early only when both the parsed participants and the variant's own type match the stored
// value. The same participants in a variant of another type are therefore stored and signalled.
void MenuBarPanelModel::setMeshParticipants(const QVariant& value) {
    // Compared by what they say: the two forms of one list are one list.
    if (MeshParticipants::fromVariant(meshParticipants_) == MeshParticipants::fromVariant(value) &&
        meshParticipants_.metaType() == value.metaType())
        return;
    meshParticipants_ = value;
    Q_EMIT changed();
}
// Wraps the typed list in a variant so that it passes through the comparison above.
void MenuBarPanelModel::setMeshParticipants(const std::vector<MeshParticipantSummary>& value) {
    setMeshParticipants(QVariant::fromValue(value));
}
void MenuBarPanelModel::setMeshForceAwake(bool value) {
    assign(meshForceAwake_, value);
}
void MenuBarPanelModel::setPowerControlProblem(const QString& value) {
    assign(powerControlProblem_, value);
}

void MenuBarPanelModel::setLoginScreenState(LoginScreenState value) {
    assign(loginScreenState_, value);
}

// Checks the range before the cast, so no integer outside the enum becomes a state: -1 and ready +
// 1 both give off. The upper bound is ready, so an enumerator added after it would also read as
// off until this check is changed.
void MenuBarPanelModel::setLoginScreenStateRaw(int value) {
    const bool known = value >= 0 && value <= static_cast<int>(LoginScreenState::ready);
    setLoginScreenState(known ? static_cast<LoginScreenState>(value) : LoginScreenState::off);
}

// Reads back what trustTroubleVariant() writes, but only machineID, name and cause; the title,
// detail and action texts are ignored because they are derived from those. A cause that matches no
// known name clears the notice, as does a value that is not a map, since toMap() then yields an
// empty one.
void MenuBarPanelModel::setTrustTroubleVariant(const QVariant& value) {
    const QVariantMap map = value.toMap();
    const QString cause = map.value(QStringLiteral("cause")).toString();
    for (const auto known : TrustTrouble::allCauses)
        if (cause == QLatin1String(TrustTrouble::causeName(known))) {
            setTrustTrouble(
                TrustTrouble::Notice{map.value(QStringLiteral("machineID")).toString().toStdString(),
                                     map.value(QStringLiteral("name")).toString().toStdString(), known});
            return;
        }
    setTrustTrouble(std::nullopt);
}

// Gives an invalid variant when there is no notice. The texts are built anew from the name and
// cause at each call, so they cannot drift from the stored notice.
QVariant MenuBarPanelModel::trustTroubleVariant() const {
    if (!trustTrouble_)
        return QVariant();
    const TrustTrouble::Notice& notice = *trustTrouble_;
    return QVariantMap{
        {QStringLiteral("machineID"), QString::fromStdString(notice.machineID)},
        {QStringLiteral("name"), QString::fromStdString(notice.name)},
        {QStringLiteral("cause"), QString::fromLatin1(TrustTrouble::causeName(notice.cause))},
        {QStringLiteral("title"), QString::fromStdString(trustTroubleTitle(notice.name, notice.cause))},
        {QStringLiteral("detail"), QString::fromStdString(trustTroubleDetail(notice.name, notice.cause))},
        {QStringLiteral("actionTitle"),
         QString::fromStdString(TrustTroubleBanner::actionTitle(notice))},
    };
}

// The order of the checks is the order of the rows. With the pointer locked here, a holder name
// set and the mesh stranded, the result is pointerLock, strandedMac; the holder's row is skipped
// by the else.
QStringList MenuBarPanelModel::noticeRows() const {
    QStringList rows;
    // This Mac's own lock outranks a holder's: only one lock banner.
    if (pointerLockedToScreen_)
        rows << QStringLiteral("pointerLock");
    else if (!pointerHolderName_.isEmpty())
        rows << QStringLiteral("remotePointerLock");
    if (!degradedPermissions_.isEmpty())
        rows << QStringLiteral("permissions");
    if (!jumpFailureMessage_.isEmpty())
        rows << QStringLiteral("jumpFailure");
    if (!pairingRefusalMessage_.isEmpty())
        rows << QStringLiteral("pairingRefusal");
    if (!meshSplitMessage_.isEmpty())
        rows << QStringLiteral("splitDesk");
    if (!meshReachabilityHint_.isEmpty())
        rows << QStringLiteral("arrangementRefused");
    if (meshStranded_)
        rows << QStringLiteral("strandedMac");
    if (trustTrouble_)
        rows << QStringLiteral("trustTrouble");
    return rows;
}

// Only asks the owner to unlock. The model's own pointerLockedToScreen_ is left alone here, so the
// banner does not go away through this method itself.
void MenuBarPanelModel::unlockPointer() {
    if (operations_.setPointerLockedToScreen)
        operations_.setPointerLockedToScreen(false);
}

void MenuBarPanelModel::openPermissionSettings() {
    if (operations_.openPermissionSettings)
        operations_.openPermissionSettings();
}

void MenuBarPanelModel::fixMeshLayout() {
    if (operations_.fixMeshLayout)
        operations_.fixMeshLayout();
}

// Tries pairing again for the two introduction causes and dismisses the panel if that is accepted.
// Every other case ends at the Macs tab of the settings.
void MenuBarPanelModel::resolveTrustTrouble() {
    if (!trustTrouble_)
        return;
    // Copied: the operations may publish a new notice while this one is acted on.
    const TrustTrouble::Notice notice = *trustTrouble_;
    const bool introduced = notice.cause == TrustTrouble::Cause::introductionIdentityChanged ||
                            notice.cause == TrustTrouble::Cause::introductionOverLimit;
    // The order of the conditions matters: pair runs only for an introduction cause, and only
    // after the check that it is set, since calling an empty std::function throws. If it returns
    // false, control falls through to the settings.
    if (introduced && operations_.pair && operations_.pair(notice.machineID)) {
        dismiss();
        return;
    }
    showSettings(SettingsTab::macs);
}

// Sends the opposite of the current value and does not change meshForceAwake_ itself. If the card
// still holds false while the operation reports true, the click sends false. The stored copy is
// used only when there is no way to ask.
void MenuBarPanelModel::toggleMeshForceAwake() {
    if (!operations_.setMeshForceAwake)
        return;
    // Read again at the click: the card's copy may be a change behind.
    const bool forceAwake = operations_.meshForceAwake ? operations_.meshForceAwake() : meshForceAwake_;
    operations_.setMeshForceAwake(!forceAwake);
}

void MenuBarPanelModel::allowMeshSleep() {
    if (operations_.allowMeshSleep)
        operations_.allowMeshSleep();
}

}  // namespace ferrovel
