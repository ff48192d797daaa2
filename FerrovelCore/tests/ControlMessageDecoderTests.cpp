#include <gtest/gtest.h>

#include <functional>

#include "FerrovelCore/Codec/BinaryWriter.h"
#include "FerrovelCore/Wire/ControlMessage.h"

using namespace ferrovel;
using namespace ferrovel::control;

namespace {

// A frame of the given kind whose payload the test writes by hand.
Bytes decoderFrame(uint8_t kind, const std::function<void(BinaryWriter&)>& payload = {}) {
    BinaryWriter w;
    w.writeUInt32(0x4652564C);
    w.writeUInt16(3);
    w.writeUInt8(kind);
    if (payload)
        payload(w);
    return w.take();
}

Bytes textField(std::string_view s) {
    return Bytes(s.begin(), s.end());
}

struct ErrorCase {
    const char* what;
    Bytes frame;
    WireError expected;
};

void expectControlRefusals(const std::vector<ErrorCase>& cases) {
    for (const ErrorCase& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            const ControlMessage decoded = ControlMessage::decode(c.frame);
            ADD_FAILURE() << "decoded as " << decoded.traceLabel();
        } catch (const WireError& e) {
            EXPECT_EQ(e, c.expected) << "got: " << e.what();
        }
    }
}

WireError invalidControl(const std::string& textField) {
    return WireError::invalidValue(textField);
}

}  // namespace

TEST(ControlMessageDecoder, RefusesBadFrames) {
    std::vector<ErrorCase> cases = {
        {"another magic", {0, 0, 0, 1, 0, 3, 24}, invalidControl("bad magic 1")},
        {"3 bytes", {0x46, 0x52, 0x56}, WireError::truncated(4, 3)},
        {"no kind byte", {0x46, 0x52, 0x56, 0x4C, 0, 3}, WireError::truncated(1, 0)},
        {"no version", {0x46, 0x52, 0x56, 0x4C, 0}, WireError::truncated(2, 1)},
    };
    for (int kind : {0, 14, 28, 38, 44, 57, 60, 67, 255}) {
        cases.push_back(
            {"unlisted kind", decoderFrame(static_cast<uint8_t>(kind)), WireError::unknownTag(kind)});
    }
    expectControlRefusals(cases);
}

TEST(ControlMessageDecoder, RefusesBadSessionPayloads) {
    expectControlRefusals({
        {"hello role 3",
         decoderFrame(1,
                      [](BinaryWriter& w) {
                          w.writeUInt16(3);
                          w.writeUInt8(3);
                      }),
         invalidControl("bad role 3")},
        {"hello device name not UTF-8",
         decoderFrame(1,
                      [](BinaryWriter& w) {
                          w.writeUInt16(3);
                          w.writeUInt8(1);
                          w.writeString("id");
                          w.writeData(Bytes{0xC3, 0x28});
                      }),
         invalidControl("hello deviceName: invalid utf8")},
        {"hello device ID over 1024",
         decoderFrame(1,
                      [](BinaryWriter& w) {
                          w.writeUInt16(3);
                          w.writeUInt8(2);
                          w.writeData(Bytes(1025, 'a'));
                      }),
         invalidControl("hello deviceID length 1025 exceeds limit 1024")},
        {"pairReveal device name over 1024",
         decoderFrame(10,
                      [](BinaryWriter& w) {
                          w.writeData(Bytes{});
                          w.writeData(Bytes{});
                          w.writeData(Bytes{});
                          w.writeString("mac");
                          w.writeData(Bytes(1025, 'n'));
                      }),
         invalidControl("pairReveal deviceName length 1025 exceeds limit 1024")},
        {"pairReveal machine ID over 128",
         decoderFrame(10,
                      [](BinaryWriter& w) {
                          for (int i = 0; i < 3; ++i)
                              w.writeData(Bytes{});
                          w.writeData(Bytes(129, 'm'));
                      }),
         invalidControl("pairReveal machineID length 129 exceeds limit 128")},
        {"pairRequest key longer than the frame",
         decoderFrame(2,
                      [](BinaryWriter& w) {
                          w.writeUInt32(10);
                          w.writeRawBytes(Bytes(9, 0));
                      }),
         WireError::lengthOverflow(10, 9)},
        {"loginWindowKey of 31 bytes", decoderFrame(62, [](BinaryWriter& w) { w.writeData(Bytes(31, 1)); }),
         invalidControl("loginWindowKey length 31")},
        {"loginWindowKey of 33 bytes", decoderFrame(62, [](BinaryWriter& w) { w.writeData(Bytes(33, 1)); }),
         invalidControl("loginWindowKey length 33 exceeds limit 32")},
        {"heartbeat short", decoderFrame(8, [](BinaryWriter& w) { w.writeUInt32(1); }),
         WireError::truncated(8, 4)},
    });
}

