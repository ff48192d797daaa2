/*
 * Checks the settings store from the inside out: first the value type and its JSON form, then
 * lookups and observers on the in-memory store, then the store that keeps its values in a file.
 * Values of every kind from one shared table pass through the encoder, the decoder and a reload,
 * and must return with the same kind and value. Persisted values lie over registered ones, and
 * only the persisted ones reach the disk. The file tests run in a temporary configuration folder,
 * open a second store on the same file to see what was written, and collect reported problems in a
 * list.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <thread>

#include "platform/Foundation/Defaults.h"
#include "platform/tests/TestFiles.h"

using namespace ferrovel::platform;
using namespace ferrovel::platform::testing;
namespace fs = std::filesystem;

namespace {



// Writes past the store, to plant a damaged file. The stream closes on return, so a store opened
// next reads the whole text.
void writeText(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// Sorted, because a directory is listed in no fixed order and the result is compared with expected
// lists.
std::vector<fs::path> filesIn(const fs::path& folder) {
    std::vector<fs::path> out;
    for (const auto& entry : fs::directory_iterator(folder)) out.push_back(entry.path());
    std::sort(out.begin(), out.end());
    return out;
}

// Every kind, with the edges where a careless encoding would change the type or the value.
DefaultsValue::Dictionary everyKind() {
    // The number one appears as Boolean, integer, real and text, which must stay four different
    // values. The data entries have 0 to 3 bytes, which covers each base64 padding, and FB FF BF
    // encodes to "+/+/", the two characters outside letters and digits. 5e-324 is the smallest
    // positive double. NaN is tested separately, since it is not equal even to itself.
    return {
        {"bool.true", true},
        {"bool.false", false},
        {"int.one", 1},
        {"int.zero", 0},
        {"int.max", std::numeric_limits<int64_t>::max()},
        {"int.min", std::numeric_limits<int64_t>::min()},
        {"double.integral", 1.0},
        {"double.zero", 0.0},
        {"double.negativeZero", -0.0},
        {"double.fraction", 0.1},
        {"double.tiny", 5e-324},
        {"double.huge", 1.7976931348623157e308},
        {"double.inf", std::numeric_limits<double>::infinity()},
        {"double.minusInf", -std::numeric_limits<double>::infinity()},
        {"string.empty", ""},
        {"string.digits", "1"},
        {"string.unicode", "Caf\xc3\xa9 \xf0\x9f\x96\xb1"},
        {"string.dollar", "$data"},
        {"data.empty", DefaultsValue::Data{}},
        {"data.one", DefaultsValue::Data{0xff}},
        {"data.two", DefaultsValue::Data{0x00, 0x01}},
        {"data.three", DefaultsValue::Data{0xfb, 0xff, 0xbf}},
        {"date", DefaultsDate{1'700'000'000'123}},
        {"date.negative", DefaultsDate{-5}},
        {"array", DefaultsValue::Array{true, 1, 1.0, "1", DefaultsDate{1}, DefaultsValue::Array{}}},
        {"dict", DefaultsValue::Dictionary{{"a", 1}, {"b", DefaultsValue::Dictionary{}}, {"", "empty key"}}},
        // Dictionaries shaped like the tagged encoding must come back as dictionaries.
        {"dict.looksTagged", DefaultsValue::Dictionary{{"$data", "AAAA"}}},
        {"dict.looksWrapped", DefaultsValue::Dictionary{{"$dict", DefaultsValue::Dictionary{{"$date", 3}}}}},
        {"dict.dollarAmongOthers", DefaultsValue::Dictionary{{"$x", 1}, {"y", 2}}},
    };
}

// Equality alone cannot see the sign of zero, since -0.0 == 0.0, so the sign bit is compared on
// its own.
void expectSameValue(const DefaultsValue& expected, const DefaultsValue& actual, const std::string& key) {
    EXPECT_EQ(expected.kind(), actual.kind()) << key;
    EXPECT_EQ(expected, actual) << key;
    if (auto d = expected.asDouble()) {
        EXPECT_EQ(std::signbit(*d), std::signbit(*actual.asDouble())) << key;
    }
}

class FileDefaults : public ::testing::Test {
protected:
    // Declared first because the members below build their paths from it. Members are also
    // destroyed in reverse order, so the folder outlasts the setting that points to it.
    TemporaryFolder root;
    ScopedEnv config{"XDG_CONFIG_HOME", (root.path() / "config").string()};
    fs::path folder = root.path() / "config" / "ferrovel";
    std::vector<DefaultsIssue> issues;

    // Each call makes a new store on the same file, which is how the tests act out a restart. The
    // handler holds `this`, so a store must not outlive its test. Issues of all stores go into one
    // list, and a test clears it before it counts again.
    std::unique_ptr<FileDefaultsStore> open(const std::string& domain = "app.ferrovel") {
        return std::make_unique<FileDefaultsStore>(
            domain, [this](const DefaultsIssue& issue) { issues.push_back(issue); }, std::make_shared<SystemClock>());
    }
};

}  // namespace

// MARK: The value and its JSON form

TEST(DefaultsValueCodec, EveryKindRoundTripsExactly) {
    for (const auto& [key, value] : everyKind()) {
        const nlohmann::json encoded = value.toJSON();
        // Through text too: the file is text.
        const DefaultsValue decoded = DefaultsValue::fromJSON(nlohmann::json::parse(encoded.dump()));
        expectSameValue(value, decoded, key);
    }
    // JSON has no NaN, and the library would dump a bare one as null, which the decoder refuses.
    // It must therefore travel in a tagged form and come back as a real.
    const DefaultsValue nan = DefaultsValue::fromJSON(
        nlohmann::json::parse(DefaultsValue(std::numeric_limits<double>::quiet_NaN()).toJSON().dump()));
    ASSERT_EQ(nan.kind(), DefaultsValue::Kind::real);
    EXPECT_TRUE(std::isnan(*nan.asDouble()));
}

TEST(DefaultsValueCodec, KindsStayDistinct) {
    EXPECT_NE(DefaultsValue(true), DefaultsValue(1));
    EXPECT_NE(DefaultsValue(1), DefaultsValue(1.0));
    EXPECT_NE(DefaultsValue(DefaultsDate{5}), DefaultsValue(5));
    EXPECT_NE(DefaultsValue("1"), DefaultsValue(1));
    EXPECT_EQ(DefaultsValue("text").kind(), DefaultsValue::Kind::string);  // a literal is not a Boolean
    EXPECT_EQ(DefaultsValue(uint8_t{7}).kind(), DefaultsValue::Kind::integer);
    // Integers are held as int64_t, so 2^64 - 1 does not fit and is refused instead of wrapping to
    // -1.
    EXPECT_THROW(DefaultsValue(std::numeric_limits<uint64_t>::max()), DefaultsError);
    EXPECT_EQ(DefaultsValue(true).toJSON().dump(), "true");
    EXPECT_EQ(DefaultsValue(1).toJSON().dump(), "1");
    // The ".0" is what makes the text read back as a real and not as an integer.
    EXPECT_EQ(DefaultsValue(1.0).toJSON().dump(), "1.0");
    EXPECT_EQ(DefaultsValue(DefaultsValue::Data{1, 2, 3}).toJSON().dump(), R"({"$data":"AQID"})");
    EXPECT_EQ(DefaultsValue(DefaultsDate{42}).toJSON().dump(), R"({"$date":42})");
}

TEST(DefaultsValueDecoder, RefusesWhatIsNeverWritten) {
    // Each text is valid JSON, so it is the decoder that must refuse it. "AR==" is there because
    // it would decode to the same byte as "AQ==", only with stray bits at the end; refusing it
    // leaves one spelling for each value. 18446744073709551615 is 2^64 - 1, too large for an
    // int64_t. The last two show that one bad element spoils the whole value around it.
    const char* cases[] = {
        "null",
        R"({"$unknown": 1})",
        R"({"$data": 5})",
        R"({"$data": "AQI"})",        // length not a multiple of 4
        R"({"$data": "AQ=D"})",       // padding in the middle
        R"({"$data": "AR=="})",       // non-zero trailing bits
        R"({"$data": "A QI"})",       // white space
        R"({"$date": 1.5})",
        R"({"$date": "yesterday"})",
        R"({"$date": 18446744073709551615})",
        R"({"$double": "zero"})",
        R"({"$dict": [1]})",
        "18446744073709551615",
        R"([1, null])",
        R"({"a": {"$oops": true}})",
    };
    for (const char* text : cases) {
        EXPECT_THROW(DefaultsValue::fromJSON(nlohmann::json::parse(text)), DefaultsError) << text;
    }
    // Arrays nested two levels past the limit are refused with an error, and below, nesting
    // exactly at the limit still loads.
    std::string deep(DefaultsValue::maxNestingDepth + 2, '[');
    deep += std::string(DefaultsValue::maxNestingDepth + 2, ']');
    EXPECT_THROW(DefaultsValue::fromJSON(nlohmann::json::parse(deep)), DefaultsError);
    std::string allowed(DefaultsValue::maxNestingDepth, '[');
    allowed += std::string(DefaultsValue::maxNestingDepth, ']');
    EXPECT_NO_THROW(DefaultsValue::fromJSON(nlohmann::json::parse(allowed)));
}

TEST(DefaultsValueCodec, InvalidUTF8IsRefusedBeforeItIsStored) {
    InMemoryDefaultsStore store;
    // The three byte strings are bytes that never occur in UTF-8, an overlong form of NUL and an
    // encoded surrogate. They are tried as a value, as a key and as a key inside a dictionary: all
    // three places are checked before anything is stored.
    EXPECT_THROW(store.set("k", std::string("\xff\xfe")), DefaultsError);
    EXPECT_THROW(store.set(std::string("\xc0\x80"), 1), DefaultsError);
    EXPECT_THROW(store.set("k", DefaultsValue::Dictionary{{std::string("\xed\xa0\x80"), 1}}), DefaultsError);
    EXPECT_FALSE(store.hasObject("k"));
}

// Random damage to a stored file's text must only ever produce a value or a DefaultsError.
TEST(DefaultsFileFuzz, MutatedDocumentsDecodeOrFailCleanly) {
    nlohmann::json document = nlohmann::json::object();
    for (const auto& [key, value] : everyKind()) document[key] = value.toJSON();
    const std::string original = document.dump();
    // A fixed seed gives the same damage in every run, so a failure can be repeated.
    std::mt19937 random(20261216);
    for (int iteration = 0; iteration < 3000; ++iteration) {
        std::string text = original;
        const int edits = 1 + static_cast<int>(random() % 4);
        for (int e = 0; e < edits; ++e) {
            const size_t at = random() % text.size();
            // Overwrites one byte with any value, erases up to 8 bytes (erase stops at the end of
            // the text), or inserts one of 11 characters that matter to JSON or to the tags.
            switch (random() % 3) {
            case 0: text[at] = static_cast<char>(random()); break;
            case 1: text.erase(at, 1 + random() % 8); break;
            default: text.insert(at, 1, "[]{}\":,$0e-"[random() % 11]); break;
            }
            // The next edit takes a random number modulo the length, which must not be zero.
            if (text.empty()) text = "{";
        }
        // With `false` the parser returns a discarded value instead of throwing. Texts that are no
        // longer a JSON object are skipped, as the decoder is what is under test.
        const auto parsed = nlohmann::json::parse(text, nullptr, false);
        if (parsed.is_discarded() || !parsed.is_object()) continue;
        for (auto it = parsed.begin(); it != parsed.end(); ++it) {
            // Only DefaultsError is caught: any other exception leaves the test and fails it.
            try {
                (void)DefaultsValue::fromJSON(it.value());
            } catch (const DefaultsError&) {
            }
        }
    }
}

// MARK: Lookups, registration and conversions

TEST(InMemoryDefaults, RegistrationLiesBeneathPersistedValues) {
    InMemoryDefaultsStore store;
    store.registerDefaults({{"a", 1}, {"b", true}});
    EXPECT_EQ(store.object("a"), DefaultsValue(1));
    store.set("a", 2);
    EXPECT_EQ(store.object("a"), DefaultsValue(2));
    // A later registration never hides what the user stored.
    store.registerDefaults({{"a", 3}});
    EXPECT_EQ(store.object("a"), DefaultsValue(2));
    // The value 3 was registered while 2 covered it, and shows once 2 is gone. Removing touches
    // the persisted layer only, so a second removal changes nothing.
    store.remove("a");
    EXPECT_EQ(store.object("a"), DefaultsValue(3));
    store.remove("a");  // nothing persisted: no effect
    EXPECT_EQ(store.object("a"), DefaultsValue(3));

    store.set("c", "user");
    // The first view holds only what was set. The second lays those values over the registered
    // ones, so "a" and "b" appear there too.
    EXPECT_EQ(store.persistentValues(), (DefaultsValue::Dictionary{{"c", "user"}}));
    EXPECT_EQ(store.dictionaryRepresentation(), (DefaultsValue::Dictionary{{"a", 3}, {"b", true}, {"c", "user"}}));
    store.unregisterDefaults({"a", "b"});
    EXPECT_FALSE(store.hasObject("a"));
    EXPECT_FALSE(store.boolForKey("b"));
}

TEST(InMemoryDefaults, TypedGettersConvertOnlyBetweenNumbers) {
    InMemoryDefaultsStore store({
        {"true", true},
        {"int", 7},
        {"negative", -3},
        {"double", 2.9},
        {"negativeDouble", -2.9},
        {"nan", std::numeric_limits<double>::quiet_NaN()},
        {"huge", 1e300},
        {"string1", "1"},
        {"stringTrue", "true"},
        {"data", DefaultsValue::Data{1}},
        {"date", DefaultsDate{99}},
        {"array", DefaultsValue::Array{1}},
        {"dict", DefaultsValue::Dictionary{{"k", 1}}},
    });
    struct Row {
        const char* key;
        bool asBool;
        int64_t asInteger;
        double asDouble;
    };
    // Reals are cut towards zero, so 2.9 gives 2 and -2.9 gives -2, and 1e300 is clamped to the
    // largest int64_t. Text is never read as a number: "1" gives 0 and false, just like a key that
    // is absent.
    const Row rows[] = {
        {"true", true, 1, 1.0},
        {"int", true, 7, 7.0},
        {"negative", true, -3, -3.0},
        {"double", true, 2, 2.9},
        {"negativeDouble", true, -2, -2.9},
        {"huge", true, std::numeric_limits<int64_t>::max(), 1e300},
        {"string1", false, 0, 0.0},
        {"stringTrue", false, 0, 0.0},
        {"data", false, 0, 0.0},
        {"date", false, 0, 0.0},
        {"array", false, 0, 0.0},
        {"dict", false, 0, 0.0},
        {"absent", false, 0, 0.0},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(store.boolForKey(row.key), row.asBool) << row.key;
        EXPECT_EQ(store.integerForKey(row.key), row.asInteger) << row.key;
        EXPECT_DOUBLE_EQ(store.doubleForKey(row.key), row.asDouble) << row.key;
    }
    // NaN counts as false and as integer 0, although it is not equal to zero; only the real getter
    // passes it on.
    EXPECT_FALSE(store.boolForKey("nan"));
    EXPECT_EQ(store.integerForKey("nan"), 0);
    EXPECT_TRUE(std::isnan(store.doubleForKey("nan")));

    EXPECT_EQ(store.stringForKey("string1"), "1");
    EXPECT_EQ(store.stringForKey("int"), std::nullopt);
    EXPECT_EQ(store.dataForKey("data"), DefaultsValue::Data{1});
    EXPECT_EQ(store.dataForKey("string1"), std::nullopt);
    EXPECT_EQ(store.dateForKey("date"), DefaultsDate{99});
    EXPECT_EQ(store.dateForKey("int"), std::nullopt);
    EXPECT_EQ(store.arrayForKey("array"), DefaultsValue::Array{1});
    EXPECT_EQ(store.arrayForKey("dict"), std::nullopt);
    EXPECT_EQ(store.dictionaryForKey("dict"), (DefaultsValue::Dictionary{{"k", 1}}));
    EXPECT_EQ(store.dictionaryForKey("array"), std::nullopt);
    // The stored Boolean itself is still a Boolean.
    EXPECT_EQ(store.object("true")->kind(), DefaultsValue::Kind::boolean);
}

// MARK: Observers

TEST(InMemoryDefaults, ObserversFireForRealChangesOnly) {
    InMemoryDefaultsStore store;
    std::vector<std::string> keyEvents;
    std::vector<std::string> allEvents;
    // The token keeps the observer alive and has to be stored: once it is destroyed, the callbacks
    // stop, as the scoped one below shows.
    auto keyToken = store.observe("watched", [&](const std::string& key) { keyEvents.push_back(key); });
    auto allToken = store.observeAll([&](const std::string& key) { allEvents.push_back(key); });

    store.set("watched", 1);
    store.set("watched", 1);        // same value: no change
    store.set("watched", true);     // a Boolean is a different value from 1
    store.set("other", "x");
    store.registerDefaults({{"watched", 5}, {"registered", 1}});  // watched is shadowed
    store.remove("watched");        // reveals 5
    store.registerDefaults({{"watched", 5}});  // unchanged
    store.unregisterDefaults({"watched"});
    store.remove("never");          // nothing there

    // The four events are: set to 1, set to true, the removal that reveals 5, and the
    // unregistering of that 5. What counts is whether the value seen by a lookup changed, not
    // whether a call was made.
    EXPECT_EQ(keyEvents, (std::vector<std::string>{"watched", "watched", "watched", "watched"}));
    EXPECT_EQ(allEvents,
              (std::vector<std::string>{"watched", "watched", "other", "registered", "watched", "watched"}));

    keyToken.cancel();
    keyToken.cancel();  // twice is fine
    store.set("watched", 9);
    EXPECT_EQ(keyEvents.size(), 4u);
    // Setting 9 still reaches the general observer, as its seventh event; cancelling one token
    // leaves the other working.
    EXPECT_EQ(allEvents.size(), 7u);
    {
        auto scoped = store.observe("watched", [&](const std::string& key) { keyEvents.push_back(key); });
    }
    store.set("watched", 10);
    EXPECT_EQ(keyEvents.size(), 4u);
    allToken = DefaultsObservation();  // assigning over a token cancels it
    store.set("watched", 11);
    EXPECT_EQ(allEvents.size(), 8u);
}

TEST(InMemoryDefaults, ObserversMayUseTheStoreAndOutliveIt) {
    auto store = std::make_unique<InMemoryDefaultsStore>();
    std::optional<DefaultsValue> seen;
    // Storing 1 makes the observer store 2 and then 3, where it stops. `seen` is written before
    // each nested set, so it ends at 3.
    auto token = store->observe("a", [&](const std::string& key) {
        seen = store->object(key);  // no lock is held while observers run
        if (store->integerForKey("a") < 3) store->set("a", store->integerForKey("a") + 1);
    });
    store->set("a", 1);
    EXPECT_EQ(seen, DefaultsValue(3));
    store.reset();
    token.cancel();  // the store is gone; cancelling is still safe
}

// MARK: The file-backed store

TEST_F(FileDefaults, EveryKindSurvivesAReload) {
    {
        auto store = open();
        for (const auto& [key, value] : everyKind()) store->set(key, value);
        // Kept out of the loop and checked with isnan below, as it would fail any comparison for
        // equality.
        store->set("double.nan", std::numeric_limits<double>::quiet_NaN());
        EXPECT_EQ(store->path(), folder / "app.ferrovel.json");
    }
    auto store = open();
    const auto values = store->persistentValues();
    for (const auto& [key, value] : everyKind()) {
        ASSERT_TRUE(values.count(key)) << key;
        expectSameValue(value, values.at(key), key);
    }
    EXPECT_TRUE(std::isnan(store->doubleForKey("double.nan")));
    EXPECT_TRUE(issues.empty());
    // Folder and file are open to their owner only.
    EXPECT_EQ(modeOf(folder), 0700u);
    EXPECT_EQ(modeOf(store->path()), 0600u);
    // Nothing but the file itself is left in the folder (no temporary files).
    EXPECT_EQ(filesIn(folder), std::vector<fs::path>{store->path()});
}

TEST_F(FileDefaults, RegisteredValuesAreNeverWrittenAndRemovalPersists) {
    {
        auto store = open();
        store->registerDefaults({{"shown", true}, {"count", 900}});
        store->set("count", 5);
        store->set("gone", "soon");
        store->remove("gone");
        EXPECT_EQ(store->integerForKey("count"), 5);
    }
    auto store = open();
    // "shown" was only registered and "gone" was removed again, so "count" is all that the file
    // holds.
    EXPECT_EQ(store->persistentValues(), (DefaultsValue::Dictionary{{"count", 5}}));
    EXPECT_FALSE(store->hasObject("shown"));
    store->registerDefaults({{"count", 900}});
    // Brings the registered 900 back into view and takes the key out of the file at once: the
    // store opened below finds it empty while this one is still alive.
    store->remove("count");
    EXPECT_EQ(store->integerForKey("count"), 900);
    EXPECT_TRUE(open()->persistentValues().empty());
}

TEST_F(FileDefaults, DomainsAreSeparateFilesAndNamesAreChecked) {
    open("one")->set("k", 1);
    open("two")->set("k", 2);
    EXPECT_EQ(open("one")->integerForKey("k"), 1);
    EXPECT_EQ(open("two")->integerForKey("k"), 2);
    // The domain becomes a file name, so a name that is empty, starts with a dot or holds a slash
    // is refused. Otherwise it could point outside the folder.
    for (const char* bad : {"", ".", "..", "a/b", ".hidden", "../escape"}) {
        EXPECT_THROW(open(bad), DefaultsError) << bad;
    }
}

TEST_F(FileDefaults, UnsetOrRelativeConfigHomeFallsBackToDotConfig) {
    ScopedEnv home("HOME", root.path().string());
    // Unset, relative and empty must all be treated alike: only an absolute path counts.
    for (std::optional<std::string> value : {std::optional<std::string>(), std::optional<std::string>("relative/dir"),
                                             std::optional<std::string>("")}) {
        ScopedEnv config("XDG_CONFIG_HOME", value);
        EXPECT_EQ(FileDefaultsStore::defaultFolder(), root.path() / ".config" / "ferrovel");
    }
}

TEST_F(FileDefaults, UnparseableFileIsKeptAsideAndTheStoreStartsEmpty) {
    fs::create_directories(folder);
    const std::string garbage = "{\"app.ferrovel.machineID\": \"abc\", oops";
    writeText(folder / "app.ferrovel.json", garbage);
    auto store = open();
    ASSERT_EQ(issues.size(), 1u);
    EXPECT_EQ(issues[0].kind, DefaultsIssue::Kind::corruptFileSetAside);
    EXPECT_EQ(issues[0].path, folder / "app.ferrovel.json");
    EXPECT_EQ(issues[0].setAsidePath.parent_path(), folder);
    // `rfind` with start 0 can match only at the very beginning, so a result of 0 means that the
    // name starts with this text.
    EXPECT_EQ(issues[0].setAsidePath.filename().string().rfind("app.ferrovel.json.corrupt-", 0), 0u);
    EXPECT_EQ(readText(issues[0].setAsidePath), garbage);
    EXPECT_TRUE(store->persistentValues().empty());

    // The store is usable and a second corruption does not overwrite the first one kept aside.
    store->set("k", 1);
    EXPECT_EQ(open()->integerForKey("k"), 1);
    // Valid JSON this time, but not an object at the top level, which counts as a corrupt file
    // just the same.
    writeText(folder / "app.ferrovel.json", "[1, 2]");
    issues.clear();
    auto again = open();
    ASSERT_EQ(issues.size(), 1u);
    EXPECT_NE(issues[0].setAsidePath, fs::path());
    EXPECT_EQ(readText(issues[0].setAsidePath), "[1, 2]");
    EXPECT_EQ(filesIn(folder).size(), 2u);  // both set-aside copies, no live file until a change
}

TEST_F(FileDefaults, DamagedEntriesAreKeptAsideWhileTheRestLoads) {
    fs::create_directories(folder);
    const std::string text = R"({"good": 12, "alsoGood": {"$date": 5}, "bad": {"$data": "not base64!"}, "null": null})";
    writeText(folder / "app.ferrovel.json", text);
    auto store = open();
    // Two entries are damaged, but there is one issue for the file, and the copy set aside is the
    // complete original text, good entries included.
    ASSERT_EQ(issues.size(), 1u);
    EXPECT_EQ(issues[0].kind, DefaultsIssue::Kind::corruptFileSetAside);
    EXPECT_NE(issues[0].message.find("bad"), std::string::npos);
    EXPECT_EQ(readText(issues[0].setAsidePath), text);
    EXPECT_EQ(store->persistentValues(), (DefaultsValue::Dictionary{{"good", 12}, {"alsoGood", DefaultsDate{5}}}));
    // The recovered entries are on disk at once, not only after the next change.
    issues.clear();
    // The store opened here would report the same damage again if the cleaned contents had not
    // already replaced the file.
    EXPECT_EQ(open()->persistentValues(), store->persistentValues());
    EXPECT_TRUE(issues.empty());
}

TEST_F(FileDefaults, AFailedWriteIsReportedAndTheValueStaysInMemory) {
    auto store = open();
    store->set("first", 1);
    // A folder where the file should be makes the rename fail.
    fs::remove(store->path());
    // A file cannot be renamed over a directory, so saving gets as far as its last step and fails
    // there.
    fs::create_directory(store->path());
    store->set("second", 2);
    // A failed save does not make `set` throw. It is reported to the handler only, and the new
    // value stays readable in memory.
    ASSERT_EQ(issues.size(), 1u);
    EXPECT_EQ(issues[0].kind, DefaultsIssue::Kind::writeFailed);
    EXPECT_NE(issues[0].message.find("rename"), std::string::npos);
    EXPECT_EQ(store->integerForKey("second"), 2);
    // No temporary file is left behind.
    EXPECT_EQ(filesIn(folder), std::vector<fs::path>{store->path()});
    // Once the obstacle is gone, the next change writes everything.
    fs::remove(store->path());
    // Every save writes the complete set of persisted values, so "second", which failed before,
    // reaches the disk together with "third".
    store->set("third", 3);
    EXPECT_EQ(open()->persistentValues(), (DefaultsValue::Dictionary{{"first", 1}, {"second", 2}, {"third", 3}}));
}

TEST_F(FileDefaults, ConcurrentWritersLoseNothing) {
    auto store = open();
    // Atomic, as notifications may come from several writer threads at once.
    std::atomic<int> notifications{0};
    auto token = store->observeAll([&](const std::string&) { ++notifications; });
    constexpr int threads = 4;
    constexpr int perThread = 12;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        // `t` is copied because the loop goes on changing it. The rest is captured by reference,
        // which holds because the threads are joined before those variables end.
        workers.emplace_back([&, t] {
            for (int i = 0; i < perThread; ++i) {
                const std::string key = "k" + std::to_string(t) + "." + std::to_string(i);
                store->set(key, i);
                EXPECT_EQ(store->integerForKey(key), i);
            }
        });
    }
    for (auto& worker : workers) worker.join();
    // 4 threads with 12 keys each make 48 changes, from "k0.0" to "k3.11". No two threads share a
    // key, so a smaller number here or in the file means a lost change.
    EXPECT_EQ(notifications.load(), threads * perThread);
    EXPECT_EQ(open()->persistentValues().size(), static_cast<size_t>(threads * perThread));
    EXPECT_TRUE(issues.empty());
}
