#include <gtest/gtest.h>

#include <functional>

#include "FerrovelCore/Clipboard/ClipboardRepresentationBundle.h"
#include "FerrovelCore/Codec/BinaryWriter.h"
#include "FerrovelCore/Wire/ControlMessage.h"

using namespace ferrovel;
using namespace ferrovel::control;

namespace {

Bytes clipboardFrame(uint8_t kind, const std::function<void(BinaryWriter&)>& payload) {
    BinaryWriter w;
    w.writeUInt32(0x4652564C);
    w.writeUInt16(3);
    w.writeUInt8(kind);
    payload(w);
    return w.take();
}

std::optional<std::string> clipboardWireError(const Bytes& bytes) {
    try {
        (void)ControlMessage::decode(bytes);
    } catch (const WireError& e) {
        return std::string(e.what());
    }
    return std::nullopt;
}

std::optional<ClipboardBundleError::Kind> bundleError(const Bytes& bytes) {
    try {
        (void)ControlMessage::decode(bytes);
    } catch (const ClipboardBundleError& e) {
        return e.kind();
    }
    return std::nullopt;
}

Bytes offerNamed(const Bytes& name) {
    return clipboardFrame(29, [&](BinaryWriter& w) {
        w.writeUInt64(1);
        w.writeUInt16(1);
        w.writeData(name);
        w.writeString("public.data");
        w.writeUInt64(10);
    });
}

const std::string plainUTI = "public.utf8-plain-text";

}  // namespace

TEST(ControlMessageClipboardDecoder, AcceptsOnlyPlainFileNamesInOffers) {
    for (std::string_view bad : {"..", ".", "a/b", "/etc", ""}) {
        SCOPED_TRACE(std::string(bad));
        EXPECT_EQ(clipboardWireError(offerNamed(Bytes(bad.begin(), bad.end()))), "offer name");
    }
    EXPECT_EQ(clipboardWireError(offerNamed(Bytes{'a', 0, 'b'})), "offer name");
    for (std::string_view good : {"report.final.pdf", "...", ".hidden"}) {
        SCOPED_TRACE(std::string(good));
        const ControlMessage m = ControlMessage::decode(offerNamed(Bytes(good.begin(), good.end())));
        EXPECT_EQ(m.as<ClipboardOffer>()->files.at(0).name, good);
    }
    EXPECT_EQ(clipboardWireError(clipboardFrame(29,
                                                [](BinaryWriter& w) {
                                                    w.writeUInt64(1);
                                                    w.writeUInt16(513);
                                                })),
              "offer count 513");
}

TEST(ControlMessageClipboardDecoder, ReadsTheOptionalOffsetOfARequest) {
    const Bytes twelve = clipboardFrame(30, [](BinaryWriter& w) {
        w.writeUInt64(5);
        w.writeUInt32(2);
    });
    EXPECT_EQ(ControlMessage::decode(twelve), ControlMessage(ClipboardRequest{5, 2, 0}));
    const Bytes sixteen = clipboardFrame(30, [](BinaryWriter& w) {
        w.writeUInt64(5);
        w.writeUInt32(2);
        w.writeUInt32(9);
    });
    try {
        (void)ControlMessage::decode(sixteen);
        FAIL();
    } catch (const WireError& e) {
        EXPECT_EQ(e, WireError::truncated(8, 4));
    }
}

TEST(ControlMessageClipboardDecoder, ChecksDeclaredSizesOfSecondVersionBundles) {
    auto repV2 = [](uint32_t declared) {
        return clipboardFrame(55, [&](BinaryWriter& w) {
            w.writeUInt64(1);
            w.writeUInt16(1);
            w.writeString(plainUTI);
            w.writeUInt8(1);
            w.writeUInt32(declared);
            w.writeData(Bytes{1, 2});
            w.writeUInt8(0);
        });
    };
    EXPECT_EQ(clipboardWireError(repV2(0)), "bundle v2 declared bytes 0");
    EXPECT_EQ(clipboardWireError(repV2(67'108'865)), "bundle v2 declared bytes 67108865");
    EXPECT_NO_THROW(ControlMessage::decode(repV2(67'108'864)));

    auto metaV2 = [](uint64_t original, uint64_t transfer) {
        return clipboardFrame(56, [&](BinaryWriter& w) {
            w.writeUInt64(1);
            w.writeUInt64(2);
            w.writeUInt16(1);
            w.writeString(plainUTI);
            w.writeUInt8(1);
            w.writeUInt64(original);
            w.writeUInt64(transfer);
            w.writeUInt8(1);
        });
    };
    EXPECT_EQ(clipboardWireError(metaV2(10, 0)), "bundle offer v2 declared bytes");
    EXPECT_EQ(clipboardWireError(metaV2(67'108'865, 10)), "bundle offer v2 declared bytes");
    EXPECT_NO_THROW(ControlMessage::decode(metaV2(67'108'864, 1)));
}

TEST(ControlMessageClipboardDecoder, RefusesBundleCountsBeforeReadingElements) {
    auto countOnly = [](uint8_t kind, uint16_t count, bool withBundleID) {
        return clipboardFrame(kind, [&](BinaryWriter& w) {
            w.writeUInt64(1);
            if (withBundleID)
                w.writeUInt64(2);
            w.writeUInt16(count);
        });
    };
    EXPECT_EQ(clipboardWireError(countOnly(31, 4, false)), "bundle rep count 4");
    EXPECT_EQ(clipboardWireError(countOnly(32, 4, true)), "bundle offer meta count 4");
    EXPECT_EQ(clipboardWireError(countOnly(55, 4, false)), "bundle v2 rep count 4");
    EXPECT_EQ(clipboardWireError(countOnly(56, 4, true)), "bundle offer v2 meta count 4");
}