TEST(ControlMessageDecoder, ReadsSessionFieldsAsTheyAreMeant) {
    // Lenient Booleans: any non-zero byte is true.
    EXPECT_EQ(ControlMessage::decode(decoderFrame(5, [](BinaryWriter& w) { w.writeUInt8(2); })),
              ControlMessage(PairResult{true}));
    EXPECT_EQ(ControlMessage::decode(decoderFrame(11, [](BinaryWriter& w) { w.writeUInt8(0xFF); })),
              ControlMessage(PairSasConfirm{true}));
    // A refusal reason this side does not know reads as unspecified.
    EXPECT_EQ(ControlMessage::decode(decoderFrame(54, [](BinaryWriter& w) { w.writeUInt8(5); })),
              ControlMessage(PairingRefused{WirePairingRefusal::unspecified}));
    EXPECT_EQ(ControlMessage::decode(decoderFrame(62, [](BinaryWriter& w) { w.writeData(Bytes{}); })),
              ControlMessage(LoginWindowKey{}));
    // The pairing reveal carries the machine ID as text; the character rule is not its concern.
    const ControlMessage reveal = ControlMessage::decode(decoderFrame(10, [](BinaryWriter& w) {
        for (int i = 0; i < 3; ++i)
            w.writeData(Bytes{});
        w.writeString("mac with spaces");
        w.writeString("");
    }));
    EXPECT_EQ(reveal.as<PairReveal>()->machineID, "mac with spaces");
}

