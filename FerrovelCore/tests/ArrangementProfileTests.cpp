/*
 * Checks the JSON form of ArrangementProfile in both directions and at its limits. A sample
 * profile goes through encodeJSON and back through decodeJSON, while hand-written texts reach the
 * decoder through decodeText, which turns a string into Bytes first. profileText assembles such
 * texts from a seam, an origins and a lastModified part, so a refusal case can spoil one part and
 * keep the rest valid. A refusal in either direction is expected as nlohmann's json::exception,
 * and the last test feeds randomly edited bytes to the decoder to see that no other exception gets
 * out.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>

#include <nlohmann/json.hpp>

#include "FerrovelCore/Arrangement/ArrangementProfile.h"
#include "FerrovelCore/tests/ArrangementTestSupport.h"

using namespace ferrovel;
using namespace arrangement_test;
using nlohmann::json;

namespace {

// Holds a display ID at the top of the 32-bit range, negative coordinates and fractions such as
// .125 and .25 that a double stores exactly. Callers alter the copy they get, and one writes
// through authoredSeam with ->, so the seam has to stay set here.
ArrangementProfile sampleProfile() {
    ArrangementProfile p;
    p.topologyID = "c5c72820e8029d51";
    p.virtualOrigins = {{ref("a", 1), Point{0, 0}},
                        {ref("a", 4294967295u), Point{-1920.5, 12.25}},
                        {ref("b", 7), Point{1440, 100}}};
    p.authoredSeam = AuthoredSeam{DisplayID(1), DisplayID(7), SeamSide::right, 100.5};
    p.lastModified = ProfileInstant{787000000.125};
    return p;
}

Bytes profileBytes(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

ArrangementProfile decodeText(const std::string& text) {
    const Bytes bytes = profileBytes(text);
    return ArrangementProfile::decodeJSON(bytes);
}

// A valid profile in the form the store writes, with one part replaced.
std::string profileText(const std::string& seam, const std::string& origins,
                        const std::string& lastModified = "\"lastModified\": 787000000.5") {
    // lastModified arrives as a whole member, key included, so a caller can append further members
    // to it; the nesting test adds "extra" that way.
    std::string text = "{\"topologyID\": \"t\", " + lastModified + ", \"virtualOrigins\": " + origins;
    // An empty seam leaves the key out altogether, which is a different input from the text null.
    if (!seam.empty())
        text += ", \"authoredSeam\": " + seam;
    return text + "}";
}

// Origins form a flat array in which each key object is followed by its value object, so one
// origin takes two elements.
const std::string kOneOrigin = R"([{"machineID": "a", "displayID": 1}, {"x": 10, "y": -20.5}])";
const std::string kSeam =
    R"({"localDisplayID": 1, "peerDisplayID": 2, "side": "left", "crossAxisOffset": -3})";

}  // namespace

TEST(ArrangementProfileCodec, RoundTripsWithAndWithoutSeamOrOrigins) {
    ArrangementProfile noSeam = sampleProfile();
    noSeam.authoredSeam.reset();
    // Only topologyID is set, so the round trip also covers the default lastModified and an empty
    // origin map.
    ArrangementProfile empty;
    empty.topologyID = "e3b0c44298fc1c14";
    for (const auto& profile : {sampleProfile(), noSeam, empty}) {
        const Bytes encoded = profile.encodeJSON();
        EXPECT_EQ(ArrangementProfile::decodeJSON(encoded), profile);
    }
    const Bytes encodedNoSeam = noSeam.encodeJSON();
    // An absent seam is written as no key at all, not as null, although the decoder accepts null
    // too.
    EXPECT_FALSE(json::parse(encodedNoSeam).contains("authoredSeam"));
    const Bytes encodedEmpty = empty.encodeJSON();
    // An empty map still has to be written as [], because the decoder refuses a profile without
    // virtualOrigins.
    EXPECT_EQ(json::parse(encodedEmpty).at("virtualOrigins"), json::array());
}

TEST(ArrangementProfileCodec, WritesTheStoredForm) {
    ArrangementProfile p;
    p.topologyID = "t";
    // Listed with b first but expected with a first: origins are written in key order, machine
    // before display, so a/10 precedes b/2 although 10 is the greater number.
    p.virtualOrigins = {{ref("b", 2), Point{3, 4}}, {ref("a", 10), Point{1.5, -2}}};
    p.authoredSeam = AuthoredSeam{DisplayID(10), DisplayID(2), SeamSide::bottom, -7.5};
    p.lastModified = ProfileInstant::fromUnixMs(978307201500);  // 1.5 s after 2001-01-01
    const Bytes encoded = p.encodeJSON();
    // Compared as text, so the order of members counts and so does the form of numbers: the
    // coordinate 3 is written as 3.0, while display IDs stay integers.
    EXPECT_EQ(
        std::string(encoded.begin(), encoded.end()),
        R"({"topologyID":"t","authoredSeam":{"localDisplayID":10,"peerDisplayID":2,"side":"bottom",)"
        R"("crossAxisOffset":-7.5},"lastModified":1.5,"virtualOrigins":[{"machineID":"a","displayID":10},)"
        R"({"x":1.5,"y":-2.0},{"machineID":"b","displayID":2},{"x":3.0,"y":4.0}]})");

    // The seam's own JSON conversion gives the stored seam object.
    EXPECT_EQ(json(*p.authoredSeam), json::parse(encoded).at("authoredSeam"));
    EXPECT_EQ(json::parse(encoded).at("authoredSeam").get<AuthoredSeam>(), *p.authoredSeam);

    // The JSON conversion gives the same object.
    const json viaAdl = p;
    // Parsed objects compare by content, so this holds whatever order the conversion adds its
    // members in.
    EXPECT_EQ(viaAdl, json::parse(encoded));
    EXPECT_EQ(viaAdl.get<ArrangementProfile>(), p);
}

TEST(ArrangementProfileCodec, ReadsWhatTheStoreWritesInAnyOrder) {
    const auto p = decodeText(profileText(kSeam, kOneOrigin));
    EXPECT_EQ(p.topologyID, "t");
    EXPECT_EQ(p.lastModified, (ProfileInstant{787000000.5}));
    EXPECT_EQ(p.virtualOrigins, (VirtualOriginMap{{ref("a", 1), Point{10, -20.5}}}));
    EXPECT_EQ(p.authoredSeam, (AuthoredSeam{DisplayID(1), DisplayID(2), SeamSide::left, -3}));

    // Later pairs for the same display win; extra keys anywhere are ignored; a null seam is no seam.
    const auto q = decodeText(R"({"extra": [1, 2], "virtualOrigins": [
        {"displayID": 1, "machineID": "a", "more": true}, {"y": 1, "x": 2},
        {"machineID": "a", "displayID": 1}, {"x": 5, "y": 6, "z": 0}],
        "authoredSeam": null, "lastModified": 0, "topologyID": "u"})");
    // Both pairs name a/1: the first gives (2, 1), the second replaces it with (5, 6), and one
    // entry is left.
    EXPECT_EQ(q.virtualOrigins, (VirtualOriginMap{{ref("a", 1), Point{5, 6}}}));
    EXPECT_FALSE(q.authoredSeam.has_value());
    EXPECT_EQ(q.topologyID, "u");

    // Machine IDs are taken as they are, without the wire's character rule.
    const auto r = decodeText(profileText("", R"([{"machineID": "not a wire id/é", "displayID": 4294967295},
                                                 {"x": 0, "y": 0}])"));
    // 4294967295 is 2^32 - 1, the highest ID that fits in 32 bits; one more is refused in the next
    // test.
    EXPECT_EQ(r.virtualOrigins.begin()->first,
              (DisplayRef{MachineID("not a wire id/é"), DisplayID(4294967295u)}));
}

TEST(ArrangementProfileDecoder, RefusesWhatTheRecordDoesNotAllow) {
    struct Case {
        const char* what;
        std::string text;
    };
    // Some cases guard against silent repair. 4294967296 cut to 32 bits would become display 0,
    // and three elements leave a key without its value. In the UTF-8 case the byte C3 needs a
    // continuation byte from 80 to BF, which 28 is not.
    const Case cases[] = {
        {"side with a capital", profileText(R"({"localDisplayID": 1, "peerDisplayID": 2, "side": "Left",
                                                 "crossAxisOffset": 0})",
                                            kOneOrigin)},
        {"empty side", profileText(R"({"localDisplayID": 1, "peerDisplayID": 2, "side": "",
                                       "crossAxisOffset": 0})",
                                   kOneOrigin)},
        {"seam without an offset",
         profileText(R"({"localDisplayID": 1, "peerDisplayID": 2, "side": "top"})", kOneOrigin)},
        {"seam offset as text", profileText(R"({"localDisplayID": 1, "peerDisplayID": 2, "side": "top",
                                                "crossAxisOffset": "0"})",
                                            kOneOrigin)},
        {"seam display ID negative", profileText(R"({"localDisplayID": -1, "peerDisplayID": 2, "side": "top",
                                                     "crossAxisOffset": 0})",
                                                 kOneOrigin)},
        {"seam not an object", profileText("[]", kOneOrigin)},
        {"no lastModified", "{\"topologyID\": \"t\", \"virtualOrigins\": []}"},
        {"lastModified as text", profileText("", "[]", "\"lastModified\": \"2024-01-01\"")},
        {"lastModified null", profileText("", "[]", "\"lastModified\": null")},
        {"no topologyID", R"({"lastModified": 1, "virtualOrigins": []})"},
        {"topologyID a number", R"({"topologyID": 5, "lastModified": 1, "virtualOrigins": []})"},
        {"no virtualOrigins", R"({"topologyID": "t", "lastModified": 1})"},
        {"virtualOrigins an object", profileText("", "{}")},
        {"three elements", profileText("", R"([{"machineID": "a", "displayID": 1}, {"x": 1, "y": 1},
                                              {"machineID": "a", "displayID": 2}])")},
        {"display ID 2^32",
         profileText("", R"([{"machineID": "a", "displayID": 4294967296}, {"x": 1, "y": 1}])")},
        {"display ID fractional",
         profileText("", R"([{"machineID": "a", "displayID": 1.5}, {"x": 1, "y": 1}])")},
        {"key without machineID", profileText("", R"([{"displayID": 1}, {"x": 1, "y": 1}])")},
        {"machineID a number", profileText("", R"([{"machineID": 1, "displayID": 1}, {"x": 1, "y": 1}])")},
        {"value without y", profileText("", R"([{"machineID": "a", "displayID": 1}, {"x": 1}])")},
        {"x a boolean", profileText("", R"([{"machineID": "a", "displayID": 1}, {"x": true, "y": 1}])")},
        {"key not an object", profileText("", R"(["a", {"x": 1, "y": 1}])")},
        {"value not an object", profileText("", R"([{"machineID": "a", "displayID": 1}, [1, 1]])")},
        {"not an object", "[]"},
        {"not JSON", "{\"topologyID\": "},
        {"invalid UTF-8", "{\"topologyID\": \"\xC3\x28\", \"lastModified\": 1, \"virtualOrigins\": []}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // json::exception is the base of the library's parse, type and range errors, so a case
        // does not fix which of them is thrown, but an exception of an unrelated type fails it.
        EXPECT_THROW(decodeText(c.text), json::exception);
    }
}

// JSON has no NaN or infinity, and nlohmann's dump writes them as null. encodeJSON has to throw
// instead, or a NaN lastModified would be stored as a null that decodeJSON refuses.
TEST(ArrangementProfileCodec, RefusesToWriteNumbersTheStoredFormCannotCarry) {
    ArrangementProfile p = sampleProfile();
    p.authoredSeam->crossAxisOffset = std::nan("");
    EXPECT_THROW(p.encodeJSON(), json::exception);
    // Starting from a fresh sample leaves one bad number per check, so the previous one cannot
    // cause the throw.
    p = sampleProfile();
    p.virtualOrigins[ref("c", 1)] = Point{INFINITY, 0};
    EXPECT_THROW(p.encodeJSON(), json::exception);
    p = sampleProfile();
    p.lastModified = ProfileInstant{std::nan("")};
    EXPECT_THROW(p.encodeJSON(), json::exception);

    // A NaN offset is never equal, as a seam or inside a profile.
    const AuthoredSeam nanSeam{DisplayID(1), DisplayID(1), SeamSide::top, std::nan("")};
    EXPECT_NE(nanSeam, nanSeam);
}

// Matching is exact, case included, and an unknown text gives nullopt here, whereas the same text
// inside a profile makes the decoder throw.
TEST(ArrangementProfileCodec, SeamSideTexts) {
    EXPECT_EQ(SeamSideFromRaw("bottom"), SeamSide::bottom);
    EXPECT_EQ(SeamSideFromRaw("left"), SeamSide::left);
    EXPECT_EQ(SeamSideFromRaw(""), std::nullopt);
    EXPECT_EQ(SeamSideFromRaw("Top"), std::nullopt);
    for (const SeamSide side : {SeamSide::left, SeamSide::right, SeamSide::top, SeamSide::bottom})
        EXPECT_EQ(SeamSideFromRaw(seamSideRaw(side)), side);
    EXPECT_EQ(json(SeamSide::top), json("top"));
}

TEST(ArrangementProfileDecoder, DeeplyNestedUnknownKeysDoNotExhaustTheStack) {
    // A parser that called itself once per bracket would need 100000 nested calls, even though the
    // value belongs to a key that is ignored.
    const size_t depth = 100000;
    const std::string nested = std::string(depth, '[') + std::string(depth, ']');
    const auto p = decodeText(profileText("", "[]", "\"lastModified\": 1, \"extra\": " + nested));
    EXPECT_EQ(p.topologyID, "t");
    // These arrays are never closed, so the comma before virtualOrigins is a syntax error met with
    // 100000 levels open; giving up at that depth must not exhaust the stack either.
    EXPECT_THROW(
        decodeText(profileText("", "[]", "\"lastModified\": 1, \"extra\": " + std::string(depth, '['))),
        json::exception);
}

// Random mutations of a stored profile either decode or are refused with a JSON error, never anything else.
TEST(ArrangementProfileFuzz, MutatedProfilesDecodeOrFailCleanly) {
    const Bytes seed = sampleProfile().encodeJSON();
    // The fixed seed and the plain use of % make a failing input repeatable, since the standard
    // defines the output of mt19937 but not that of its distributions.
    std::mt19937 rng(20261216);
    // Mixes JSON punctuation, digits and the letters of true, false and null with two bytes that
    // are not valid UTF-8 on their own. The uses below subtract 1 from sizeof to leave out the
    // terminating zero.
    const char alphabet[] = "{}[]\",:0123456789.-eE truefalsnl\\\x80\xff";
    int decoded = 0;
    for (int i = 0; i < 3000; ++i) {
        Bytes input = seed;
        const int edits = 1 + static_cast<int>(rng() % 4);
        for (int e = 0; e < edits; ++e) {
            // The position may equal the size, which suits an insertion at the end; replacing and
            // erasing skip that value, so such an edit changes nothing.
            const size_t at = rng() % (input.size() + 1);
            switch (rng() % 3) {
                case 0:
                    if (at < input.size())
                        input[at] = static_cast<uint8_t>(alphabet[rng() % (sizeof(alphabet) - 1)]);
                    break;
                case 1:
                    if (at < input.size())
                        input.erase(input.begin() + static_cast<std::ptrdiff_t>(at));
                    break;
                default:
                    input.insert(input.begin() + static_cast<std::ptrdiff_t>(at),
                                 static_cast<uint8_t>(alphabet[rng() % (sizeof(alphabet) - 1)]));
            }
        }
        try {
            const auto profile = ArrangementProfile::decodeJSON(input);
            ++decoded;
            (void)profile;
        } catch (const json::exception&) {
        }
    }
    // Shows that the edits are mild enough for some inputs to decode, for example when one digit
    // replaces another; otherwise the loop would exercise refusals alone.
    EXPECT_GT(decoded, 0);
}
