// Wire records and payload codecs of the clipboard and notch kinds.
#include <algorithm>

#include "FerrovelCore/Clipboard/ClipboardRepresentationBundle.h"
#include "FerrovelCore/Support/PathSanitizer.h"
#include "FerrovelCore/Wire/ControlFields.h"
#include "FerrovelCore/Wire/ControlKindsClipboard.h"
#include "FerrovelCore/Wire/ControlMessage.h"

namespace ferrovel {

using namespace controlfields;

namespace {

constexpr uint64_t utiLimit = 1024;

// A name that cannot leave the folder it is written into: not empty, no "/", no zero byte, and
// neither "." nor "..".
bool isPlainFileName(const std::string& name) { return PathComponentBytes::isSingleComponent(name); }

template <typename Element>
std::vector<Element> readBundleElements(BinaryReader& reader, std::string_view countText) {
    const uint16_t count = readCount16(reader, 3, countText);
    return readElements<Element>(reader, count, 1, Element::decode);
}

bool isDeclaredSizeInRange(uint64_t bytes) {
    return bytes >= 1 && bytes <= clipboardMaximumDeclaredOriginalBytes;
}

}  // namespace

// MARK: records

void WireClipboardFileMeta::encode(BinaryWriter& writer) const {
    writer.writeString(name);
    writer.writeString(uti);
    writer.writeUInt64(byteCount);
}

WireClipboardFileMeta WireClipboardFileMeta::decode(BinaryReader& reader) {
    WireClipboardFileMeta meta;
    meta.name = readBoundedString(reader, 1024, "file name");
    meta.uti = readBoundedString(reader, utiLimit, "file uti");
    meta.byteCount = reader.readUInt64();
    if (!isPlainFileName(meta.name))
        throw WireError::invalidValue("offer name");
    return meta;
}

void WireClipboardTextRep::encode(BinaryWriter& writer) const {
    writer.writeString(uti);
    writer.writeData(data);
}

WireClipboardTextRep WireClipboardTextRep::decode(BinaryReader& reader) {
    WireClipboardTextRep rep;
    rep.uti = readBoundedString(reader, utiLimit, "uti");
    rep.data = reader.readData();
    return rep;
}

void WireClipboardBundleMeta::encode(BinaryWriter& writer) const {
    writer.writeString(uti);
    writer.writeUInt64(byteCount);
}

WireClipboardBundleMeta WireClipboardBundleMeta::decode(BinaryReader& reader) {
    WireClipboardBundleMeta meta;
    meta.uti = readBoundedString(reader, utiLimit, "uti");
    meta.byteCount = reader.readUInt64();
    return meta;
}

void WireClipboardTextRepV2::encode(BinaryWriter& writer) const {
    writer.writeString(uti);
    writer.writeUInt8(algorithm);
    writer.writeUInt32(originalByteCount);
    writer.writeData(payload);
}

WireClipboardTextRepV2 WireClipboardTextRepV2::decode(BinaryReader& reader) {
    WireClipboardTextRepV2 rep;
    rep.uti = readBoundedString(reader, utiLimit, "uti");
    rep.algorithm = reader.readUInt8();
    rep.originalByteCount = reader.readUInt32();
    if (!isDeclaredSizeInRange(rep.originalByteCount)) {
        throw WireError::invalidValue("bundle v2 declared bytes " + std::to_string(rep.originalByteCount));
    }
    rep.payload = reader.readData();
    return rep;
}

void WireClipboardBundleMetaV2::encode(BinaryWriter& writer) const {
    writer.writeString(uti);
    writer.writeUInt8(algorithm);
    writer.writeUInt64(originalByteCount);
    writer.writeUInt64(transferByteCount);
}

WireClipboardBundleMetaV2 WireClipboardBundleMetaV2::decode(BinaryReader& reader) {
    WireClipboardBundleMetaV2 meta;
    meta.uti = readBoundedString(reader, utiLimit, "uti");
    meta.algorithm = reader.readUInt8();
    meta.originalByteCount = reader.readUInt64();
    meta.transferByteCount = reader.readUInt64();
    if (!isDeclaredSizeInRange(meta.originalByteCount) || !isDeclaredSizeInRange(meta.transferByteCount)) {
        throw WireError::invalidValue("bundle offer v2 declared bytes");
    }
    return meta;
}

namespace control {

// MARK: kinds

void ClipboardUpdate::encodePayload(BinaryWriter& writer) const {
    writer.writeString(uti);
    writer.writeData(data);
    writeBool(writer, concealed);
}

ClipboardUpdate ClipboardUpdate::decodePayload(BinaryReader& reader) {
    ClipboardUpdate update;
    update.uti = readBoundedString(reader, utiLimit, "uti");
    update.data = reader.readData();
    update.concealed = readLenientBool(reader);
    return update;
}

void ClipboardOffer::encodePayload(BinaryWriter& writer) const {
    if (files.size() > ControlMessage::maximumClipboardOfferFileCount) {
        throw WireError::invalidValue("offer count " + std::to_string(files.size()));
    }
    writer.writeUInt64(offerID);
    writeElements(writer, files, "offer count ");
}

ClipboardOffer ClipboardOffer::decodePayload(BinaryReader& reader) {
    ClipboardOffer offer;
    offer.offerID = reader.readUInt64();
    const uint16_t count =
        readCount16(reader, ControlMessage::maximumClipboardOfferFileCount, "offer count ");
    // Each file takes at least 16 bytes; reserve no more than the input can hold.
    offer.files.reserve(std::min<size_t>(count, static_cast<size_t>(reader.remaining()) / 16));
    for (uint16_t i = 0; i < count; ++i)
        offer.files.push_back(WireClipboardFileMeta::decode(reader));
    return offer;
}

void ClipboardRequest::encodePayload(BinaryWriter& writer) const {
    writer.writeUInt64(offerID);
    writer.writeUInt32(fileIndex);
    writer.writeUInt64(offset);
}

ClipboardRequest ClipboardRequest::decodePayload(BinaryReader& reader) {
    ClipboardRequest request;
    request.offerID = reader.readUInt64();
    request.fileIndex = reader.readUInt32();
    // Older senders stop after the file index and mean the whole file.
    request.offset = reader.atEnd() ? 0 : reader.readUInt64();
    return request;
}

void ClipboardBundle::encodePayload(BinaryWriter& writer) const {
    writer.writeUInt64(sequence);
    writeElements(writer, representations, "bundle rep count ");
    writeBool(writer, concealed);
}

ClipboardBundle ClipboardBundle::decodePayload(BinaryReader& reader) {
    ClipboardBundle bundle;
    bundle.sequence = reader.readUInt64();
    bundle.representations = readBundleElements<WireClipboardTextRep>(reader, "bundle rep count ");
    bundle.concealed = readLenientBool(reader);
    ClipboardRepresentationBundle::validateWireRepresentations(bundle.representations);
    return bundle;
}

void ClipboardBundleOffer::encodePayload(BinaryWriter& writer) const {
    writer.writeUInt64(sequence);
    writer.writeUInt64(bundleID);
    writeElements(writer, metas, "bundle offer meta count ");
    writeBool(writer, concealed);
}

ClipboardBundleOffer ClipboardBundleOffer::decodePayload(BinaryReader& reader) {
    ClipboardBundleOffer offer;
    offer.sequence = reader.readUInt64();
    offer.bundleID = reader.readUInt64();
    offer.metas = readBundleElements<WireClipboardBundleMeta>(reader, "bundle offer meta count ");
    offer.concealed = readLenientBool(reader);
    ClipboardRepresentationBundle::validateWireMetas(offer.metas);
    return offer;
}

void ClipboardBundleV2::encodePayload(BinaryWriter& writer) const {
    writer.writeUInt64(sequence);
    writeElements(writer, representations, "bundle v2 rep count ");
    writeBool(writer, concealed);
}

ClipboardBundleV2 ClipboardBundleV2::decodePayload(BinaryReader& reader) {
    ClipboardBundleV2 bundle;
    bundle.sequence = reader.readUInt64();
    bundle.representations = readBundleElements<WireClipboardTextRepV2>(reader, "bundle v2 rep count ");
    bundle.concealed = readLenientBool(reader);
    ClipboardRepresentationBundle::validateWireRepresentationsV2(bundle.representations);
    return bundle;
}

void ClipboardBundleOfferV2::encodePayload(BinaryWriter& writer) const {
    writer.writeUInt64(sequence);
    writer.writeUInt64(bundleID);
    writeElements(writer, metas, "bundle offer v2 meta count ");
    writeBool(writer, concealed);
}

ClipboardBundleOfferV2 ClipboardBundleOfferV2::decodePayload(BinaryReader& reader) {
    ClipboardBundleOfferV2 offer;
    offer.sequence = reader.readUInt64();
    offer.bundleID = reader.readUInt64();
    offer.metas = readBundleElements<WireClipboardBundleMetaV2>(reader, "bundle offer v2 meta count ");
    offer.concealed = readLenientBool(reader);
    ClipboardRepresentationBundle::validateWireMetasV2(offer.metas);
    return offer;
}

void NotchDropPayload::encodePayload(BinaryWriter& writer) const {
    writer.writeUInt64(operationID);
    writer.writeUInt8(static_cast<uint8_t>(kind));
    writer.writeData(data);
}

NotchDropPayload NotchDropPayload::decodePayload(BinaryReader& reader) {
    NotchDropPayload payload;
    payload.operationID = reader.readUInt64();
    const std::optional<WireNotchDropKind> kind = WireNotchDropKindFromRaw(reader.readUInt8());
    if (!kind)
        throw WireError::invalidValue("notch drop kind");
    payload.kind = *kind;
    payload.data = reader.readData(NotchDropWireLimits::maxPayloadBytes);
    requireNoTrailing(reader, "notchDropPayload trailing bytes ");
    return payload;
}

void NotchDropReceipt::encodePayload(BinaryWriter& writer) const {
    writer.writeUInt64(operationID);
    writer.writeUInt8(static_cast<uint8_t>(status));
}

NotchDropReceipt NotchDropReceipt::decodePayload(BinaryReader& reader) {
    NotchDropReceipt receipt;
    receipt.operationID = reader.readUInt64();
    const std::optional<WireNotchDropReceipt> status = WireNotchDropReceiptFromRaw(reader.readUInt8());
    if (!status)
        throw WireError::invalidValue("notch drop receipt");
    receipt.status = *status;
    requireNoTrailing(reader, "notchDropReceipt trailing bytes ");
    return receipt;
}

}  // namespace control
}  // namespace ferrovel
