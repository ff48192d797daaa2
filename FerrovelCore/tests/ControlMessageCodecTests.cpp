#include <gtest/gtest.h>

#include <set>

#include "FerrovelCore/Wire/CapabilityFlags.h"
#include "FerrovelCore/Wire/ControlMessage.h"

using namespace ferrovel;
using namespace ferrovel::control;

namespace {

Bytes codecBytes(std::string_view text) {
    return Bytes(text.begin(), text.end());
}
Bytes filled(size_t count, uint8_t value) {
    return Bytes(count, value);
}

Bytes frameHeader(uint8_t kind) {
    return {0x46, 0x52, 0x56, 0x4C, 0x00, 0x03, kind};
}

Bytes withExtra(Bytes frame, size_t count) {
    frame.insert(frame.end(), count, 0xAB);
    return frame;
}

}  // namespace

// One message of every kind, with fields that exercise each layout (shared with the fuzz target).
std::vector<ControlMessage> controlMessageSamples() {
    MeshSettingsDocument settings;
    settings.entries["app.ferrovel.settings.lockHotkey"] = {codecBytes("ctrl-opt-L"),
                                                            {1'700'000'000'000, "mac-b"}};
    settings.entries["app.ferrovel.settings.clipboardDirection"] = {filled(512, 7), {5, "mac-a"}};
    return {
        Hello{3, DeviceRole::client, "device-1", "Anna’s Mac", filled(32, 0x11)},
        PairRequest{filled(65, 1)},
        PairResponse{filled(65, 2)},
        PairConfirm{filled(32, 3)},
        PairResult{true},
        ClipboardUpdate{"public.utf8-plain-text", codecBytes("hello"), true},
        Capabilities{CapabilityFlags::clipboard | CapabilityFlags::sleepSync | (1ull << 63)},
        Heartbeat{0xFEDCBA9876543210ull},
        PairCommit{filled(32, 4)},
        PairReveal{filled(32, 5), filled(16, 6), filled(32, 7), "mac-a", "Studio"},
        PairSasConfirm{false},
        SessionKeyOffer{filled(32, 8)},
        SessionKeyAccept{filled(32, 9)},
        UdpProbe{1},
        UdpProbeAck{2},
        MotionEndpoint{4000, "fe80::1%awdl0"},
        DisplaySet{{{1, -1440, 0, 1440, 900, 200}, {2, 0, 0, 2560, 1440, 100}}},
        Arrangement{{{"mac-a", 0, 0}, {"mac-b", -1440, 120}}, 9, "mac-a"},
        Unpair{},
        ControlClaim{-1, 2},
        ControlRelease{},
        DisplayArrangement{{{"mac-a", 1, 0, 0}, {"mac-b", 7, 1440, -30}}, 3, "mac-b"},
        ClipboardOffer{77, {{"report.pdf", "com.adobe.pdf", 123456}, {"...", "public.data", 0}}},
        ClipboardRequest{77, 1, 4096},
        ClipboardBundle{
            5,
            {{"public.utf8-plain-text", codecBytes("hi")}, {"public.html", codecBytes("<b>hi</b>")}},
            false},
        ClipboardBundleOffer{6, 60, {{"public.utf8-plain-text", 10}, {"public.rtf", 5000}}, true},
        WakeEndpoints{
            {WireWakeEndpoint(Bytes{0x00, 0x1C, 0x42, 0x01, 0x02, 0x03}, WakeInterfaceKind::ethernet),
             WireWakeEndpoint(Bytes{0x02, 0x1C, 0x42, 0x01, 0x02, 0x03}, WakeInterfaceKind::wifi)}},
        MeshActivity{MeshActivityFrame::validate(42, true, 12345, false, 900)},
        NotchDropPayload{8, WireNotchDropKind::links, codecBytes("https://example.org")},
        NotchDropReceipt{8, WireNotchDropReceipt::opened},
        EdgeApproachHint{true, 3, -5, 1000},
        PeerWillSleep{},
        JumpSwitcherToggle{"⌃⌥J"},
        PeerWillQuit{},
        DragHandoff{DragHandoffRecord{DragHandoffRecord::Cancel{{7, 8}, 3, DragCancelReason::user}}},
        WakeDisplay{},
        JumpSwitcherSelection{"Mac-mini.local_2"},
        MeshArrangement{{{"mac-a", "37D8832A-2D66-02CA-B9F7-8F30A301B230", "fallback-1", 0, 0},
                         {"mac-b", "", "builtin-2", 1440, 0}},
                        11,
                        "mac-a",
                        "9f86d081884c7d659a2feaa0c55ad015"},
        ScreenIdentitySet{{{1, "37D8832A-2D66-02CA-B9F7-8F30A301B230", "fb"}, {2, "", "builtin"}}},
        MeshRoster{{{"mac-a", filled(32, 0xAA)}, {"mac-b", filled(32, 0xBB)}}},
        PairingRefused{WirePairingRefusal::pairedMacLimit},
        ClipboardBundleV2{
            7,
            {{"public.utf8-plain-text", 0, 3, codecBytes("abc")}, {"public.rtf", 1, 4000, filled(100, 0x5A)}},
            true},
        ClipboardBundleOfferV2{
            8, 80, {{"public.html", 1, 67'108'864, 1000}, {"public.rtf", 0, 20, 20}}, false},
        MeshSettings{settings},
        NetworkContext{{NetworkLinkKind::wifi, "Home"}},
        DragGesture{DragGestureMessage{DragGestureMessage::Keepalive{{9, 10}}}},
        LoginWindowKey{filled(32, 0xCD)},
        LockScreen{},
        PointerLockState{true},
        SleepNow{},
        DragGesturePiece{3, 1, 2, filled(40, 0x6B)},
    };
}

