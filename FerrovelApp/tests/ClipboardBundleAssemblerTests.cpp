#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "FerrovelApp/Clipboard/ClipboardBundleAssembler.h"
#include "platform/Dispatch/ManualDispatch.h"
#include "testsupport/Nanoseconds.h"
#include "testsupport/TemporaryFolder.h"

using namespace ferrovel;
namespace fs = std::filesystem;

namespace {

using ferrovel::nanoseconds::second;
const std::string bundlePeer = "PEER-A";
const std::string plainUTI = "public.utf8-plain-text";
const std::string rtfUTI = "public.rtf";
const std::string htmlUTI = "public.html";

struct AssemblerRig {
    platform::ManualDispatchQueueFactory queues;
    testsupport::TemporaryFolder staging;
    std::shared_ptr<platform::FaultyFileCalls> files = std::make_shared<platform::FaultyFileCalls>();
    int64_t cap = 1'048'576;
    std::vector<ClipboardRepresentationBundle> applied;
    std::shared_ptr<ClipboardBundleAssembler> assembler;
    int partNumber = 0;

    AssemblerRig() {
        assembler = ClipboardBundleAssembler::make(queues.mainQueue(), files, [this] { return cap; });
        assembler->setOnApply(
            [this](const ClipboardRepresentationBundle& bundle) { applied.push_back(bundle); });
    }
    fs::path stage(const Bytes& bytes) { return stageIn(staging.path(), bytes); }
    fs::path stageIn(const fs::path& into, const Bytes& bytes) {
        auto path = into / (".clipboard-bundle-" + std::to_string(++partNumber));
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return path;
    }
    fs::path stage(size_t count, char fill = 'a') { return stage(Bytes(count, static_cast<uint8_t>(fill))); }
    size_t stagedCount() const {
        return static_cast<size_t>(
            std::distance(fs::directory_iterator(staging.path()), fs::directory_iterator()));
    }
    bool openPlain(uint64_t sequence, uint64_t bundleID, uint64_t bytes = 5) {
        return assembler->openOffer(bundlePeer, sequence, bundleID, {{plainUTI, bytes}});
    }
};

Bytes bundleText(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

TEST(ClipboardBundleAssembler, TheSequenceGateAdmitsOnlyNewerItems) {
    struct Case {
        const char* name;
        std::vector<uint64_t> sequences;  // offered in turn
        std::vector<bool> opened;
    };
    const std::vector<Case> cases = {
        {"zero never, then one", {0, 1}, {false, true}},
        {"a repeat is refused", {4, 4}, {true, false}},
        {"an older one is refused", {7, 6, 8}, {true, false, true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AssemblerRig rig;
        for (size_t i = 0; i < c.sequences.size(); ++i)
            EXPECT_EQ(rig.openPlain(c.sequences[i], 100 + i), c.opened[i]) << i;
    }
    // Inline bundles pass the same gate and share the memory with offers.
    AssemblerRig rig;
    EXPECT_FALSE(rig.assembler->admitInlineBundle(bundlePeer, 0));
    EXPECT_TRUE(rig.assembler->admitInlineBundle(bundlePeer, 3));
    EXPECT_FALSE(rig.openPlain(3, 1));
    EXPECT_TRUE(rig.openPlain(4, 1));
    EXPECT_FALSE(rig.assembler->admitInlineBundle(bundlePeer, 4));
    EXPECT_TRUE(rig.assembler->admitInlineBundle("PEER-B", 1));
}

TEST(ClipboardBundleAssembler, ANewerItemReplacesTheOpenOfferAndDeletesItsParts) {
    for (bool inlineBundle : {false, true}) {
        SCOPED_TRACE(inlineBundle ? "inline bundle" : "offer");
        AssemblerRig rig;
        ASSERT_TRUE(rig.assembler->openOffer(bundlePeer, 1, 10, {{plainUTI, 5}, {htmlUTI, 6}}));
        rig.assembler->acceptPart(bundlePeer, 10, 2, 0, plainUTI, rig.stage(5));
        EXPECT_EQ(rig.stagedCount(), 1u);
        if (inlineBundle) {
            EXPECT_TRUE(rig.assembler->admitInlineBundle(bundlePeer, 2));
            EXPECT_FALSE(rig.assembler->hasOpenOffer(bundlePeer));
        } else {
            EXPECT_TRUE(rig.openPlain(2, 11));
        }
        EXPECT_EQ(rig.stagedCount(), 0u);

        // The HTML part of the replaced bundle arrives late: deleted, the newer offer untouched.
        rig.assembler->acceptPart(bundlePeer, 10, 2, 1, htmlUTI, rig.stage(6));
        EXPECT_EQ(rig.stagedCount(), 0u);
        EXPECT_EQ(rig.assembler->latestSequence(bundlePeer), 2u);
        if (!inlineBundle) {
            rig.assembler->acceptPart(bundlePeer, 11, 1, 0, plainUTI, rig.stage(bundleText("hello")));
            ASSERT_EQ(rig.applied.size(), 1u);
            EXPECT_EQ(rig.applied[0].representations()[0].data, bundleText("hello"));
        }
        EXPECT_TRUE(rig.applied.size() == (inlineBundle ? 0u : 1u));
    }
}

TEST(ClipboardBundleAssembler, APartThatContradictsItsOfferAbortsTheOffer) {
    struct Case {
        const char* name;
        uint32_t batchCount;
        uint32_t batchIndex;
        std::string uti;
        size_t size;
    };
    const std::vector<Case> cases = {
        {"one byte short", 2, 1, htmlUTI, 5},     {"one byte long", 2, 1, htmlUTI, 7},
        {"another type", 2, 1, rtfUTI, 6},        {"another count", 3, 1, htmlUTI, 6},
        {"index out of range", 2, 2, htmlUTI, 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AssemblerRig rig;
        ASSERT_TRUE(rig.assembler->openOffer(bundlePeer, 9, 10, {{plainUTI, 5}, {htmlUTI, 6}}));
        rig.assembler->acceptPart(bundlePeer, 10, 2, 0, plainUTI, rig.stage(5));
        rig.assembler->acceptPart(bundlePeer, 10, c.batchCount, c.batchIndex, c.uti, rig.stage(c.size));
        EXPECT_EQ(rig.stagedCount(), 0u);
        EXPECT_FALSE(rig.assembler->hasOpenOffer(bundlePeer));
        EXPECT_EQ(rig.assembler->latestSequence(bundlePeer), std::nullopt);
        EXPECT_TRUE(rig.openPlain(1, 11));  // lower than before: the memory was cleared
        EXPECT_TRUE(rig.applied.empty());
    }
}

TEST(ClipboardBundleAssembler, ASecondPartForOneIndexDisplacesAndDeletesTheFirst) {
    AssemblerRig rig;
    ASSERT_TRUE(rig.assembler->openOffer(bundlePeer, 1, 10, {{plainUTI, 5}, {rtfUTI, 3}}));
    const auto first = rig.stage(bundleText("first"));
    rig.assembler->acceptPart(bundlePeer, 10, 2, 0, plainUTI, first);
    rig.assembler->acceptPart(bundlePeer, 10, 2, 0, plainUTI, rig.stage(bundleText("again")));
    EXPECT_FALSE(fs::exists(first));
    EXPECT_EQ(rig.stagedCount(), 1u);
    rig.assembler->acceptPart(bundlePeer, 10, 2, 1, rtfUTI, rig.stage(bundleText("rtf")));
    ASSERT_EQ(rig.applied.size(), 1u);
    EXPECT_EQ(rig.applied[0].representations()[0].data, bundleText("again"));
    EXPECT_EQ(rig.stagedCount(), 0u);
}

TEST(ClipboardBundleAssembler, CompletionAppliesWhatFitsAndDropsWhatCannotBeUnpacked) {
    const Bytes longText(4000, 'q');
    const auto packed = ClipboardPayloadCodec::compress(longText);
    ASSERT_EQ(packed.algorithm, ClipboardCompressionAlgorithm::lzfse);
    struct Part {
        std::string uti;
        uint8_t algorithm;
        uint64_t original;
        Bytes staged;
    };
    struct Case {
        const char* name;
        int64_t cap;
        std::vector<Part> parts;
        std::vector<ClipboardTextUTI> applied;  // empty: nothing applied
        int partsRead;
    };
    const std::vector<Case> cases = {
        {"the cap keeps plain text and leaves the HTML unread",
         1000,
         {{plainUTI, 0, 800, Bytes(800, 'p')}, {htmlUTI, 0, 5000, Bytes(5000, 'h')}},
         {ClipboardTextUTI::plainText},
         1},
        {"RTF alone", 1'048'576, {{rtfUTI, 0, 4, bundleText("{\\rt")}}, {ClipboardTextUTI::rtf}, 1},
        {"a packed part unpacks",
         1'048'576,
         {{plainUTI, 1, 4000, packed.payload}},
         {ClipboardTextUTI::plainText},
         1},
        {"a packed part above the cap is left unread", 1000, {{plainUTI, 1, 4000, packed.payload}}, {}, 0},
        {"an original count of 0",
         1'048'576,
         {{plainUTI, 0, 0, {}}, {rtfUTI, 0, 2, bundleText("ok")}},
         {},
         1},
        {"corrupt packing drops the whole item",
         1'048'576,
         {{rtfUTI, 0, 2, bundleText("ok")}, {htmlUTI, 1, 50, Bytes(20, 0xee)}},
         {},
         2},
        {"no cap at all", 0, {{plainUTI, 0, 3, bundleText("abc")}}, {}, 0},
        {"plain text that is not UTF-8", 1'048'576, {{plainUTI, 0, 2, Bytes{0xff, 0xfe}}}, {}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AssemblerRig rig;
        rig.cap = c.cap;
        std::vector<WireClipboardBundleMetaV2> metas;
        for (const auto& part : c.parts)
            metas.push_back({part.uti, part.algorithm, part.original, part.staged.size()});
        ASSERT_TRUE(rig.assembler->openOfferV2(bundlePeer, 1, 10, metas));
        const int opensBefore = rig.files->count(platform::FileCalls::Call::openAt);
        for (uint32_t i = 0; i < c.parts.size(); ++i)
            rig.assembler->acceptPart(bundlePeer, 10, static_cast<uint32_t>(c.parts.size()), i,
                                      c.parts[i].uti, rig.stage(c.parts[i].staged));
        // Besides the parts read, each part's folder is opened as the part arrives.
        EXPECT_EQ(rig.files->count(platform::FileCalls::Call::openAt) - opensBefore,
                  c.partsRead + static_cast<int>(c.parts.size()));
        EXPECT_EQ(rig.stagedCount(), 0u);
        EXPECT_FALSE(rig.assembler->hasOpenOffer(bundlePeer));
        EXPECT_EQ(rig.assembler->latestSequence(bundlePeer), 1u);
        if (c.applied.empty()) {
            EXPECT_TRUE(rig.applied.empty());
            continue;
        }
        ASSERT_EQ(rig.applied.size(), 1u);
        std::vector<ClipboardTextUTI> types;
        for (const auto& rep : rig.applied[0].representations())
            types.push_back(rep.uti);
        EXPECT_EQ(types, c.applied);
    }
}

TEST(ClipboardBundleAssembler, RefusesOffersItCannotAssemble) {
    AssemblerRig rig;
    EXPECT_FALSE(rig.assembler->openOfferV2(bundlePeer, 1, 10, {{plainUTI, 2, 5, 5}}));
    EXPECT_FALSE(rig.assembler->openOfferV2(bundlePeer, 1, 10, {{plainUTI, 0, 5, 6}}));
    EXPECT_FALSE(rig.assembler->openOffer(bundlePeer, 1, 10, {{"public.png", 5}}));
    EXPECT_FALSE(rig.assembler->openOffer(bundlePeer, 1, 10, {}));
    EXPECT_FALSE(rig.assembler->openOffer(bundlePeer, 1, 10, {{plainUTI, 1}, {plainUTI, 1}}));
    EXPECT_EQ(rig.assembler->latestSequence(bundlePeer), std::nullopt);
    EXPECT_FALSE(rig.assembler->hasOpenOffer(bundlePeer));
}

// The parts travel apart from their offer and can arrive first.
TEST(ClipboardBundleAssembler, APartThatOvertakesItsOfferJoinsItWhenItOpens) {
    AssemblerRig rig;
    rig.assembler->acceptPart(bundlePeer, 10, 2, 1, htmlUTI, rig.stage(bundleText("<b>x</b>")));
    EXPECT_EQ(rig.stagedCount(), 1u);
    ASSERT_TRUE(rig.assembler->openOffer(bundlePeer, 1, 10, {{plainUTI, 1}, {htmlUTI, 8}}));
    EXPECT_TRUE(rig.applied.empty());
    rig.assembler->acceptPart(bundlePeer, 10, 2, 0, plainUTI, rig.stage(bundleText("x")));
    ASSERT_EQ(rig.applied.size(), 1u);
    ASSERT_EQ(rig.applied[0].representations().size(), 2u);
    EXPECT_EQ(rig.applied[0].representations()[1].data, bundleText("<b>x</b>"));

    // One whose offer never comes goes after an offer's timeout; one held when the peer is
    // forgotten goes with it.
    const size_t before = rig.stagedCount();
    rig.assembler->acceptPart(bundlePeer, 20, 1, 0, plainUTI, rig.stage(bundleText("y")));
    rig.queues.advance(30 * second - 1);
    EXPECT_EQ(rig.stagedCount(), before + 1);
    rig.queues.advance(1);
    EXPECT_EQ(rig.stagedCount(), before);
    rig.assembler->acceptPart(bundlePeer, 21, 1, 0, plainUTI, rig.stage(bundleText("z")));
    rig.assembler->forgetPeer(bundlePeer);
    EXPECT_EQ(rig.stagedCount(), before);
    // Once offered, the held part would have joined: a bundle offered after it was forgotten waits anew.
    ASSERT_TRUE(rig.openPlain(1, 21, 1));
    EXPECT_EQ(rig.applied.size(), 1u);
}

TEST(ClipboardBundleAssembler, AnOfferLeftIncompleteExpiresAfterThirtySeconds) {
    AssemblerRig rig;
    EXPECT_EQ(rig.assembler->offerTimeout(), 30);
    ASSERT_TRUE(rig.assembler->openOffer(bundlePeer, 5, 10, {{plainUTI, 5}, {htmlUTI, 6}}));
    rig.assembler->acceptPart(bundlePeer, 10, 2, 0, plainUTI, rig.stage(5));
    rig.queues.advance(10 * second);
    // A newer offer opened at 10 s is left alone by the first one's expiry at 30 s.
    ASSERT_TRUE(rig.assembler->openOffer("PEER-B", 1, 20, {{plainUTI, 5}}));
    rig.queues.advance(20 * second - 1);
    EXPECT_EQ(rig.stagedCount(), 1u);
    rig.queues.advance(1);
    EXPECT_EQ(rig.stagedCount(), 0u);
    EXPECT_FALSE(rig.assembler->hasOpenOffer(bundlePeer));
    EXPECT_EQ(rig.assembler->latestSequence(bundlePeer), std::nullopt);
    EXPECT_TRUE(rig.assembler->hasOpenOffer("PEER-B"));

    // An offer replaced before its timer fires keeps its successor.
    ASSERT_TRUE(rig.openPlain(1, 30));
    rig.queues.advance(15 * second);
    ASSERT_TRUE(rig.openPlain(2, 31));
    rig.queues.advance(15 * second);
    EXPECT_TRUE(rig.assembler->hasOpenOffer(bundlePeer));
    EXPECT_EQ(rig.assembler->latestSequence(bundlePeer), 2u);
    // Once the assembler is gone, a pending expiry does nothing.
    rig.assembler.reset();
    rig.queues.advance(60 * second);
}

// The receive folder can change while the program runs: each part is taken from the folder it landed
// in, whichever that was, and a refused one is deleted there.
TEST(ClipboardBundleAssembler, PartsAreTakenFromTheFolderTheyLandedInAndRefusedOnesAreDeleted) {
    AssemblerRig rig;
    testsupport::TemporaryFolder moved;
    const auto count = [](const fs::path& folder) {
        return std::distance(fs::directory_iterator(folder), fs::directory_iterator());
    };
    // One bundle's parts in two folders.
    ASSERT_TRUE(rig.assembler->openOffer(bundlePeer, 1, 10, {{plainUTI, 5}, {htmlUTI, 8}}));
    rig.assembler->acceptPart(bundlePeer, 10, 2, 0, plainUTI, rig.stage(bundleText("abcde")));
    rig.assembler->acceptPart(bundlePeer, 10, 2, 1, htmlUTI,
                              rig.stageIn(moved.path(), bundleText("<b>x</b>")));
    ASSERT_EQ(rig.applied.size(), 1u);
    EXPECT_EQ(rig.applied[0].representations()[1].data, bundleText("<b>x</b>"));
    EXPECT_EQ(rig.stagedCount(), 0u);
    EXPECT_EQ(count(moved.path()), 0);

    // Refused parts go, wherever they landed: one contradicting its offer, one of a stale bundle, and
    // the held parts of an offer replaced.
    ASSERT_TRUE(rig.openPlain(2, 11));
    const auto wrongSize = rig.stageIn(moved.path(), bundleText("abc"));
    rig.assembler->acceptPart(bundlePeer, 11, 1, 0, plainUTI, wrongSize);
    EXPECT_FALSE(fs::exists(wrongSize));
    EXPECT_FALSE(rig.assembler->hasOpenOffer(bundlePeer));
    ASSERT_TRUE(rig.openPlain(3, 12));
    const auto stale = rig.stageIn(moved.path(), bundleText("abcde"));
    rig.assembler->acceptPart(bundlePeer, 11, 1, 0, plainUTI, stale);
    EXPECT_FALSE(fs::exists(stale));
    ASSERT_TRUE(rig.assembler->openOffer(bundlePeer, 4, 13, {{plainUTI, 5}, {htmlUTI, 8}}));
    const auto held = rig.stageIn(moved.path(), bundleText("abcde"));
    rig.assembler->acceptPart(bundlePeer, 13, 2, 0, plainUTI, held);
    EXPECT_TRUE(fs::exists(held));
    ASSERT_TRUE(rig.openPlain(5, 14));
    EXPECT_FALSE(fs::exists(held));
    EXPECT_EQ(rig.applied.size(), 1u);

    // A path that names no file in a folder, or only through a link, leaves everything as it was.
    const auto linked = moved.path() / "linked";
    fs::create_directory_symlink(rig.staging.path(), linked);
    const auto behind = rig.stage(bundleText("abcde"));
    for (const auto& path :
         {rig.staging.path() / "..", fs::path("relative") / "part", linked / behind.filename()})
        rig.assembler->acceptPart(bundlePeer, 14, 1, 0, plainUTI, path);
    EXPECT_TRUE(fs::exists(behind));
    EXPECT_TRUE(rig.assembler->hasOpenOffer(bundlePeer));
    EXPECT_EQ(rig.applied.size(), 1u);
}

}  // namespace
