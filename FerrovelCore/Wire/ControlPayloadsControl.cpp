// Payload codecs of the control, input and power kinds.
#include "FerrovelCore/Geometry/MachineID.h"
#include "FerrovelCore/Wire/ControlFields.h"
#include "FerrovelCore/Wire/ControlKindsControl.h"

namespace ferrovel::control {

using namespace controlfields;

void ControlClaim::encodePayload(BinaryWriter& writer) const {
    writer.writeInt32(entryX);
    writer.writeInt32(entryY);
}

ControlClaim ControlClaim::decodePayload(BinaryReader& reader) {
    ControlClaim claim;
    claim.entryX = reader.readInt32();
    claim.entryY = reader.readInt32();
    return claim;
}

void ControlRelease::encodePayload(BinaryWriter&) const {}
ControlRelease ControlRelease::decodePayload(BinaryReader&) {
    return {};
}

void EdgeApproachHint::encodePayload(BinaryWriter& writer) const {
    writeBool(writer, active);
    writer.writeUInt8(edge);
    writer.writeInt32(seamX);
    writer.writeInt32(seamY);
}

EdgeApproachHint EdgeApproachHint::decodePayload(BinaryReader& reader) {
    EdgeApproachHint hint;
    hint.active = readStrictBool(reader, "edgeApproachHint.active");
    hint.edge = reader.readUInt8();
    if (hint.edge > 3)
        throw WireError::invalidValue("edgeApproachHint edge " + std::to_string(hint.edge));
    hint.seamX = reader.readInt32();
    hint.seamY = reader.readInt32();
    requireNoTrailing(reader, "edgeApproachHint trailing bytes ");
    return hint;
}

void PeerWillSleep::encodePayload(BinaryWriter&) const {}
PeerWillSleep PeerWillSleep::decodePayload(BinaryReader&) {
    return {};
}

void JumpSwitcherToggle::encodePayload(BinaryWriter& writer) const {
    writer.writeString(hotkeyDisplay);
}

JumpSwitcherToggle JumpSwitcherToggle::decodePayload(BinaryReader& reader) {
    JumpSwitcherToggle toggle{
        readBoundedString(reader, 64, "jumpSwitcherToggle hotkey", "jumpSwitcherToggle hotkey utf8")};
    requireNoTrailing(reader, "jumpSwitcherToggle trailing bytes ");
    return toggle;
}

void WakeDisplay::encodePayload(BinaryWriter&) const {}
WakeDisplay WakeDisplay::decodePayload(BinaryReader&) {
    return {};
}

void JumpSwitcherSelection::encodePayload(BinaryWriter& writer) const {
    writer.writeString(targetMachineID);
}

JumpSwitcherSelection JumpSwitcherSelection::decodePayload(BinaryReader& reader) {
    const ByteView block = reader.readDataView(128);
    if (block.empty())
        throw WireError::invalidValue("jumpSwitcherSelection machineID empty");
    if (!isValidUTF8(block))
        throw WireError::invalidValue("jumpSwitcherSelection machineID utf8");
    JumpSwitcherSelection selection{std::string(block.begin(), block.end())};
    if (machineIDHasDisallowedCharacter(selection.targetMachineID)) {
        throw WireError::invalidValue("jumpSwitcherSelection machineID charset");
    }
    requireNoTrailing(reader, "jumpSwitcherSelection trailing bytes ");
    return selection;
}

void LockScreen::encodePayload(BinaryWriter&) const {}

LockScreen LockScreen::decodePayload(BinaryReader& reader) {
    requireNoTrailing(reader, "lockScreen trailing bytes ");
    return {};
}

void PointerLockState::encodePayload(BinaryWriter& writer) const {
    writeBool(writer, locked);
}

PointerLockState PointerLockState::decodePayload(BinaryReader& reader) {
    PointerLockState state{readStrictBool(reader, "pointerLockState")};
    requireNoTrailing(reader, "pointerLockState trailing bytes ");
    return state;
}

void SleepNow::encodePayload(BinaryWriter&) const {}

SleepNow SleepNow::decodePayload(BinaryReader& reader) {
    requireNoTrailing(reader, "sleepNow trailing bytes ");
    return {};
}

}  // namespace ferrovel::control
