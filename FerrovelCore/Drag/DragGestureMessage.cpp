#include "FerrovelCore/Drag/DragGestureMessage.h"

#include <cmath>
#include <string_view>
#include <type_traits>

#include "FerrovelCore/Drag/DragHandoffRecord.h"
#include "FerrovelCore/Codec/BinaryReader.h"
#include "FerrovelCore/Codec/BinaryWriter.h"
#include "FerrovelCore/Codec/WireError.h"

namespace ferrovel {

namespace {

constexpr uint8_t kFamily = 0xFD;
constexpr uint8_t kVersion = 0x01;
constexpr uint8_t kOutcomeDropped = 1;
constexpr uint8_t kOutcomeCancelled = 2;

using Msg = DragGestureMessage;
using WE = DragGestureWireError;

// --- writing -----------------------------------------------------------------------------------

template <typename ID>
void writeID(BinaryWriter& writer, const ID& id) {
    writer.writeUInt64(id.high);
    writer.writeUInt64(id.low);
}

void writeMachineID(BinaryWriter& writer, const MachineID& id) {
    if (!isValidDragMachineID(id)) throw WE::badMachineID();
    writer.writeString(id.raw);
}

void writePoint(BinaryWriter& writer, const Point& point) {
    if (!std::isfinite(point.x) || !std::isfinite(point.y)) throw WE::nonFinitePoint();
    writer.writeDouble(point.x);
    writer.writeDouble(point.y);
}

void writeOptionalPoint(BinaryWriter& writer, const std::optional<Point>& point) {
    if (!point) {
        writer.writeUInt8(0);
        return;
    }
    writer.writeUInt8(1);
    writePoint(writer, *point);
}

void writeRecord(BinaryWriter& writer, const DragGestureRecord& record) {
    record.validate();  // its DragGestureError goes to the caller unchanged
    writeID(writer, record.gestureID);
    writeMachineID(writer, record.controller);
    writeMachineID(writer, record.originalSource);
    writeMachineID(writer, record.host);
    writer.writeUInt64(record.generation);
    writer.writeUInt8(static_cast<uint8_t>(record.participants.size()));  // at most 16 once valid
    for (const MachineID& participant : record.participants) writeMachineID(writer, participant);
}

void writeManifest(BinaryWriter& writer, const DragManifest& manifest) {
    try {
        DragHandoffRecord::writeManifest(manifest, writer);
    } catch (const WireError& e) {
        throw WE::manifest(e.what());
    } catch (const DragManifestValidationError& e) {
        throw WE::manifest(e.what());
    }
}

void writeOptionalManifest(BinaryWriter& writer, const std::optional<DragManifest>& manifest) {
    if (!manifest) {
        writer.writeUInt8(0);
        return;
    }
    writer.writeUInt8(1);
    writeManifest(writer, *manifest);
}

void writeOutcome(BinaryWriter& writer, const DragGestureOutcome& outcome) {
    if (const auto* dropped = std::get_if<DragGestureOutcome::Dropped>(&outcome.value)) {
        writer.writeUInt8(kOutcomeDropped);
        writer.writeUInt8(static_cast<uint8_t>(dropped->operation));
        writeOptionalPoint(writer, dropped->cursor);
    } else {
        writer.writeUInt8(kOutcomeCancelled);
        writer.writeUInt8(static_cast<uint8_t>(std::get<DragGestureOutcome::Cancelled>(outcome.value).reason));
    }
}

// --- reading -----------------------------------------------------------------------------------

class GestureReader {
public:
    explicit GestureReader(ByteView bytes) : reader_(bytes), payloadSize_(static_cast<int64_t>(bytes.size())) {}

    uint8_t byte() { return reader_.readUInt8(); }
    uint64_t u64() { return reader_.readUInt64(); }
    bool atEnd() const { return reader_.atEnd(); }

    template <typename ID>
    ID id() {
        ID value;
        value.high = reader_.readUInt64();
        value.low = reader_.readUInt64();
        return value;
    }

    bool flag() {
        const uint8_t b = reader_.readUInt8();
        if (b > 1) throw WE::badMarker(b);
        return b == 1;
    }

    MachineID machineID() {
        ByteView bytes = reader_.readDataView(static_cast<uint64_t>(DragGestureLimits::maximumMachineIDBytes));
        const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        if (bytes.empty() || !isValidUTF8(bytes) || machineIDHasDisallowedCharacter(text)) {
            throw WE::badMachineID();
        }
        return MachineID(std::string(text));
    }

    Point point() {
        const double x = reader_.readDouble();
        const double y = reader_.readDouble();
        if (!std::isfinite(x) || !std::isfinite(y)) throw WE::nonFinitePoint();
        return Point{x, y};
    }

    std::optional<Point> optionalPoint() {
        if (!flag()) return std::nullopt;
        return point();
    }

