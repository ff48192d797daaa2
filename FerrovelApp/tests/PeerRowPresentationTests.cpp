/*
 * Checks the functions that turn a paired computer's state into what its row shows: the pip, the
 * second line, the colours, the prompt title and the Wi-Fi notice. Each is tried as a typed C++
 * function and again through PeerRowLook, the form that deals in numbers, strings and QVariants
 * for the view. That form can be handed things a typed call would not be, such as a number outside
 * the enum or a null, so those cases are added there.
 */
#include <gtest/gtest.h>

#include "FerrovelApp/Pairing/PeerRowPresentation.h"

namespace ferrovel {
namespace {

using K = PairedStatusKind;

TEST(PeerRowPresentation, PipToneAndPulseForEveryKind) {
    struct Case {
        K kind;
        StatusTone tone;
        bool pulsing;
    };
    // Tone and pulse are separate facts: waking and connecting pulse in the waiting tone, while
    // screenOff and onlineIdle have the same tone and hold still.
    const Case cases[] = {
        {K::offline, StatusTone::offline, false},        {K::unresponsive, StatusTone::offline, false},
        {K::controlling, StatusTone::controlling, true}, {K::controlledByPeer, StatusTone::controlling, true},
        {K::connected, StatusTone::online, true},        {K::waking, StatusTone::waiting, true},
        {K::connecting, StatusTone::waiting, true},      {K::screenOff, StatusTone::waiting, false},
        {K::onlineIdle, StatusTone::waiting, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.kind));
        EXPECT_EQ(peerRowPip(c.kind), (PeerRowPip{c.tone, c.pulsing}));
    }
    // The view's form, and a value that is no kind draws the offline pip.
    PeerRowLook look;
    EXPECT_EQ(look.pip(PairedStatusKindValues::Connected),
              (QVariantMap{{"tone", int(StatusTone::online)}, {"pulsing", true}}));
    EXPECT_EQ(look.pip(42), (QVariantMap{{"tone", int(StatusTone::offline)}, {"pulsing", false}}));
}

TEST(PeerRowPresentation, SecondLineShowsTheLinkOnlyForMacsInSessionWithSomethingToSay) {
    const std::optional<std::string> none;
    const std::optional<std::string> wifi = "Home";
    const std::optional<std::string> latency = "4 ms";
    using L = PeerRowSecondLine;
    // For these three kinds one known label is enough to show the link, and with neither there is
    // no second line at all.
    for (K kind : {K::connected, K::controlling, K::controlledByPeer}) {
        SCOPED_TRACE(static_cast<int>(kind));
        EXPECT_EQ(peerRowSecondLine(kind, none, none), L::none);
        EXPECT_EQ(peerRowSecondLine(kind, none, latency), L::link);
        EXPECT_EQ(peerRowSecondLine(kind, wifi, none), L::link);
        EXPECT_EQ(peerRowSecondLine(kind, wifi, latency), L::link);
        // An empty label is still a label.
        EXPECT_EQ(peerRowSecondLine(kind, std::string(), none), L::link);
    }
    // These kinds show their status with or without labels, so a network name left over from a
    // session cannot take its place.
    for (K kind : {K::offline, K::waking, K::unresponsive, K::screenOff, K::connecting, K::onlineIdle}) {
        SCOPED_TRACE(static_cast<int>(kind));
        EXPECT_EQ(peerRowSecondLine(kind, none, none), L::status);
        EXPECT_EQ(peerRowSecondLine(kind, wifi, latency), L::status);
    }
    PeerRowLook look;
    // QML hands over undefined as an invalid QVariant and null as one that holds a nullptr. Both
    // have to count as "no label".
    EXPECT_EQ(look.secondLine(PairedStatusKindValues::Connected, QVariant(), QVariant()), "none");
    EXPECT_EQ(look.secondLine(PairedStatusKindValues::Connected, QVariant::fromValue(nullptr), QVariant()),
              "none");
    EXPECT_EQ(look.secondLine(PairedStatusKindValues::Connected, QVariant(), QString("4 ms")), "link");
    EXPECT_EQ(look.secondLine(PairedStatusKindValues::Offline, QString("Home"), QVariant()), "status");
}

TEST(PeerRowPresentation, NetworkAndStatusColours) {
    struct Case {
        bool mismatch;
        bool placeholder;
        BrandEntry colour;
    };
    // A mismatch outranks the placeholder: with it set, both rows are amberInk, and the
    // placeholder only matters without it.
    const Case cases[] = {{false, false, BrandEntry::ink2},
                          {false, true, BrandEntry::ink3},
                          {true, false, BrandEntry::amberInk},
                          {true, true, BrandEntry::amberInk}};
    PeerRowLook look;
    for (const Case& c : cases) {
        // Packs both flags into one number for the trace: 2 is a mismatch alone, 3 is both
        // together.
        SCOPED_TRACE(c.mismatch * 2 + c.placeholder);
        EXPECT_EQ(networkColor(c.mismatch, c.placeholder), c.colour);
        // The view's form gives the name of the palette entry, not a colour value.
        EXPECT_EQ(look.networkColor(c.mismatch, c.placeholder).toStdString(), BrandPalette::name(c.colour));
    }
    // Several tones share an ink, such as waiting and paused, so the tone cannot be told back from
    // the colour.
    const std::pair<StatusTone, BrandEntry> tones[] = {
        {StatusTone::online, BrandEntry::greenInk},  {StatusTone::controlling, BrandEntry::brandInk},
        {StatusTone::waiting, BrandEntry::amberInk}, {StatusTone::paused, BrandEntry::amberInk},
        {StatusTone::offline, BrandEntry::ink3},     {StatusTone::unpaired, BrandEntry::brandInk},
    };
    for (const auto& [tone, colour] : tones) {
        SCOPED_TRACE(static_cast<int>(tone));
        EXPECT_EQ(statusTextColor(tone), colour);
        EXPECT_EQ(look.statusTextColor(static_cast<int>(tone)).toStdString(), BrandPalette::name(colour));
    }
    // A number that is no tone falls back to the ink of the offline tone.
    EXPECT_EQ(look.statusTextColor(-1), "ink3");
}

TEST(PeerRowPresentation, PromptTitleNamesTheMacOnlyWhenItHasAName) {
    EXPECT_EQ(wordPromptTitle(std::nullopt), "Confirm these words match on BOTH computers:");
    // An empty name counts as no name here, unlike an empty network label, which still counts as a
    // label.
    EXPECT_EQ(wordPromptTitle(std::string()), "Confirm these words match on BOTH computers:");
    EXPECT_EQ(wordPromptTitle(std::string("Studio")), "Do these words match on Studio?");
    // A name is put in as it is, even one that looks like a placeholder or markup.
    EXPECT_EQ(wordPromptTitle(std::string("<b>%1</b>")), "Do these words match on <b>%1</b>?");
    PeerRowLook look;
    EXPECT_EQ(look.wordPromptTitle(QVariant()), "Confirm these words match on BOTH computers:");
    EXPECT_EQ(look.wordPromptTitle(QVariant::fromValue(nullptr)),
              "Confirm these words match on BOTH computers:");
    EXPECT_EQ(look.wordPromptTitle(QString("Desk")), "Do these words match on Desk?");
}

TEST(PeerRowPresentation, DirectWiFiNoticeForAnUnreachableMacOfTheList) {
    // The notice needs an id that is both in this list and in the unreachable set. One is enough,
    // and unreachable ids outside the list, such as "x" and "y", change nothing.
    const std::vector<DiscoveredPeerRow> available{
        {"a", "Attic", false}, {"b", "Barn", false}, {"c", "Cellar", true}};
    struct Case {
        const char* what;
        std::set<std::string> unreachable;
        bool shown;
    };
    const Case cases[] = {
        {"none unreachable", {}, false},
        {"one listed", {"b"}, true},
        {"several listed", {"a", "b", "c"}, true},
        {"only Macs that are not listed", {"x", "y"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(directWiFiNoticeShown(available, c.unreachable), c.shown);
    }
    EXPECT_FALSE(directWiFiNoticeShown({}, {"a"}));
    PeerRowLook look;
    // The second entry has no name, which does not matter: rows are matched by id.
    const QVariantList listed{QVariantMap{{"id", "a"}, {"name", "Attic"}}, QVariantMap{{"id", "b"}}};
    EXPECT_TRUE(look.directWiFiNoticeShown(listed, {"z", "b"}));
    EXPECT_FALSE(look.directWiFiNoticeShown(listed, {"z"}));
}

}  // namespace
}  // namespace ferrovel
