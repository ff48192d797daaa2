#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "FerrovelCore/Bytes.h"
#include "FerrovelCore/Wire/ControlKind.h"
#include "FerrovelCore/Clipboard/WireClipboard.h"

// Payloads of the kinds that carry clipboard content and offers, file pulls and notch drops.
namespace ferrovel::control {

// A plain clipboard item inline.
struct ClipboardUpdate {
    std::string uti;  // at most 1,024 bytes
    Bytes data;
    bool concealed = false;
    FERROVEL_CONTROL_KIND(ClipboardUpdate, clipboardUpdate);
};

// Copied files offered under offerID; at most 512 (encoding more fails with "offer count N").
struct ClipboardOffer {
    uint64_t offerID = 0;
    std::vector<WireClipboardFileMeta> files;
    FERROVEL_CONTROL_KIND(ClipboardOffer, clipboardOffer);
};

// Asks for file fileIndex of offer offerID from byte offset on; an older sender omits the offset.
struct ClipboardRequest {
    uint64_t offerID = 0;
    uint32_t fileIndex = 0;
    uint64_t offset = 0;
    FERROVEL_CONTROL_KIND(ClipboardRequest, clipboardRequest);
};

// A rich bundle inline: 1 to 3 representations.
struct ClipboardBundle {
    uint64_t sequence = 0;
    std::vector<WireClipboardTextRep> representations;
    bool concealed = false;
    FERROVEL_CONTROL_KIND(ClipboardBundle, clipboardBundle);
};

// The metadata of a rich bundle whose bytes follow over the bulk channel under bundleID.
struct ClipboardBundleOffer {
    uint64_t sequence = 0;
    uint64_t bundleID = 0;
    std::vector<WireClipboardBundleMeta> metas;
    bool concealed = false;
    FERROVEL_CONTROL_KIND(ClipboardBundleOffer, clipboardBundleOffer);
};

struct ClipboardBundleV2 {
    uint64_t sequence = 0;
    std::vector<WireClipboardTextRepV2> representations;
    bool concealed = false;
    FERROVEL_CONTROL_KIND(ClipboardBundleV2, clipboardBundleV2);
};

struct ClipboardBundleOfferV2 {
    uint64_t sequence = 0;
    uint64_t bundleID = 0;
    std::vector<WireClipboardBundleMetaV2> metas;
    bool concealed = false;
    FERROVEL_CONTROL_KIND(ClipboardBundleOfferV2, clipboardBundleOfferV2);
};

// Text or links dropped on the notch panel for this Mac; the bytes are opaque here (at most 256 KiB).
struct NotchDropPayload {
    uint64_t operationID = 0;
    WireNotchDropKind kind = WireNotchDropKind::text;
    Bytes data;
    FERROVEL_CONTROL_KIND(NotchDropPayload, notchDropPayload);
};

struct NotchDropReceipt {
    uint64_t operationID = 0;
    WireNotchDropReceipt status = WireNotchDropReceipt::delivered;
    FERROVEL_CONTROL_KIND(NotchDropReceipt, notchDropReceipt);
};

}  // namespace ferrovel::control
