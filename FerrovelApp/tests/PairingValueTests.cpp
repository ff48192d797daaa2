/*
 * Table-driven checks of the plain values behind the pairing screens: peer names, network labels,
 * row status, initials, and the trust and offline notices. Small builders make peers, pins, links
 * and an in-memory name store, and the tests compare the results of free functions with literal
 * expectations. The checks use EXPECT rather than ASSERT, so a failing case does not stop the rest
 * of its table, and SCOPED_TRACE says which case it was. The one piece of global state touched is
 * the Qt translator that the banner test installs and removes again; the other texts are expected
 * in English.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTranslator>

#include <map>
#include <memory>

#include "FerrovelApp/Model/MacNames.h"
#include "FerrovelApp/Pairing/NetworkLabels.h"
#include "FerrovelApp/Pairing/PairingRows.h"
#include "FerrovelApp/Pairing/PeerDisplayName.h"
#include "FerrovelApp/Pairing/PeerInitials.h"
#include "FerrovelApp/Pairing/TrustTroubleTexts.h"
#include "FerrovelCore/Support/UnicodeText.h"
#include "FerrovelNet/Reachability/LastAdvertisedPeerNameStore.h"
#include "platform/Foundation/Defaults.h"

namespace ferrovel {
namespace {

using platform::DefaultsValue;
using platform::NetworkEndpoint;

// The service prefix goes in front of the machine ID in the endpoint name, so two entries for one
// Mac can differ in endpoint while sharing the same instance name: "svc-a" and "D" give "svc-a-D".
DiscoveredPeer valueDiscovered(const std::string& machineID, const std::string& name,
                               const std::string& service = "svc") {
    return DiscoveredPeer{DiscoveryTXT::serviceInstanceName(machineID), name,
                          NetworkEndpoint::service(service + "-" + machineID, "_ferrovel._tcp"),
                          std::nullopt};
}

// The fingerprint is a single byte. Passing another number gives a second, distinct record for the
// same machine ID.
PinnedPeer valuePin(const std::string& machineID, const std::string& name, uint8_t fingerprint = 1) {
    return PinnedPeer{machineID, TLSFingerprint{Bytes{fingerprint}}, name};
}

// Builds the nested layout directly: one dictionary from machine ID to name, filed under the
// store's own key. Names go in unchanged, so padding and blanks reach the lookup under test.
std::unique_ptr<LastAdvertisedPeerNameStore> nameStore(const std::map<std::string, std::string>& names) {
    DefaultsValue::Dictionary table;
    for (const auto& [machineID, name] : names)
        table.emplace(machineID, DefaultsValue(name));
    return std::make_unique<LastAdvertisedPeerNameStore>(std::make_shared<platform::InMemoryDefaultsStore>(
        DefaultsValue::Dictionary{{LastAdvertisedPeerNameStore::key, DefaultsValue(table)}}));
}

// The order the cases fix is discovered name, last advertised name, first paired record, then the
// fallback label. A source that is blank after trimming counts as missing, and the next one is
// asked.
TEST(PeerDisplayName, TakesTheFirstNameThatIsNotBlank) {
    // "A" is pinned twice to show that the earlier record wins. "B" is blank here and in the
    // store, so it can reach the fallback. "D" has no stored name, which lets its pin show
    // through.
    const std::vector<PinnedPeer> paired{valuePin("A", " Pinned A\n"), valuePin("B", "  "),
                                         valuePin("A", "Second A", 2), valuePin("D", "Desk")};
    const auto store = nameStore({{"A", " Last A "}, {"B", " \t"}, {"C", "Last C"}});
    struct Case {
        const char* what;
        std::string machineID;
        std::vector<DiscoveredPeer> discovered;
        bool withStore;
        std::string expected;
    };
    // In the case with two entries for "D", the list holds "Later" at svc-b-D before "Earlier" at
    // svc-a-D. Taking the first in list order would give "Later"; the expected "Earlier" shows
    // that the endpoint decides, so the name does not depend on the order of discovery.
    const Case cases[] = {
        {"a padded discovered name, trimmed", "A", {valueDiscovered("A", "\n Studio  ")}, true, "Studio"},
        {"a blank discovered name falls to the last advertised one",
         "A",
         {valueDiscovered("A", " \n")},
         true,
         "Last A"},
        {"without a store, to the first paired record",
         "A",
         {valueDiscovered("A", " \n")},
         false,
         "Pinned A"},
        {"a discovered Mac that is not paired keeps its advertised name",
         "X",
         {valueDiscovered("X", "Guest")},
         true,
         "Guest"},
        {"an unpaired Mac the store remembers", "C", {}, true, "Last C"},
        {"another Mac's discovery entry does not count", "D", {valueDiscovered("A", "Studio")}, true, "Desk"},
        {"of several entries for one Mac, the first by endpoint",
         "D",
         {valueDiscovered("D", "Later", "svc-b"), valueDiscovered("D", "Earlier", "svc-a")},
         true,
         "Earlier"},
        {"blank everywhere gives the fallback label",
         "B",
         {valueDiscovered("B", "")},
         true,
         MacNames::fallbackMacLabel("B")},
        {"nothing known gives the fallback label", "Z", {}, true, MacNames::fallbackMacLabel("Z")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A null store is valid input and means that no last advertised names are known. The
        // lookup then goes on to the paired records.
        EXPECT_EQ(peerDisplayName(c.machineID, c.discovered, c.withStore ? store.get() : nullptr, paired),
                  c.expected);
    }
    // The label depends on the machine ID alone.
    EXPECT_EQ(peerDisplayName("Z", {}, nullptr, {}), peerDisplayName("Z", {}, store.get(), paired));
    // Two unknown Macs must get different labels, or a user could not tell them apart.
    EXPECT_NE(peerDisplayName("Z", {}, nullptr, {}), peerDisplayName("Y", {}, nullptr, {}));
}

// Leaving out the SSID gives nullopt, which the table tests separately from an SSID made of
// blanks.
NetworkLinkContext link(NetworkLinkKind kind, std::optional<std::string> ssid = std::nullopt) {
    return NetworkLinkContext{kind, std::move(ssid)};
}

// Runs one context through the label, the local line, its text and the peer subtitle, which have
// to agree on the network's name.
TEST(NetworkLabels, EveryLinkKind) {
    using Kind = NetworkLinkKind;
    struct Case {
        const char* what;
        std::optional<NetworkLinkContext> context;
        // An empty optional means there is nothing to show, which is different from an empty
        // string. The subtitle has no such state, so its cases without a label expect a
        // default-constructed value.
        std::optional<std::string> label;
        std::optional<LocalNetworkLine> localLine;
        PeerNetworkSubtitle subtitle;
    };
    // In both the line and the subtitle, the first flag is true for Wi-Fi and the second is true
    // when Wi-Fi has no usable SSID and the generic "Wi-Fi" stands in. An SSID of "Lab %1" must
    // come out unchanged, although it looks like a Qt placeholder.
    const Case cases[] = {
        {"no context", std::nullopt, std::nullopt, std::nullopt, {}},
        {"unknown, even with an SSID", link(Kind::unknown, "Home"), std::nullopt, std::nullopt, {}},
        {"Ethernet", link(Kind::ethernet), "Ethernet",
         LocalNetworkLine{"This computer \u00B7 Ethernet", false, false},
         PeerNetworkSubtitle{"Ethernet", false, false}},
        {"other, its SSID ignored", link(Kind::other, "Home"), "Other network",
         LocalNetworkLine{"This computer \u00B7 Other network", false, false},
         PeerNetworkSubtitle{"Other network", false, false}},
        {"Wi-Fi with a padded SSID", link(Kind::wifi, " Home 5G\n"), "Home 5G",
         LocalNetworkLine{"This computer \u00B7 Home 5G", true, false},
         PeerNetworkSubtitle{"Home 5G", true, false}},
        {"Wi-Fi with an SSID holding %1", link(Kind::wifi, "Lab %1"), "Lab %1",
         LocalNetworkLine{"This computer \u00B7 Lab %1", true, false},
         PeerNetworkSubtitle{"Lab %1", true, false}},
        {"Wi-Fi with a blank SSID", link(Kind::wifi, " \t "), "Wi-Fi",
         LocalNetworkLine{"This computer \u00B7 Wi-Fi", true, true},
         PeerNetworkSubtitle{"Wi-Fi", true, true}},
        {"Wi-Fi without an SSID", link(Kind::wifi), "Wi-Fi",
         LocalNetworkLine{"This computer \u00B7 Wi-Fi", true, true},
         PeerNetworkSubtitle{"Wi-Fi", true, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(peerNetworkSubtitle(c.context), c.subtitle);
        // Only the subtitle function accepts a missing context. The calls below dereference the
        // optional, which is undefined when it is empty.
        if (!c.context)
            continue;
        EXPECT_EQ(networkKindLabel(*c.context), c.label);
        EXPECT_EQ(localNetworkLine(*c.context), c.localLine);
        // The text form must equal the text of the full line, and be absent exactly when the line
        // is.
        EXPECT_EQ(localNetworkLineText(*c.context),
                  c.localLine ? std::optional(c.localLine->text) : std::nullopt);
    }
}

TEST(NetworkLabels, MismatchNoticeKeepsEachArgumentInPlace) {
    const std::string tail =
        ". Different Wi\u2011Fi networks can slow pointer motion and file sharing \u2014 put both computers "
        "on "
        "the same network when you can.";
    EXPECT_EQ(wifiMismatchNoticeText("Studio", "Lab", "Home"),
              "Studio is on Lab and this computer is on Home" + tail);
    // The Mac and its network share a name here, so arguments must be told apart by position and
    // not by value.
    EXPECT_EQ(wifiMismatchNoticeText("Home", "Home", "Lab"),
              "Home is on Home and this computer is on Lab" + tail);
    // Names that hold markers themselves must survive. If the arguments were filled in one after
    // another, a later one could land inside "Mac %3" or "%2" instead of its own place.
    EXPECT_EQ(wifiMismatchNoticeText("Mac %3", "%2", "Wi-Fi"),
              "Mac %3 is on %2 and this computer is on Wi-Fi" + tail);
}

// Several flags can be true at once, so the order of the checks decides. Without a session, online
// gives onlineIdle, otherwise waking or offline. In session the order is unresponsive, screen off,
// controlled by the peer, controlling, connected, connecting.
TEST(PairingRows, StatusKindTakesTheFirstStepThatMatches) {
    struct Case {
        const char* what;
        PairedPeerRow row;
        PairedStatusKind kind;
    };
    // Starts from a default row and lets the case set flags on it, so whatever a case does not
    // name keeps its default value.
    const auto row = [](auto&& set) {
        PairedPeerRow r;
        set(r);
        return r;
    };
    // Cases set extra flags on purpose, to show which one wins. With a session, isConnected,
    // isDisplayAsleep and isControlledByPeer, the result is screenOff, because sleep is checked
    // before who is driving. The same sleep flag without a session has no effect.
    const Case cases[] = {
        {"out of session and sight", row([](auto& r) { r.isRemote = r.isDisplayAsleep = true; }),
         PairedStatusKind::offline},
        {"out of session and sight, waking", row([](auto& r) { r.isWaking = true; }),
         PairedStatusKind::waking},
        {"online, waking does not count", row([](auto& r) { r.isOnline = r.isWaking = true; }),
         PairedStatusKind::onlineIdle},
        {"unresponsive and asleep in session",
         row([](auto& r) { r.hasSession = r.isUnresponsive = r.isDisplayAsleep = r.isRemote = true; }),
         PairedStatusKind::unresponsive},
        {"asleep in session while driven",
         row([](auto& r) { r.hasSession = r.isConnected = r.isDisplayAsleep = r.isControlledByPeer = true; }),
         PairedStatusKind::screenOff},
        {"unresponsive without a session", row([](auto& r) { r.isOnline = r.isUnresponsive = true; }),
         PairedStatusKind::onlineIdle},
        {"asleep without a session", row([](auto& r) { r.isOnline = r.isDisplayAsleep = true; }),
         PairedStatusKind::onlineIdle},
        {"it drives this Mac while also remote",
         row([](auto& r) { r.hasSession = r.isConnected = r.isRemote = r.isControlledByPeer = true; }),
         PairedStatusKind::controlledByPeer},
        {"this Mac drives it", row([](auto& r) { r.hasSession = r.isConnected = r.isRemote = true; }),
         PairedStatusKind::controlling},
        {"input ready", row([](auto& r) { r.hasSession = r.isConnected = r.isOnline = true; }),
         PairedStatusKind::connected},
        {"in session, input not ready", row([](auto& r) { r.hasSession = true; }),
         PairedStatusKind::connecting},
        {"online without a session", row([](auto& r) { r.isOnline = true; }), PairedStatusKind::onlineIdle},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(statusKind(c.row), c.kind);
    }
}

TEST(PairingRows, EachKindHasItsToneTextAndAccessibilityLabel) {
    struct Case {
        PairedStatusKind kind;
        StatusTone tone;
        std::string text;
    };
    // Kinds can share a tone: controlling and controlledByPeer differ in their text alone, and so
    // do the waiting ones. The text therefore has to be distinct for each kind.
    const Case cases[] = {
        {PairedStatusKind::offline, StatusTone::offline, "Offline"},
        {PairedStatusKind::waking, StatusTone::waiting, "Waking\u2026"},
        {PairedStatusKind::unresponsive, StatusTone::waiting, "Not responding\u2026"},
        {PairedStatusKind::screenOff, StatusTone::waiting, "Screen off"},
        {PairedStatusKind::controlling, StatusTone::controlling, "You're controlling"},
        {PairedStatusKind::controlledByPeer, StatusTone::controlling, "They're controlling"},
        {PairedStatusKind::connected, StatusTone::online, "Connected"},
        {PairedStatusKind::connecting, StatusTone::waiting, "Connecting\u2026"},
        {PairedStatusKind::onlineIdle, StatusTone::waiting, "Online \u2014 not connected"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // The extra parentheses are needed because the preprocessor would otherwise split the
        // macro arguments at the comma inside the braces.
        EXPECT_EQ(statusPresentation(c.kind), (StatusPresentation{c.tone, c.text}));
        EXPECT_EQ(peerRowAccessibilityLabel("Studio", c.kind), "Studio, " + c.text);
    }
    EXPECT_EQ(peerRowAccessibilityLabel("Mac %2", PairedStatusKind::connected), "Mac %2, Connected");
}

// Changes one field at a time from an equal copy. A field left out of the comparison would let a
// changed row pass as unchanged.
TEST(PairingRows, RowsAreEqualOnlyWhenEveryFieldIs) {
    PairedPeerRow a;
    a.id = "A";
    PairedPeerRow b = a;
    EXPECT_EQ(a, b);
    b.latencyHealth = PerfMonitorFormat::Health::bad;
    EXPECT_NE(a, b);
    // Resets the copy first, so that the next inequality comes from the mismatch flag alone.
    b = a;
    b.networkSubtitleMismatch = true;
    EXPECT_NE(a, b);
    EXPECT_NE((DiscoveredPeerRow{"h", "Studio", false}), (DiscoveredPeerRow{"h", "Studio", true}));
}

// With two or more usable words, the first letter or number of the first two is taken; a single
// word gives its first two. The result is in upper case. In "- Air" the dash holds no letter or
// number, so one word is left and gives "AI", not "A".
TEST(PeerInitials, WordsThenLeadingLettersOrNumbers) {
    const std::string decomposedE = "e\u0301";
    struct Case {
        std::string name;
        std::string initials;
    };
    // Names without any letter or number give an empty string, and so do bytes that are not valid
    // UTF-8.
    const Case cases[] = {
        {"Studio Mac mini", "SM"},
        {"MacBook", "MA"},
        {"- Air", "AI"},
        {"   ", ""},
        {"", ""},
        {"\u00E9 mac", "\u00C9M"},
        {decomposedE + "mile", "E\u0301M"},       // one character, not a letter and a mark
        {"(" + decomposedE + ") x", "E\u0301X"},  // a word's first letter, past punctuation
        {"2nd floor", "2F"},
        {"Mac 42", "M4"},
        {"42", "42"},
        {"\u00A0 iMac\u3000pro\n", "IP"},  // no-break and ideographic spaces split and trim
        {"\u2014 \u2014", ""},
        {"x", "X"},
        {"\xFF\xFE", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(peerInitials(c.name), c.initials);
    }
}

// The details use the name more than once, three times for a peer that is not answering, and each
// place must be filled in.
TEST(TrustTroubleTexts, BothTextsOfBothCausesNameTheMac) {
    using TrustTrouble::Cause;
    EXPECT_EQ(trustTroubleTitle("Studio", Cause::peerNotAnswering), "Studio isn't answering this computer");
    EXPECT_EQ(trustTroubleTitle("Studio", Cause::introductionIdentityChanged),
              "Studio has a different identity now");
    EXPECT_EQ(trustTroubleDetail("Studio", Cause::peerNotAnswering),
              "This computer keeps connecting to Studio, but Studio never replies \u2014 it almost certainly "
              "doesn't "
              "have this computer paired any more. Unpair Studio here and pair the two computers again.");
    EXPECT_EQ(
        trustTroubleDetail("Studio", Cause::introductionIdentityChanged),
        "Studio was introduced with a different security fingerprint than the one this computer has. That "
        "happens after a reinstall \u2014 pair with Studio by hand to accept the new identity.");
    // A name is put in as it is, even one that looks like a placeholder.
    EXPECT_EQ(trustTroubleTitle("%1 <b>", Cause::peerNotAnswering), "%1 <b> isn't answering this computer");
}

// Translates the banner's pair title only, to show that it is one text looked up by its English key.
class PairTitleTranslator final : public QTranslator {
public:
    // Compares as std::string because comparing the raw pointers would test addresses, not text.
    QString translate(const char* context, const char* source, const char* = nullptr,
                      int = -1) const override {
        if (std::string(context) == "TrustTrouble" && std::string(source) == "Pair %1\u2026")
            return "Koppeln: %1\u2026";
        // A null string tells Qt that this translator has no answer, so the lookup falls back to
        // the English source text.
        return {};
    }
    // The base class reports itself empty while no translation file is loaded. This translator
    // answers from code, so it has to say otherwise.
    bool isEmpty() const override { return false; }
};

// A peer that is not answering leads to the list, so its name stays out of the title. A changed
// identity leads to pairing, and the title names the Mac.
TEST(TrustTroubleTexts, TheBannerActionOpensThePairedMacsOrPairsTheNamedMac) {
    using TrustTrouble::Cause;
    EXPECT_EQ(TrustTroubleBanner::actionTitle({"m-a", "Studio", Cause::peerNotAnswering}),
              "Open Paired Computers");
    EXPECT_EQ(TrustTroubleBanner::actionTitle({"m-a", "Studio %2", Cause::introductionIdentityChanged}),
              "Pair Studio %2\u2026");
    PairTitleTranslator translator;
    // The translator applies to the whole application, and Qt needs an existing QCoreApplication
    // to accept it. The test program has to create one before this runs.
    QCoreApplication::installTranslator(&translator);
    EXPECT_EQ(TrustTroubleBanner::actionTitle({"m-a", "Studio", Cause::introductionIdentityChanged}),
              "Koppeln: Studio\u2026");
    // Later tests expect English again. A failed EXPECT above does not leave the function, so this
    // line is still reached.
    QCoreApplication::removeTranslator(&translator);
}

// An attached link gives no notice at all, not an empty one. The two Wi-Fi states each have their
// own title and advice, because switching Wi-Fi on and rejoining a network are different steps for
// the user.
TEST(TrustTroubleTexts, LocalOfflineNotices) {
    EXPECT_EQ(localOfflineNotice(LocalLinkState::attached), std::nullopt);
    EXPECT_EQ(localOfflineNotice(LocalLinkState::wifiOff),
              (LocalOfflineNotice{"This computer's Wi-Fi is off",
                                  "Your other computers can't reach this one until Wi-Fi is back on or an "
                                  "Ethernet cable is plugged in."}));
    EXPECT_EQ(
        localOfflineNotice(LocalLinkState::wifiNotJoined),
        (LocalOfflineNotice{"This computer has dropped off Wi-Fi",
                            "The problem is on this computer, not the others. Ferrovel will reconnect by "
                            "itself once Wi-Fi rejoins — if it doesn't come back, pick your network in the "
                            "desktop's network settings."}));
}

}  // namespace
}  // namespace ferrovel
