// Offline wake seams: the derivation from a two-Mac placement, the JSON form, and the per-peer store
// over a defaults database that counts its writes.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "FerrovelApp/WakeCoordinator/OfflineWakeSeam.h"
#include "FerrovelApp/WakeCoordinator/WakeSeamStore.h"
#include "testsupport/RecordingDefaults.h"

namespace ferrovel {
namespace {

const MachineID here("m-here");
const MachineID desk("m-desk");
// The pairing fingerprint the seams carry. The store tests ask with variants of it, so it has to
// be long enough to shorten by a byte or to change in one bit.
const Bytes deskPrint(32, 0xd5);

Display seamDisplay(uint32_t id, double x, double y, double width, double height) {
    return Display{DisplayID(id), Rect(x, y, width, height), 2.0};
}

// This Mac's displays at their own frames; the peer's displays moved by an offset.
LayoutPlacement placement(std::vector<Display> locals, std::vector<Display> peers, Point peerOffset = {}) {
    LayoutPlacement p;
    p.machines[here] = Machine{here, std::move(locals)};
    p.machines[desk] = Machine{desk, std::move(peers)};
    // The peer gets an offset entry even when it is zero; the local machine gets none, so its
    // frames are also its places in the layout.
    p.offsets[desk] = peerOffset;
    return p;
}

// Peer and fingerprint are fixed to the desk, which leaves a case to state just the local display,
// its edge and the span along that edge.
OfflineWakeSeam seam(uint32_t seamDisplay, OfflineWakeEdge edge, double from, double to) {
    return OfflineWakeSeam{desk.raw, deskPrint, DisplayID(seamDisplay), edge, from, to};
}

// Comparing the text form makes the order of the seams count along with their fields, and a
// failing case prints both lists readably.
std::string seamsText(const std::vector<OfflineWakeSeam>& seams) {
    return nlohmann::json(seams).dump();
}

TEST(OfflineWakeSeam, DerivesTheTouchingStretches) {
    using E = OfflineWakeEdge;
    // Per-display origins move both displays here. Display 1 then covers y 50 to 850 and the peer
    // y 150 to 450, so they share 150 to 450 in the layout. Taking off display 1's shift of 50
    // gives the expected 100 to 400.
    LayoutPlacement shifted;
    shifted.machines[here] = Machine{here, {seamDisplay(1, 0, 0, 1000, 800)}};
    shifted.machines[desk] = Machine{desk, {seamDisplay(7, 0, 0, 500, 300)}};
    shifted.virtualOrigins[DisplayRef{here, DisplayID(1)}] = Point{1000, 50};
    shifted.virtualOrigins[DisplayRef{desk, DisplayID(7)}] = Point{2000, 150};
    LayoutPlacement onlyPeer = placement({}, {seamDisplay(7, 0, 0, 100, 100)});
    // The helper adds an entry for the local machine even with no displays, so the entry has to be
    // erased to get a layout that lacks the machine itself.
    onlyPeer.machines.erase(here);

    struct Case {
        const char* what;
        LayoutPlacement layout;
        std::vector<OfflineWakeSeam> expected;
    };
    // In the first case the peer covers y 100 to 1180 and display 1 ends at 900, hence the span
    // 100 to 900. Edges may miss each other by one point, as a gap (1441) or as an overlap (-799 +
    // 800 = 1). A shared corner has a span of length zero and gives no seam. In the last case, the
    // spans 0 to 500 and 500 to 1080 meet but stay two seams, one for each peer display.
    const Case cases[] = {
        {"the peer right of display 1, lower",
         placement({seamDisplay(1, 0, 0, 1440, 900)}, {seamDisplay(7, 0, 0, 1920, 1080)}, {1440, 100}),
         {seam(1, E::right, 100, 900)}},
        {"one point away still touches",
         placement({seamDisplay(1, 0, 0, 1440, 900)}, {seamDisplay(7, 0, 0, 1920, 1080)}, {1441, 100}),
         {seam(1, E::right, 100, 900)}},
        {"one and a half points away does not",
         placement({seamDisplay(1, 0, 0, 1440, 900)}, {seamDisplay(7, 0, 0, 1920, 1080)}, {1441.5, 100}),
         {}},
        {"the peer left of display 1, within a point",
         placement({seamDisplay(1, 0, 0, 1440, 900)}, {seamDisplay(7, 0, 0, 800, 600)}, {-799, 0}),
         {seam(1, E::left, 0, 600)}},
        {"the peer above display 1",
         placement({seamDisplay(1, 0, 0, 1440, 900)}, {seamDisplay(7, 0, 0, 800, 600)}, {200, -600}),
         {seam(1, E::top, 200, 1000)}},
        {"meeting only at a corner",
         placement({seamDisplay(1, 0, 0, 1440, 900)}, {seamDisplay(7, 0, 0, 800, 600)}, {1440, 900}),
         {}},
        {"no local Mac in the placement", onlyPeer, {}},
        {"no peer displays", placement({seamDisplay(1, 0, 0, 1440, 900)}, {}), {}},
        {"the span is in the local display's own frame", shifted, {seam(1, E::right, 100, 400)}},
        // Display 1 (0,0 1440x900) and display 2 right of it (1440,0 1920x1080), listed out of
        // order. The peer's display 3 sits left of display 1, 4 below it (and left of display 2's
        // lower part), 5 and 6 right of display 2, 6 the upper one.
        {"two local displays: display, then edge as text, then span start",
         placement({seamDisplay(2, 1440, 0, 1920, 1080), seamDisplay(1, 0, 0, 1440, 900)},
                   {seamDisplay(3, -1000, 0, 1000, 900), seamDisplay(4, 0, 900, 1440, 800),
                    seamDisplay(5, 3360, 500, 800, 580), seamDisplay(6, 3360, 0, 800, 500)}),
         {seam(1, E::bottom, 0, 1440), seam(1, E::left, 0, 900), seam(2, E::left, 900, 1080),
          seam(2, E::right, 0, 500), seam(2, E::right, 500, 1080)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(seamsText(OfflineWakeSeam::derive(c.layout, here, desk, deskPrint)), seamsText(c.expected));
    }
}

TEST(OfflineWakeSeam, JsonHasTheSixKeysAndDecodingRequiresEach) {
    // The values sit at the ends of their ranges: bytes 0 and 255, a display number too large for
    // a signed 32-bit integer, and a fractional span start.
    const OfflineWakeSeam original =
        OfflineWakeSeam{desk.raw, {0, 7, 255}, DisplayID(4000000000u), OfflineWakeEdge::bottom, 12.5, 640};
    const nlohmann::json json = original;
    // The library compares numbers by value across integer and floating types, so the literal 640
    // equals the span end stored as a double.
    EXPECT_EQ(json, nlohmann::json::parse(R"({"peerMachineID":"m-desk","peerFingerprint":[0,7,255],
        "localDisplayID":4000000000,"edge":"bottom","crossAxisMin":12.5,"crossAxisMax":640})"));
    EXPECT_EQ(json.get<OfflineWakeSeam>(), original);

    for (const char* key :
         {"peerMachineID", "peerFingerprint", "localDisplayID", "edge", "crossAxisMin", "crossAxisMax"}) {
        SCOPED_TRACE(key);
        // A fresh copy for each key, so exactly one key is missing at a time and no other absence
        // can cause the throw.
        nlohmann::json missing = json;
        missing.erase(key);
        EXPECT_THROW((void)missing.get<OfflineWakeSeam>(), nlohmann::json::exception);
    }
    for (const char* edge : {"left", "right", "top", "bottom"})
        EXPECT_EQ(offlineWakeEdgeRawValue(*OfflineWakeEdgeFromRaw(edge)), std::string(edge));
    // Edge names match by exact case; an unknown name gives an empty optional instead of an
    // exception.
    EXPECT_FALSE(OfflineWakeEdgeFromRaw("Left"));
}

class WakeSeamStoreTest : public ::testing::Test {
protected:
    // Declared before the store because members are initialized in order and the store is built
    // over it.
    std::shared_ptr<testsupport::RecordingDefaultsStore> defaults =
        std::make_shared<testsupport::RecordingDefaultsStore>();
    std::shared_ptr<WakeSeamStore> store = WakeSeamStore::make(defaults);
    // Spelled out instead of built with the store's own function, so a change of the key format,
    // which would orphan saved entries, fails a test.
    const std::string key = "app.ferrovel.offlineWakeSeams.m-desk";
    const std::vector<OfflineWakeSeam> both = {seam(1, OfflineWakeEdge::right, 100, 900),
                                               seam(2, OfflineWakeEdge::left, 0, 1080)};

    // Goes around the store, to plant values that its own save would not write.
    void storeRaw(platform::DefaultsValue value) { defaults->set(key, std::move(value)); }
    // Wraps the text as bytes, the kind of value the store reads; the same JSON held as a text
    // value is rejected further down.
    static platform::DefaultsValue data(const std::string& json) {
        return platform::DefaultsValue::Data(json.begin(), json.end());
    }
};

TEST_F(WakeSeamStoreTest, SavesUnderThePeersKeyAndWritesOnlyChanges) {
    EXPECT_EQ(WakeSeamStore::key("m-desk"), key);
    store->save(both, desk.raw);
    store->save(both, desk.raw);
    // The second save held the same list, so it must not reach the database.
    EXPECT_EQ(defaults->writes(key), 1u);
    const auto stored = defaults->dataForKey(key);
    ASSERT_TRUE(stored);
    // Parsed before comparing, so key order and spacing in the stored bytes do not matter.
    EXPECT_EQ(nlohmann::json::parse(*stored), nlohmann::json(both));

    store->save({}, desk.raw);
    EXPECT_EQ(defaults->writes(key), 2u);
    // An empty list is written as a list and counts as a change; the entry is not removed.
    EXPECT_EQ(defaults->dataForKey(key), (platform::DefaultsValue::Data{'[', ']'}));

    // Seams that cannot be written as JSON leave the entry as it was.
    store->save(both, desk.raw);
    std::vector<OfflineWakeSeam> unwritable = both;
    // A lone 0xff byte is not valid UTF-8, and the JSON library throws when asked to dump such a
    // string. The save before this one was the third write, so the count has to stay at 3.
    unwritable[0].peerMachineID = "m-\xff";
    store->save(unwritable, desk.raw);
    EXPECT_EQ(defaults->writes(key), 3u);
    EXPECT_EQ(store->seams(desk.raw, deskPrint, {DisplayID(1), DisplayID(2)}), both);
}

TEST_F(WakeSeamStoreTest, LeavesOutButKeepsTheSeamsOfDetachedDisplays) {
    store->save(both, desk.raw);
    // Display 9 has no seam and display 1 is not attached, which leaves the seam of display 2.
    EXPECT_EQ(store->seams(desk.raw, deskPrint, {DisplayID(2), DisplayID(9)}),
              std::vector<OfflineWakeSeam>{both[1]});
    EXPECT_TRUE(store->seams(desk.raw, deskPrint, {}).empty());
    EXPECT_EQ(store->seams(desk.raw, deskPrint, {DisplayID(1), DisplayID(2)}), both);
    // The filtering happens on reading alone. Were the shortened list written back, a display
    // plugged in again would have lost its seam.
    EXPECT_EQ(defaults->writes(key), 1u);
    EXPECT_TRUE(store->seams("m-attic", deskPrint, {DisplayID(1)}).empty());
}

TEST_F(WakeSeamStoreTest, ClearsTheEntryOfAnotherIdentity) {
    Bytes repaired = deskPrint;
    // Flips one bit of the last byte, so a comparison that stops early would take the two
    // fingerprints for equal.
    repaired[31] ^= 1;
    std::vector<OfflineWakeSeam> otherMac = both;
    // Just the second seam names the other Mac: checking the first entry is not enough, and one
    // mismatch discards the whole list.
    otherMac[1].peerMachineID = "m-attic";
    struct Case {
        const char* what;
        std::vector<OfflineWakeSeam> stored;
        Bytes asked;
    };
    const Case cases[] = {
        {"a re-paired fingerprint", both, repaired},
        {"a shorter fingerprint", both, Bytes(deskPrint.begin(), deskPrint.end() - 1)},
        {"an empty fingerprint", both, {}},
        {"a seam naming another Mac", otherMac, deskPrint},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Planted anew for each case, since the load before it removed the entry.
        storeRaw(data(seamsText(c.stored)));
        EXPECT_TRUE(store->seams(desk.raw, c.asked, {DisplayID(1), DisplayID(2)}).empty());
        EXPECT_FALSE(defaults->hasObject(key));
        // The next load, with the stored identity, finds nothing.
        EXPECT_TRUE(store->seams(desk.raw, deskPrint, {DisplayID(1), DisplayID(2)}).empty());
    }
}

TEST_F(WakeSeamStoreTest, AValueThatDoesNotDecodeIsRemovedAndGivesNoSeams) {
    const std::string good = seamsText({both[0]});
    nlohmann::json badEdge = nlohmann::json(both);
    badEdge[1]["edge"] = "middle";
    nlohmann::json badByte = nlohmann::json(both);
    // 256 would become 0 if it were narrowed to a byte unchecked, and so pass for a valid
    // fingerprint value.
    badByte[0]["peerFingerprint"][0] = 256;
    nlohmann::json negativeDisplay = nlohmann::json(both);
    // Converted to an unsigned 32-bit number, -1 would turn into the valid-looking display
    // 4294967295.
    negativeDisplay[0]["localDisplayID"] = -1;
    nlohmann::json textSpan = nlohmann::json(both);
    textSpan[0]["crossAxisMin"] = "100";
    nlohmann::json missing = nlohmann::json(both);
    missing[1].erase("crossAxisMax");
    struct Case {
        const char* what;
        platform::DefaultsValue value;
    };
    // Several of these spoil one seam and leave its neighbour intact; the value is still dropped
    // as a whole. The entry with the stray 3 is made by cutting the brackets off a good one-seam
    // list and adding an element.
    const Case cases[] = {
        {"not JSON", data("[{\"peerMachineID\":")},
        {"an object, not a list", data(nlohmann::json(both[0]).dump())},
        {"an unknown edge", data(badEdge.dump())},
        {"a fingerprint value over 255", data(badByte.dump())},
        {"a negative display", data(negativeDisplay.dump())},
        {"a span written as text", data(textSpan.dump())},
        {"a missing key", data(missing.dump())},
        {"a list entry that is no object", data("[" + good.substr(1, good.size() - 2) + ",3]")},
        {"text instead of data", platform::DefaultsValue(good)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        storeRaw(c.value);
        EXPECT_TRUE(store->seams(desk.raw, deskPrint, {DisplayID(1), DisplayID(2)}).empty());
        EXPECT_FALSE(defaults->hasObject(key));
    }
    // A good value stored after the failures loads again, so a rejected one leaves no lasting mark
    // on the store.
    storeRaw(data(good));
    EXPECT_EQ(store->seams(desk.raw, deskPrint, {DisplayID(1)}), std::vector<OfflineWakeSeam>{both[0]});
}

}  // namespace
}  // namespace ferrovel