TEST(ControlMessageDecoder, RefusesBadDisplayAndMeshPayloads) {
    auto count16 = [](uint8_t kind, uint16_t count) {
        return decoderFrame(kind, [&](BinaryWriter& w) { w.writeUInt16(count); });
    };
    auto rosterPeer = [](Bytes machineID, Bytes fingerprint) {
        return decoderFrame(50, [&](BinaryWriter& w) {
            w.writeUInt16(1);
            w.writeData(machineID);
            w.writeData(fingerprint);
        });
    };
    auto wake = [](std::vector<std::pair<uint8_t, Bytes>> endpoints) {
        return decoderFrame(33, [&](BinaryWriter& w) {
            w.writeUInt8(static_cast<uint8_t>(endpoints.size()));
            for (const auto& [kind, mac] : endpoints) {
                w.writeUInt8(kind);
                w.writeRawBytes(mac);
            }
        });
    };
    auto activity = [](uint8_t participating, uint8_t forceAwake, uint32_t threshold) {
        return decoderFrame(34, [&](BinaryWriter& w) {
            w.writeUInt64(1);
            w.writeUInt8(participating);
            w.writeUInt32(0);
            w.writeUInt8(forceAwake);
            w.writeUInt32(threshold);
        });
    };
    auto settingsEntry = [](Bytes key, Bytes value, Bytes editor) {
        return decoderFrame(58, [&](BinaryWriter& w) {
            w.writeUInt16(1);
            w.writeData(key);
            w.writeData(value);
            w.writeUInt64(1);
            w.writeData(editor);
        });
    };
    const Bytes unicast = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
    expectControlRefusals({
        {"65 displays", count16(22, 65), invalidControl("displaySet count 65")},
        {"257 offsets", count16(23, 257), invalidControl("arrangement count 257")},
        {"1025 origins", count16(27, 1025), invalidControl("displayArrangement count 1025")},
        {"1025 seats", count16(48, 1025), invalidControl("mesh seat count 1025")},
        {"1025 identities", count16(49, 1025), invalidControl("screenIdentity count 1025")},
        {"33 roster peers", count16(50, 33), invalidControl("mesh roster count 33")},
        {"65 settings", count16(58, 65), invalidControl("meshSettings entry count 65")},
        {"display cut short",
         decoderFrame(22,
                      [](BinaryWriter& w) {
                          w.writeUInt16(1);
                          w.writeUInt32(1);
                      }),
         WireError::truncated(4, 0)},
        {"offset machine ID not UTF-8",
         decoderFrame(23,
                      [](BinaryWriter& w) {
                          w.writeUInt16(1);
                          w.writeData(Bytes{0xFF});
                      }),
         invalidControl("bad machineID utf8")},
        {"offset machine ID over 128",
         decoderFrame(23,
                      [](BinaryWriter& w) {
                          w.writeUInt16(1);
                          w.writeData(Bytes(129, 'm'));
                      }),
         invalidControl("arrangement machineID length 129 exceeds limit 128")},
        {"arrangement editor not UTF-8",
         decoderFrame(23,
                      [](BinaryWriter& w) {
                          w.writeUInt16(0);
                          w.writeUInt64(1);
                          w.writeData(Bytes{0xC0, 0x80});
                      }),
         invalidControl("bad arrangement editor utf8")},
        {"origin machine ID not UTF-8",
         decoderFrame(27,
                      [](BinaryWriter& w) {
                          w.writeUInt16(1);
                          w.writeData(Bytes{0xED, 0xA0, 0x80});
                      }),
         invalidControl("bad machineID utf8")},
        {"displayArrangement editor not UTF-8",
         decoderFrame(27,
                      [](BinaryWriter& w) {
                          w.writeUInt16(0);
                          w.writeUInt64(1);
                          w.writeData(Bytes{0x80});
                      }),
         invalidControl("bad displayArrangement editor utf8")},
        {"screen uuid not UTF-8",
         decoderFrame(49,
                      [](BinaryWriter& w) {
                          w.writeUInt16(1);
                          w.writeUInt32(1);
                          w.writeData(Bytes{0xFE});
                      }),
         invalidControl("bad screen uuid")},
        {"screen fallback over 128",
         decoderFrame(49,
                      [](BinaryWriter& w) {
                          w.writeUInt16(1);
                          w.writeUInt32(1);
                          w.writeString("u");
                          w.writeData(Bytes(129, 'f'));
                      }),
         invalidControl("screen fallback length 129 exceeds limit 128")},
        {"mesh seat fallback not UTF-8",
         decoderFrame(48,
                      [](BinaryWriter& w) {
                          w.writeUInt16(1);
                          w.writeString("m");
                          w.writeString("u");
                          w.writeData(Bytes{0xF8});
                      }),
         invalidControl("bad mesh screen fallback")},
        {"mesh content hash over 64",
         decoderFrame(48,
                      [](BinaryWriter& w) {
                          w.writeUInt16(0);
                          w.writeUInt64(1);
                          w.writeString("e");
                          w.writeData(Bytes(65, 'h'));
                      }),
         invalidControl("mesh contentHash length 65 exceeds limit 64")},
        {"mesh editor not UTF-8",
         decoderFrame(48,
                      [](BinaryWriter& w) {
                          w.writeUInt16(0);
                          w.writeUInt64(1);
                          w.writeData(Bytes{0xFF});
                      }),
         invalidControl("bad mesh editor")},
        {"roster fingerprint of 31", rosterPeer(textField("m"), Bytes(31, 1)),
         invalidControl("roster fingerprint length 31")},
        {"roster fingerprint of 33", rosterPeer(textField("m"), Bytes(33, 1)),
         invalidControl("roster fingerprint length 33 exceeds limit 32")},
        {"roster empty machine ID", rosterPeer({}, Bytes(32, 1)), invalidControl("bad roster machineID")},
        {"roster machine ID not UTF-8", rosterPeer({0xC3}, Bytes(32, 1)),
         invalidControl("bad roster machineID")},
        {"wake group MAC", wake({{1, {0x01, 0x00, 0x5E, 0x00, 0x00, 0x01}}}),
         invalidControl("invalid wake endpoint")},
        {"wake zero MAC", wake({{1, Bytes(6, 0x00)}}), invalidControl("invalid wake endpoint")},
        {"wake broadcast MAC", wake({{2, Bytes(6, 0xFF)}}), invalidControl("invalid wake endpoint")},
        {"wake duplicate MAC", wake({{1, unicast}, {2, unicast}}),
         invalidControl("duplicate wake endpoint MAC")},
        {"wake kind 3", wake({{3, unicast}}), invalidControl("wake endpoint kind 3")},
        {"wake count 9", decoderFrame(33, [](BinaryWriter& w) { w.writeUInt8(9); }),
         invalidControl("wake endpoint count 9")},
        {"wake MAC cut short",
         decoderFrame(33,
                      [](BinaryWriter& w) {
                          w.writeUInt8(1);
                          w.writeUInt8(1);
                          w.writeUInt16(1);
                      }),
         WireError::truncated(6, 2)},
        {"awdlHost of 65 bytes",
         decoderFrame(21,
                      [](BinaryWriter& w) {
                          w.writeUInt16(1);
                          w.writeData(Bytes(65, 'h'));
                      }),
         invalidControl("awdlHost length 65 exceeds limit 64")},
        {"awdlHost not UTF-8",
         decoderFrame(21,
                      [](BinaryWriter& w) {
                          w.writeUInt16(1);
                          w.writeData(Bytes{0xFF});
                      }),
         invalidControl("bad awdlHost utf8")},
        {"ethernet with an SSID",
         decoderFrame(59,
                      [](BinaryWriter& w) {
                          w.writeUInt8(2);
                          w.writeString("Home");
                      }),
         invalidControl("networkContext ssid with non-wifi kind")},
        {"wifi SSID not UTF-8",
         decoderFrame(59,
                      [](BinaryWriter& w) {
                          w.writeUInt8(1);
                          w.writeData(Bytes{0xFF});
                      }),
         invalidControl("bad networkContext ssid")},
        {"SSID over 64",
         decoderFrame(59,
                      [](BinaryWriter& w) {
                          w.writeUInt8(1);
                          w.writeData(Bytes(65, 's'));
                      }),
         invalidControl("networkContext ssid length 65 exceeds limit 64")},
        {"participating byte 2", activity(2, 0, 300),
         invalidControl("meshActivity.participating non-canonical bool byte 2")},
        {"forceAwake byte 7", activity(1, 7, 300),
         invalidControl("meshActivity.forceAwake non-canonical bool byte 7")},
        {"threshold 600", activity(1, 0, 600), invalidControl("meshActivity idleThresholdSec 600")},
        {"threshold 0", activity(0, 0, 0), invalidControl("meshActivity idleThresholdSec 0")},
        {"settings value of 513", settingsEntry(textField("k"), Bytes(513, 1), textField("m")),
         invalidControl("meshSettings value length 513 exceeds limit 512")},
        {"settings key not UTF-8", settingsEntry({0xFF}, {}, textField("m")),
         invalidControl("bad meshSettings key")},
        {"settings editor not UTF-8", settingsEntry(textField("k"), {}, {0xFF}),
         invalidControl("bad meshSettings editor")},
        {"settings editor over 128", settingsEntry(textField("k"), {}, Bytes(129, 'e')),
         invalidControl("meshSettings editor length 129 exceeds limit 128")},
    });
}