TEST(ControlMessageClipboardDecoder, PassesOnTheBundleValidatorsErrors) {
    using Kind = ClipboardBundleError::Kind;
    auto bundle = [](std::vector<WireClipboardTextRep> reps) {
        return ControlMessage(ClipboardBundle{1, std::move(reps), false}).encodeChecked();
    };
    auto bundleV2 = [](std::vector<WireClipboardTextRepV2> reps) {
        return ControlMessage(ClipboardBundleV2{1, std::move(reps), false}).encodeChecked();
    };
    auto offer = [](std::vector<WireClipboardBundleMeta> metas) {
        return ControlMessage(ClipboardBundleOffer{1, 2, std::move(metas), false}).encodeChecked();
    };
    auto offerV2 = [](std::vector<WireClipboardBundleMetaV2> metas) {
        return ControlMessage(ClipboardBundleOfferV2{1, 2, std::move(metas), false}).encodeChecked();
    };
    EXPECT_EQ(bundleError(bundle({})), Kind::tooManyRepresentations);
    EXPECT_EQ(bundleError(bundle({{"public.plain-text", {}}})), Kind::unknownUTI);
    EXPECT_EQ(bundleError(bundle({{"PUBLIC.RTF", {}}})), Kind::unknownUTI);
    EXPECT_EQ(bundleError(bundle({{"public.rtf", {}}, {"public.rtf", {}}})), Kind::duplicateUTI);
    EXPECT_EQ(bundleError(offer({})), Kind::tooManyRepresentations);
    EXPECT_EQ(bundleError(offer({{"public.html", 1}, {"public.html", 2}})), Kind::duplicateUTI);
    EXPECT_EQ(bundleError(bundleV2({{plainUTI, 0, 10, Bytes(9, 1)}})), Kind::declaredSizeMismatch);
    EXPECT_EQ(bundleError(bundleV2({{plainUTI, 2, 10, Bytes(10, 1)}})), Kind::unknownCompression);
    EXPECT_EQ(bundleError(bundleV2({{"text", 1, 10, Bytes(9, 1)}})), Kind::unknownUTI);
    EXPECT_EQ(bundleError(offerV2({{plainUTI, 0, 10, 11}})), Kind::declaredSizeMismatch);
    EXPECT_EQ(bundleError(offerV2({{plainUTI, 2, 10, 10}})), Kind::unknownCompression);
    // Compressed representations do not compare sizes, and plain text is not required here.
    EXPECT_EQ(bundleError(bundleV2({{"public.rtf", 1, 10, Bytes(3, 1)}})), std::nullopt);
    EXPECT_EQ(bundleError(offerV2({{"public.html", 1, 10, 3}})), std::nullopt);
    EXPECT_EQ(bundleError(bundle({{"public.rtf", {}}, {"public.html", {}}, {plainUTI, {}}})), std::nullopt);
}

TEST(ControlMessageClipboardDecoder, RefusesBadNotchDrops) {
    auto payload = [](uint8_t kind, size_t bytes) {
        return clipboardFrame(35, [&](BinaryWriter& w) {
            w.writeUInt64(1);
            w.writeUInt8(kind);
            w.writeData(Bytes(bytes, 'x'));
        });
    };
    auto receipt = [](uint8_t status) {
        return clipboardFrame(36, [&](BinaryWriter& w) {
            w.writeUInt64(1);
            w.writeUInt8(status);
        });
    };
    EXPECT_EQ(clipboardWireError(payload(3, 1)), "notch drop kind");
    EXPECT_EQ(clipboardWireError(payload(1, 262'145)), "data length 262145 exceeds limit 262144");
    EXPECT_NO_THROW(ControlMessage::decode(payload(2, 262'144)));
    EXPECT_EQ(clipboardWireError(receipt(0)), "notch drop receipt");
    EXPECT_EQ(clipboardWireError(receipt(5)), "notch drop receipt");
    EXPECT_EQ(ControlMessage::decode(receipt(4)),
              ControlMessage(NotchDropReceipt{1, WireNotchDropReceipt::rejected}));
}

TEST(ControlMessageClipboardDecoder, RefusesBadClipboardUpdates) {
    EXPECT_EQ(clipboardWireError(clipboardFrame(6, [](BinaryWriter& w) { w.writeData(Bytes{0xFF}); })),
              "uti: invalid utf8");
    EXPECT_EQ(clipboardWireError(clipboardFrame(6, [](BinaryWriter& w) { w.writeData(Bytes(1025, 'u')); })),
              "uti length 1025 exceeds limit 1024");
    EXPECT_EQ(clipboardWireError(clipboardFrame(6,
                                                [](BinaryWriter& w) {
                                                    w.writeString("u");
                                                    w.writeData(Bytes{});
                                                })),
              "truncated: expected 1 bytes, 0 available");
    EXPECT_EQ(ControlMessage::decode(clipboardFrame(6,
                                                    [](BinaryWriter& w) {
                                                        w.writeString("u");
                                                        w.writeData(Bytes{1});
                                                        w.writeUInt8(9);
                                                    })),
              ControlMessage(ClipboardUpdate{"u", Bytes{1}, true}));
    EXPECT_EQ(clipboardWireError(clipboardFrame(29,
                                                [](BinaryWriter& w) {
                                                    w.writeUInt64(1);
                                                    w.writeUInt16(1);
                                                    w.writeString("a");
                                                    w.writeData(Bytes{0xFF});
                                                })),
              "file uti: invalid utf8");
}
