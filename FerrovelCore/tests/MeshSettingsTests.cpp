#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "FerrovelCore/Mesh/MeshSettingsCatalog.h"
#include "FerrovelCore/Mesh/MeshSettingsCodec.h"
#include "FerrovelCore/Mesh/MeshSettingsSyncEngine.h"

namespace ferrovel {
namespace {

using Value = MeshSettingsCodec::Value;

TEST(MeshSettingsCatalog, SendsSyncKeysWhoseMasterIsOn) {
    EXPECT_EQ(MeshSettingsCatalog::syncKeys().size(), 34u);
    EXPECT_EQ(MeshSettingsCatalog::localOnlyKeys().size(), 20u);
    EXPECT_EQ(MeshSettingsCatalog::debouncedKeys().size(), 2u);
    EXPECT_TRUE(MeshSettingsCatalog::isSyncKey("app.ferrovel.settings.lockHotkey"));
    EXPECT_FALSE(MeshSettingsCatalog::isSyncKey("app.ferrovel.settings.appLanguage"));
    for (const auto& key : MeshSettingsCatalog::debouncedKeys()) EXPECT_TRUE(MeshSettingsCatalog::isSyncKey(key));

    const std::string accuracy = "app.ferrovel.settings.selectToCopyAccuracy";
    const std::string master = "app.ferrovel.settings.selectToCopyEnabled";
    struct Case { const char* what; std::string key; MeshSettingsCatalog::MasterStates states; bool send; };
    const Case cases[] = {
        {"dependent, no master states", accuracy, {}, false},
        {"dependent, master off", accuracy, {{master, false}}, false},
        {"dependent, master on", accuracy, {{master, true}}, true},
        {"dependent, another master on", accuracy, {{"app.ferrovel.advanced.wakeOnLANEnabled", true}}, false},
        {"independent key", "app.ferrovel.settings.clipboardDirection", {{master, false}}, true},
        {"a master travels whatever it says", master, {{master, false}}, true},
        {"incoming consent stays per Mac", "app.ferrovel.advanced.lockSyncAllowIncoming", {}, false},
        {"unknown key", "app.ferrovel.settings.nonsense", {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(MeshSettingsCatalog::shouldSend(c.key, c.states), c.send);
        EXPECT_EQ(MeshSettingsCatalog::shouldApply(c.key, c.states), c.send);
        EXPECT_EQ(MeshSettingsCatalog::shouldSync(c.key, c.states), c.send);
    }
    EXPECT_EQ(MeshSettingsCatalog::masterKey("app.ferrovel.settings.quickShareAutoMount"),
              "app.ferrovel.settings.quickShareMasterEnabled");
    EXPECT_EQ(MeshSettingsCatalog::masterKey(master), std::nullopt);
}

TEST(MeshSettingsCodec, RoundTripsEveryKindAndClassifiesIntegralReals) {
    struct Case { const char* what; Value value; Value expected; };
    const Case cases[] = {
        {"true", true, true},
        {"false", false, false},
        {"int", int64_t{-42}, int64_t{-42}},
        {"fraction", 0.25, 0.25},
        {"integral real comes back as int", 3.0, int64_t{3}},
        {"huge real stays real", 1e300, 1e300},
        {"2^63 is out of int range", 9223372036854775808.0, 9223372036854775808.0},
        {"empty string", std::string(), std::string()},
        {"text", std::string("\xE2\x8C\x98\xE2\x87\xA7K"), std::string("\xE2\x8C\x98\xE2\x87\xA7K")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto bytes = MeshSettingsCodec::encode(c.value);
        ASSERT_TRUE(bytes);
        EXPECT_EQ(MeshSettingsCodec::decode(*bytes), c.expected);
    }
    auto nan = MeshSettingsCodec::decode(*MeshSettingsCodec::encode(std::nan("")));
    ASSERT_TRUE(nan && std::holds_alternative<double>(*nan));
    EXPECT_NE(*nan, *nan);
    EXPECT_NE(Value(true), Value(int64_t{1}));
    EXPECT_EQ(MeshSettingsCodec::decode(Bytes{1, 2, 3}), std::nullopt);
    EXPECT_EQ(MeshSettingsCodec::encode(std::string("\xFF")), std::nullopt);
}

TEST(MeshSettingsCodec, DocumentJSONRoundTripsAndRefusesMissingOrMistypedKeys) {
    MeshSettingsDocument document;
    document.entries["app.ferrovel.settings.edgePeek"] = {Bytes{0, 0xFF, 7}, {5001, "MAC-A"}};
    nlohmann::json j = document;
    EXPECT_EQ(j.dump(),
              R"({"entries":{"app.ferrovel.settings.edgePeek":{"stamp":{"editorMachineID":"MAC-A","stampMs":5001},)"
              R"("value":"AP8H"}}})");
    EXPECT_EQ(j.get<MeshSettingsDocument>(), document);
    const char* bad[] = {
        R"({})",
        R"({"entries":[]})",
        R"({"entries":{"k":{"value":"AP8H"}}})",
        R"({"entries":{"k":{"value":"AP8","stamp":{"stampMs":1,"editorMachineID":"A"}}}})",
        R"({"entries":{"k":{"value":"AP8H","stamp":{"stampMs":-1,"editorMachineID":"A"}}}})",
        R"({"entries":{"k":{"value":"AP8H","stamp":{"stampMs":"1","editorMachineID":"A"}}}})",
        R"({"entries":{"k":{"value":"AP8H","stamp":{"stampMs":1.5,"editorMachineID":"A"}}}})",
        R"({"entries":{"k":{"value":"AP8H","stamp":{"stampMs":1}}}})",
    };
    for (const char* text : bad) {
        SCOPED_TRACE(text);
        EXPECT_THROW(nlohmann::json::parse(text).get<MeshSettingsDocument>(), nlohmann::json::exception);
    }
}

MeshSettingsEntry settingsEntry(uint64_t ms, const std::string& editor, uint8_t value = 1) {
    return MeshSettingsEntry{Bytes{value}, MeshSettingsStamp{ms, editor}};
}

TEST(MeshSettingsSyncEngine, LocalEditsBeatEverythingHeld) {
    const std::string key = "app.ferrovel.settings.edgePeek";
    struct Case { const char* what; std::optional<uint64_t> heldMs; uint64_t now; uint64_t expected; };
    const Case cases[] = {
        {"never held, clock at 0", std::nullopt, 0, 1},
        {"clock behind the held edit", 5000, 3000, 5001},
        {"clock ahead of the held edit", 5000, 9000, 9000},
        {"held at the largest stamp saturates", std::numeric_limits<uint64_t>::max(), 10,
         std::numeric_limits<uint64_t>::max()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        MeshSettingsSyncEngine::Entries restored;
        if (c.heldMs)
            restored[key] = settingsEntry(*c.heldMs, "PEER");
        MeshSettingsSyncEngine engine("SELF", restored, [&] { return c.now; });
        auto commit = engine.commitLocal({{key, Bytes{9}}});
        const auto& stamp = commit.document.entries.at(key).stamp;
        EXPECT_EQ(stamp, (MeshSettingsStamp{c.expected, "SELF"}));
        EXPECT_EQ(commit.effect, MeshSettingsSyncEngine::Effect::broadcast(commit.document, std::nullopt));
    }
}

TEST(MeshSettingsSyncEngine, EmptyCommitBroadcastsEverythingHeld) {
    MeshSettingsSyncEngine::Entries restored{{"a", settingsEntry(3, "P")}, {"b", settingsEntry(4, "Q")}};
    MeshSettingsSyncEngine engine("SELF", restored, [] { return uint64_t{100}; });
    EXPECT_EQ(engine.snapshot().entries, restored);
    auto commit = engine.commitLocal({});
    EXPECT_EQ(commit.document.entries, restored);
    ASSERT_TRUE(commit.effect.asBroadcast());
    EXPECT_EQ(commit.effect.asBroadcast()->excluding, std::nullopt);
}

TEST(MeshSettingsSyncEngine, OnlyNewerStampsWinAndAdoptedEntriesAreRelayedToOthers) {
    struct Case { const char* what; std::optional<std::string> heldEditor; bool wins; };
    const Case cases[] = {
        {"held (7, A) loses to (7, B)", "A", true},
        {"held (7, C) beats (7, B)", "C", false},
        {"held (7, B) is the same edit", "B", false},
        {"not held", std::nullopt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        MeshSettingsSyncEngine::Entries restored;
        if (c.heldEditor)
            restored["k"] = settingsEntry(7, *c.heldEditor, 2);
        MeshSettingsSyncEngine engine("SELF", restored, [] { return uint64_t{1}; });
        MeshSettingsDocument incoming{{{"k", settingsEntry(7, "B", 3)}}};
        auto winners = engine.winners(incoming);
        EXPECT_EQ(winners.size(), c.wins ? 1u : 0u);
        EXPECT_EQ(engine.heldEntries(), restored);
    }
    MeshSettingsSyncEngine engine("SELF", {}, [] { return uint64_t{1}; });
    EXPECT_TRUE(engine.commitApplied({}, "B").isNone());
    MeshSettingsSyncEngine::Entries adopted{{"k", settingsEntry(8, "B")}};
    EXPECT_EQ(engine.commitApplied(adopted, "B"), MeshSettingsSyncEngine::Effect::broadcast({adopted}, "B"));
    EXPECT_EQ(engine.heldEntries(), adopted);
}

TEST(MeshSettingsSyncEngine, FarFutureStampsAndEditorsTheSenderCannotVouchForAreNotAdopted) {
    constexpr uint64_t now = 1'000'000;
    constexpr uint64_t lead = MeshSettingsSyncEngine::maxStampLeadMs;
    MeshSettingsSyncEngine engine("SELF", {{"k", settingsEntry(now, "SELF")}}, [] { return now; });
    struct Case {
        const char* what;
        MeshSettingsStamp stamp;
        bool wins;
    };
    const Case cases[] = {
        {"a day ahead, to the millisecond", {now + lead, "B"}, true},
        {"a millisecond more", {now + lead + 1, "B"}, false},
        {"the largest stamp with a late-sorting editor",
         {std::numeric_limits<uint64_t>::max(), "~~~~"},
         false},
        {"the sender's own edit", {now + 5, "B"}, true},
        {"an edit by a Mac in the sender's roster", {now + 5, "C"}, true},
        {"an edit by this Mac, relayed back", {now + 5, "SELF"}, true},
        {"an editor the sender does not know", {now + 5, "MALLORY"}, false},
        {"the stamp already held, relayed", {now, "SELF"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        MeshSettingsDocument incoming{{{"k", MeshSettingsEntry{Bytes{1}, c.stamp}}}};
        EXPECT_EQ(engine.winners(incoming, "B", {"C"}).size(), c.wins ? 1u : 0u);
    }
    // Without a sender, only the clock rule applies.
    MeshSettingsDocument far{{{"k", MeshSettingsEntry{Bytes{1}, {now + lead + 1, "B"}}}}};
    EXPECT_TRUE(engine.winners(far).empty());
    MeshSettingsDocument stranger{{{"k", MeshSettingsEntry{Bytes{1}, {now + 5, "MALLORY"}}}}};
    EXPECT_EQ(engine.winners(stranger).size(), 1u);
    // A clock at the top of its range saturates instead of wrapping round to refuse everything.
    MeshSettingsSyncEngine late("SELF", {}, [] { return std::numeric_limits<uint64_t>::max() - 5; });
    MeshSettingsDocument top{
        {{"k", MeshSettingsEntry{Bytes{1}, {std::numeric_limits<uint64_t>::max(), "B"}}}}};
    EXPECT_EQ(late.winners(top).size(), 1u);
}

}  // namespace
}  // namespace ferrovel