    DragGestureRecord record() {
        const auto gestureID = id<DragSessionID>();
        MachineID controller = machineID();
        MachineID source = machineID();
        MachineID host = machineID();
        const uint64_t generation = reader_.readUInt64();
        const uint8_t count = reader_.readUInt8();
        if (count > DragGestureLimits::maximumParticipants) throw WE::tooManyParticipants();
        std::vector<MachineID> participants;
        participants.reserve(count);
        for (uint8_t i = 0; i < count; ++i) participants.push_back(machineID());
        try {
            return DragGestureRecord(gestureID, std::move(controller), std::move(source), std::move(host), generation,
                                     std::move(participants));
        } catch (const DragGestureError& e) {
            throw WE::invalidRecord(e);
        }
    }

    DragManifest manifest() {
        try {
            return DragHandoffRecord::readManifest(reader_, payloadSize_);
        } catch (const WireError& e) {
            throw WE::manifest(e.what());
        } catch (const DragManifestValidationError& e) {
            throw WE::manifest(e.what());
        }
    }

    std::optional<DragManifest> optionalManifest() {
        if (!flag()) return std::nullopt;
        return manifest();
    }

    DragHopRefusal refusal() {
        const uint8_t b = reader_.readUInt8();
        const auto value = DragHopRefusalFromRaw(b);
        if (!value) throw WE::unknownRefusal(b);
        return *value;
    }

    DragOperation operation() {
        const uint8_t b = reader_.readUInt8();
        const auto value = DragOperationFromRaw(b);
        if (!value) throw WE::unknownOperation(b);
        return *value;
    }

    DragCancelReason cancelReason() {
        const uint8_t b = reader_.readUInt8();
        const auto value = DragCancelReasonFromRaw(b);
        if (!value) throw WE::unknownCancelReason(b);
        return *value;
    }

    DragGestureOutcome outcome() {
        const uint8_t tag = reader_.readUInt8();
        if (tag == kOutcomeDropped) {
            const DragOperation op = operation();
            return DragGestureOutcome{DragGestureOutcome::Dropped{op, optionalPoint()}};
        }
        if (tag == kOutcomeCancelled) return DragGestureOutcome{DragGestureOutcome::Cancelled{cancelReason()}};
        throw WE::unknownOutcome(tag);
    }

private:
    BinaryReader reader_;
    int64_t payloadSize_;
};

}  // namespace

DragGestureMessage::DragGestureMessage() : value(DragActivity{false, 0}) {}

uint8_t DragGestureMessage::kindCode() const {
    return static_cast<uint8_t>(value.index() + 1);
}

DragGestureMessage DragGestureMessage::decodeFields(ByteView bytes) {
    return decodePayload(bytes);
}

std::optional<DragSessionID> DragGestureMessage::gestureID() const {
    return std::visit(
        [](const auto& m) -> std::optional<DragSessionID> {
            using T = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<T, PrepareHop> || std::is_same_v<T, LaunchHop> ||
                          std::is_same_v<T, CommitHop> || std::is_same_v<T, Terminal>) {
                return m.record.gestureID;
            } else if constexpr (std::is_same_v<T, HostEnded> || std::is_same_v<T, CancelRequest> ||
                                 std::is_same_v<T, Keepalive> || std::is_same_v<T, HopNotice>) {
                return m.gestureID;
            } else {
                return std::nullopt;
            }
        },
        value);
}

std::optional<DragHopID> DragGestureMessage::hopID() const {
    return std::visit(
        [](const auto& m) -> std::optional<DragHopID> {
            if constexpr (requires { m.hopID; }) {
                return m.hopID;
            } else {
                return std::nullopt;
            }
        },
        value);
}

std::string DragGestureMessage::traceLabel() const {
    static const char* const labels[] = {"dragActivity", "prepareHop",  "hopPrepared",   "launchHop", "hopReady",
                                         "hopRefused",   "captureHop",  "hopCaptured",   "commitHop", "abortHop",
                                         "hostEnded",    "cancelRequest", "terminal",    "keepalive", "hopNotice"};
    return labels[value.index()];
}