TEST(ControlMessageDecoder, ReadsDisplayAndMeshFieldsAsTheyAreMeant) {
    // A link kind added later reads as unknown.
    EXPECT_EQ(ControlMessage::decode(decoderFrame(59,
                                                  [](BinaryWriter& w) {
                                                      w.writeUInt8(9);
                                                      w.writeData(Bytes{});
                                                  })),
              ControlMessage(NetworkContext{NetworkLinkContext::unknown()}));
    // A repeated settings key keeps the later entry.
    const ControlMessage settings = ControlMessage::decode(decoderFrame(58, [](BinaryWriter& w) {
        w.writeUInt16(2);
        for (uint8_t value : {1, 2}) {
            w.writeString("a");
            w.writeData(Bytes{value});
            w.writeUInt64(value);
            w.writeString("m");
        }
    }));
    const MeshSettingsDocument& document = settings.as<MeshSettings>()->document;
    ASSERT_EQ(document.entries.size(), 1u);
    EXPECT_EQ(document.entries.at("a"), (MeshSettingsEntry{Bytes{2}, {2, "m"}}));
    // An empty list is a valid list.
    EXPECT_EQ(ControlMessage::decode(decoderFrame(33, [](BinaryWriter& w) { w.writeUInt8(0); })),
              ControlMessage(WakeEndpoints{}));
}