TEST(ControlMessageCodec, EveryKindSurvivesEncodingAndDecoding) {
    std::set<uint8_t> kinds;
    for (const ControlMessage& message : controlMessageSamples()) {
        SCOPED_TRACE(message.traceLabel());
        kinds.insert(static_cast<uint8_t>(message.kind()));
        const Bytes frame = message.encodeChecked();
        ASSERT_FALSE(frame.empty());
        EXPECT_EQ(Bytes(frame.begin(), frame.begin() + 7), frameHeader(static_cast<uint8_t>(message.kind())));
        EXPECT_EQ(ControlMessage::decode(frame), message);
        EXPECT_EQ(message.encode(), frame);
    }
    EXPECT_EQ(kinds.size(), std::variant_size_v<ControlMessage::Payload>);
}

TEST(ControlMessageCodec, RoundTripsListsAtTheirLimits) {
    std::vector<WireDisplay> displays(64, WireDisplay{1, 2, 3, 4, 5, 6});
    std::vector<WireArrangementOffset> offsets(256, WireArrangementOffset{"m", 1, 2});
    std::vector<WireDisplayVirtualOrigin> origins(1024, WireDisplayVirtualOrigin{"m", 1, 2, 3});
    std::vector<WireMeshSeat> seats(1024, WireMeshSeat{"m", "u", "f", 1, 2});
    std::vector<WireScreenIdentity> identities(1024, WireScreenIdentity{1, "u", "f"});
    std::vector<WireMeshPeer> peers(32, WireMeshPeer{"m", Bytes(32, 1)});
    std::vector<WireClipboardFileMeta> files(512, WireClipboardFileMeta{"a.txt", "public.plain-text", 1});
    MeshSettingsDocument document;
    for (int i = 0; i < 64; ++i)
        document.entries["k" + std::to_string(i)] = {Bytes(1, 1), {1, "m"}};
    const ControlMessage messages[] = {
        DisplaySet{displays},
        Arrangement{offsets, 1, "m"},
        DisplayArrangement{origins, 1, "m"},
        MeshArrangement{seats, 1, "m", std::string(64, 'h')},
        ScreenIdentitySet{identities},
        MeshRoster{peers},
        ClipboardOffer{1, files},
        MeshSettings{document},
        NotchDropPayload{1, WireNotchDropKind::text, Bytes(262'144, 'x')},
    };
    for (const ControlMessage& message : messages) {
        SCOPED_TRACE(message.traceLabel());
        EXPECT_EQ(ControlMessage::decode(message.encodeChecked()), message);
    }
}

TEST(ControlMessageCodec, ProducesTheKnownBytes) {
    struct Case {
        const char* what;
        ControlMessage message;
        Bytes expected;
    };
    auto frame = [](uint8_t kind, Bytes payload) {
        Bytes bytes = frameHeader(kind);
        for (uint8_t b : payload)
            bytes.push_back(b);
        return bytes;
    };
    const Case cases[] = {
        {"unpair", Unpair{}, {0x46, 0x52, 0x56, 0x4C, 0x00, 0x03, 0x18}},
        {"sleepNow", SleepNow{}, {0x46, 0x52, 0x56, 0x4C, 0x00, 0x03, 0x41}},
        {"peerWillQuit", PeerWillQuit{}, {0x46, 0x52, 0x56, 0x4C, 0x00, 0x03, 0x29}},
        {"pairingRefused",
         PairingRefused{WirePairingRefusal::pairedMacLimit},
         {0x46, 0x52, 0x56, 0x4C, 0x00, 0x03, 0x36, 0x01}},
        {"pointerLockState", PointerLockState{true}, {0x46, 0x52, 0x56, 0x4C, 0x00, 0x03, 0x40, 0x01}},
        {"capabilities", Capabilities{1}, frame(7, {0, 0, 0, 0, 0, 0, 0, 1})},
        {"controlClaim", ControlClaim{-1, 2}, frame(25, {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 2})},
        {"motionEndpoint without host", MotionEndpoint{4000, std::nullopt},
         frame(21, {0x0F, 0xA0, 0, 0, 0, 0})},
        {"wakeEndpoints", WakeEndpoints{{WireWakeEndpoint(Bytes{2, 1, 2, 3, 4, 5}, WakeInterfaceKind::wifi)}},
         frame(33, {1, 2, 2, 1, 2, 3, 4, 5})},
        {"networkContext ethernet", NetworkContext{{NetworkLinkKind::ethernet, "ignored"}},
         frame(59, {2, 0, 0, 0, 0})},
        {"networkContext wifi", NetworkContext{{NetworkLinkKind::wifi, "ab"}},
         frame(59, {1, 0, 0, 0, 2, 'a', 'b'})},
        {"meshActivity", MeshActivity{MeshActivityFrame::validate(1, true, 2, false, 300)},
         frame(34, {0, 0, 0, 0, 0, 0, 0, 1, 1, 0, 0, 0, 2, 0, 0, 0, 0x01, 0x2C})},
        {"clipboardRequest", ClipboardRequest{1, 2, 3},
         frame(30, {0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 3})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.message.encodeChecked(), c.expected);
    }
}

TEST(ControlMessageCodec, WritesMeshSettingsInAscendingKeyOrder) {
    MeshSettingsDocument document;
    document.entries["b"] = {Bytes{2}, {2, "m"}};
    document.entries["a"] = {Bytes{1}, {1, "m"}};
    const Bytes frame = ControlMessage(MeshSettings{document}).encodeChecked();
    // count, then the first key's block: 00 00 00 01 'a'
    const Bytes start(frame.begin() + 7, frame.begin() + 14);
    EXPECT_EQ(start, (Bytes{0, 2, 0, 0, 0, 1, 'a'}));
}

TEST(ControlMessageCodec, NormalisesWhatHasOneWireForm) {
    // An empty host and a non-wifi SSID have no bytes of their own; they come back absent.
    EXPECT_EQ(ControlMessage::decode(ControlMessage(MotionEndpoint{9, ""}).encodeChecked()),
              ControlMessage(MotionEndpoint{9, std::nullopt}));
    EXPECT_EQ(
        ControlMessage::decode(ControlMessage(NetworkContext{{NetworkLinkKind::other, "x"}}).encodeChecked()),
        ControlMessage(NetworkContext{{NetworkLinkKind::other, std::nullopt}}));
    EXPECT_EQ(
        ControlMessage::decode(ControlMessage(NetworkContext{{NetworkLinkKind::wifi, ""}}).encodeChecked()),
        ControlMessage(NetworkContext{{NetworkLinkKind::wifi, std::nullopt}}));
}

TEST(ControlMessageCodec, RefusesToEncodeAnOfferOfMoreThan512Files) {
    std::vector<WireClipboardFileMeta> files(513, WireClipboardFileMeta{"f", "public.data", 1});
    const ControlMessage tooMany = ClipboardOffer{1, files};
    EXPECT_TRUE(tooMany.encode().empty());
    try {
        (void)tooMany.encodeChecked();
        FAIL() << "expected a refusal";
    } catch (const WireError& e) {
        EXPECT_EQ(e, WireError::invalidValue("offer count 513"));
    }
    files.pop_back();
    EXPECT_FALSE(ControlMessage(ClipboardOffer{1, files}).encode().empty());
}

TEST(ControlMessageCodec, RefusesToEncodeListsLongerThanTheirCountField) {
    const ControlMessage displays = DisplaySet{std::vector<WireDisplay>(65'536)};
    EXPECT_TRUE(displays.encode().empty());
    std::vector<WireWakeEndpoint> endpoints(
        256, WireWakeEndpoint(Bytes{2, 0, 0, 0, 0, 1}, WakeInterfaceKind::wifi));
    EXPECT_TRUE(ControlMessage(WakeEndpoints{endpoints}).encode().empty());
}

TEST(ControlMessageCodec, AcceptsAnyVersionAndIgnoresTrailingBytesOfOlderKinds) {
    EXPECT_EQ(ControlMessage::decode(Bytes{0x46, 0x52, 0x56, 0x4C, 0x00, 0x07, 0x18}),
              ControlMessage(Unpair{}));
    const ControlMessage older[] = {
        Unpair{},
        ControlRelease{},
        PeerWillSleep{},
        PeerWillQuit{},
        WakeDisplay{},
        Hello{1, DeviceRole::host, "d", "n", {}},
        Capabilities{5},
        ClipboardRequest{1, 2, 3},
        Arrangement{{{"m", 1, 2}}, 1, "e"},
        NetworkContext{{NetworkLinkKind::ethernet, std::nullopt}},
        ClipboardBundle{1, {{"public.rtf", Bytes{1}}}, false},
    };
    for (const ControlMessage& message : older) {
        SCOPED_TRACE(message.traceLabel());
        EXPECT_EQ(ControlMessage::decode(withExtra(message.encodeChecked(), 3)), message);
    }
}

TEST(ControlMessageDecoder, RefusesTrailingBytesOfNewerKinds) {
    struct Case {
        ControlMessage message;
        size_t extra;
        const char* text;
    };
    const Case cases[] = {
        {LockScreen{}, 2, "lockScreen trailing bytes 2"},
        {SleepNow{}, 1, "sleepNow trailing bytes 1"},
        {SleepNow{}, 3, "sleepNow trailing bytes 3"},
        {PointerLockState{false}, 1, "pointerLockState trailing bytes 1"},
        {PairingRefused{WirePairingRefusal::pairedMacLimit}, 1, "pairingRefused trailing bytes 1"},
        {EdgeApproachHint{false, 0, 1, 2}, 4, "edgeApproachHint trailing bytes 4"},
        {JumpSwitcherToggle{"x"}, 1, "jumpSwitcherToggle trailing bytes 1"},
        {JumpSwitcherSelection{"mac"}, 2, "jumpSwitcherSelection trailing bytes 2"},
        {MeshActivity{MeshActivityFrame::validate(1, false, 0, false, 300)}, 1,
         "meshActivity trailing bytes 1"},
        {MeshSettings{}, 5, "meshSettings trailing bytes 5"},
        {NotchDropPayload{1, WireNotchDropKind::text, Bytes{1}}, 1, "notchDropPayload trailing bytes 1"},
        {NotchDropReceipt{1, WireNotchDropReceipt::copied}, 2, "notchDropReceipt trailing bytes 2"},
        {LoginWindowKey{Bytes(32, 1)}, 1, "loginWindowKey length 32"},
        {LoginWindowKey{}, 1, "loginWindowKey length 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ControlMessage::decode(c.message.encodeChecked()), c.message);
        try {
            (void)ControlMessage::decode(withExtra(c.message.encodeChecked(), c.extra));
            ADD_FAILURE() << "decoded with trailing bytes";
        } catch (const WireError& e) {
            EXPECT_EQ(e, WireError::invalidValue(c.text));
        }
    }
}

TEST(ControlMessageCodec, TellsDroppableDragFramesApart) {
    EXPECT_TRUE(ControlMessage::payloadFailureIsDroppable(frameHeader(42)));
    EXPECT_TRUE(ControlMessage::payloadFailureIsDroppable(withExtra(frameHeader(61), 9)));
    EXPECT_TRUE(ControlMessage::payloadFailureIsDroppable(Bytes{0x46, 0x52, 0x56, 0x4C, 0x12, 0x34, 61}));
    EXPECT_FALSE(ControlMessage::payloadFailureIsDroppable(frameHeader(6)));
    EXPECT_FALSE(ControlMessage::payloadFailureIsDroppable(frameHeader(200)));
    EXPECT_FALSE(ControlMessage::payloadFailureIsDroppable(Bytes{0x46, 0x52, 0x56, 0x4D, 0x00, 0x03, 42}));
    EXPECT_FALSE(ControlMessage::payloadFailureIsDroppable(Bytes{0x46, 0x52, 0x56, 0x4C, 0x00, 0x03}));
    EXPECT_FALSE(ControlMessage::payloadFailureIsDroppable(Bytes{}));
}

TEST(ControlMessageCodec, LabelsEachKindByItsCaseName) {
    EXPECT_EQ(ControlMessage(UdpProbe{1}).traceLabel(), "udpProbe");
    EXPECT_EQ(ControlMessage(DisplayArrangement{}).traceLabel(), "displayArrangement");
    EXPECT_EQ(ControlMessage(SleepNow{}).traceLabel(), "sleepNow");
    EXPECT_EQ(ControlMessage(ClipboardBundleOfferV2{}).traceLabel(), "clipboardBundleOfferV2");
    EXPECT_STREQ(controlKindName(58), "meshSettings");
    EXPECT_EQ(controlKindName(28), nullptr);
}