Bytes DragGestureMessage::encodePayload() const {
    BinaryWriter writer(64);
    writer.writeUInt8(kFamily);
    writer.writeUInt8(kVersion);
    writer.writeUInt8(kindCode());
    std::visit(
        [&](const auto& m) {
            using T = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<T, DragActivity>) {
                writer.writeUInt8(m.live ? 1 : 0);
                writer.writeUInt64(m.activityGeneration);
            } else if constexpr (std::is_same_v<T, PrepareHop>) {
                writeID(writer, m.hopID);
                writeRecord(writer, m.record);
                writeMachineID(writer, m.destination);
            } else if constexpr (std::is_same_v<T, HopPrepared>) {
                writeID(writer, m.hopID);
                writeOptionalManifest(writer, m.manifest);
            } else if constexpr (std::is_same_v<T, LaunchHop>) {
                writeID(writer, m.hopID);
                writeRecord(writer, m.record);
                writeManifest(writer, m.manifest);
                writePoint(writer, m.entry);
            } else if constexpr (std::is_same_v<T, HopReady> || std::is_same_v<T, CaptureHop>) {
                writeID(writer, m.hopID);
            } else if constexpr (std::is_same_v<T, HopRefused> || std::is_same_v<T, AbortHop>) {
                writeID(writer, m.hopID);
                writer.writeUInt8(static_cast<uint8_t>(m.reason));
            } else if constexpr (std::is_same_v<T, HopCaptured>) {
                writeID(writer, m.hopID);
                writeManifest(writer, m.manifest);
            } else if constexpr (std::is_same_v<T, CommitHop>) {
                writeID(writer, m.hopID);
                writeRecord(writer, m.record);
                writeOptionalManifest(writer, m.manifest);
            } else if constexpr (std::is_same_v<T, HostEnded>) {
                writeID(writer, m.gestureID);
                writer.writeUInt64(m.generation);
                writer.writeUInt8(static_cast<uint8_t>(m.operation));
                writeOptionalPoint(writer, m.cursor);
            } else if constexpr (std::is_same_v<T, CancelRequest>) {
                writeID(writer, m.gestureID);
                writer.writeUInt8(static_cast<uint8_t>(m.reason));
            } else if constexpr (std::is_same_v<T, Terminal>) {
                writeRecord(writer, m.record);
                writeOutcome(writer, m.outcome);
            } else if constexpr (std::is_same_v<T, Keepalive>) {
                writeID(writer, m.gestureID);
            } else if constexpr (std::is_same_v<T, HopNotice>) {
                writeID(writer, m.gestureID);
                writeMachineID(writer, m.destination);
                writer.writeUInt8(static_cast<uint8_t>(m.reason));
            }
        },
        value);
    return writer.take();
}

DragGestureMessage DragGestureMessage::decodePayload(ByteView bytes) {
    if (bytes.size() > static_cast<size_t>(DragGestureLimits::maximumPayloadBytes)) {
        throw WE::payloadTooLarge(static_cast<int64_t>(bytes.size()));
    }
    GestureReader r(bytes);
    const uint8_t family = r.byte();
    if (family != kFamily) throw WE::badFamily(family);
    const uint8_t version = r.byte();
    if (version != kVersion) throw WE::unsupportedVersion(version);
    const uint8_t kind = r.byte();

    auto readBody = [&]() -> Value {
    switch (kind) {
        case 1: {
            const bool live = r.flag();
            return DragActivity{live, r.u64()};
        }
        case 2: {
            const auto hop = r.id<DragHopID>();
            DragGestureRecord record = r.record();
            return PrepareHop{hop, std::move(record), r.machineID()};
        }
        case 3: {
            const auto hop = r.id<DragHopID>();
            return HopPrepared{hop, r.optionalManifest()};
        }
        case 4: {
            const auto hop = r.id<DragHopID>();
            DragGestureRecord record = r.record();
            DragManifest manifest = r.manifest();
            return LaunchHop{hop, std::move(record), std::move(manifest), r.point()};
        }
        case 5: return HopReady{r.id<DragHopID>()};
        case 6: {
            const auto hop = r.id<DragHopID>();
            return HopRefused{hop, r.refusal()};
        }
        case 7: return CaptureHop{r.id<DragHopID>()};
        case 8: {
            const auto hop = r.id<DragHopID>();
            return HopCaptured{hop, r.manifest()};
        }
        case 9: {
            const auto hop = r.id<DragHopID>();
            DragGestureRecord record = r.record();
            return CommitHop{hop, std::move(record), r.optionalManifest()};
        }
        case 10: {
            const auto hop = r.id<DragHopID>();
            return AbortHop{hop, r.refusal()};
        }
        case 11: {
            const auto gesture = r.id<DragSessionID>();
            const uint64_t generation = r.u64();
            const DragOperation operation = r.operation();
            return HostEnded{gesture, generation, operation, r.optionalPoint()};
        }
        case 12: {
            const auto gesture = r.id<DragSessionID>();
            return CancelRequest{gesture, r.cancelReason()};
        }
        case 13: {
            DragGestureRecord record = r.record();
            return Terminal{std::move(record), r.outcome()};
        }
        case 14: return Keepalive{r.id<DragSessionID>()};
        case 15: {
            const auto gesture = r.id<DragSessionID>();
            MachineID destination = r.machineID();
            return HopNotice{gesture, std::move(destination), r.refusal()};
        }
        default: throw WE::unknownKind(kind);
    }
    };
    DragGestureMessage message{readBody()};
    if (!r.atEnd()) throw WE::trailingBytes();
    return message;
}

}  // namespace ferrovel