TEST(ControlMessageDecoder, RefusesBadControlPayloads) {
    auto hint = [](uint8_t active, uint8_t edge) {
        return decoderFrame(37, [&](BinaryWriter& w) {
            w.writeUInt8(active);
            w.writeUInt8(edge);
            w.writeInt32(0);
            w.writeInt32(0);
        });
    };
    auto selection = [](Bytes id) { return decoderFrame(47, [&](BinaryWriter& w) { w.writeData(id); }); };
    expectControlRefusals({
        {"edge 4", hint(1, 4), invalidControl("edgeApproachHint edge 4")},
        {"active byte 2", hint(2, 0), invalidControl("edgeApproachHint.active non-canonical bool byte 2")},
        {"edge checked before the coordinates",
         decoderFrame(37,
                      [](BinaryWriter& w) {
                          w.writeUInt8(0);
                          w.writeUInt8(9);
                      }),
         invalidControl("edgeApproachHint edge 9")},
        {"selection with a space", selection(textField("mac mini")),
         invalidControl("jumpSwitcherSelection machineID charset")},
        {"selection empty", selection({}), invalidControl("jumpSwitcherSelection machineID empty")},
        {"selection not UTF-8", selection({0xC3, 0x28}),
         invalidControl("jumpSwitcherSelection machineID utf8")},
        {"selection over 128", selection(Bytes(129, 'm')),
         invalidControl("data length 129 exceeds limit 128")},
        {"hotkey not UTF-8", decoderFrame(40, [](BinaryWriter& w) { w.writeData(Bytes{0xFF}); }),
         invalidControl("jumpSwitcherToggle hotkey utf8")},
        {"hotkey over 64", decoderFrame(40, [](BinaryWriter& w) { w.writeData(Bytes(65, 'k')); }),
         invalidControl("jumpSwitcherToggle hotkey length 65 exceeds limit 64")},
        {"pointer lock byte 2", decoderFrame(64, [](BinaryWriter& w) { w.writeUInt8(2); }),
         invalidControl("pointerLockState non-canonical bool byte 2")},
        {"claim cut short", decoderFrame(25, [](BinaryWriter& w) { w.writeInt32(1); }),
         WireError::truncated(4, 0)},
    });
    EXPECT_EQ(ControlMessage::decode(hint(1, 3)), ControlMessage(EdgeApproachHint{true, 3, 0, 0}));
    EXPECT_EQ(ControlMessage::decode(decoderFrame(40, [](BinaryWriter& w) { w.writeString(""); })),
              ControlMessage(JumpSwitcherToggle{""}));
    EXPECT_EQ(ControlMessage::decode(selection(textField("Az09-._"))),
              ControlMessage(JumpSwitcherSelection{"Az09-._"}));
}
