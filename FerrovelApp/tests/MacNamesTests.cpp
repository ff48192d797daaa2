#include <gtest/gtest.h>

#include "FerrovelApp/Model/MacNames.h"
#include "FerrovelCore/Support/UnicodeText.h"

using namespace ferrovel;
using platform::NetworkEndpoint;

namespace {

DiscoveredPeer discovered(const std::string& machineID, const std::string& name) {
    return DiscoveredPeer{DiscoveryTXT::serviceInstanceName(machineID), name,
                          NetworkEndpoint::service("svc-" + machineID, "_ferrovel._tcp"), std::nullopt};
}

PinnedPeer namesPin(const std::string& machineID, std::vector<uint8_t> fingerprint,
                    const std::string& name = "") {
    return PinnedPeer{machineID, TLSFingerprint{Bytes(fingerprint)}, name};
}

MacNames::LastAdvertisedNameLookup remembered(std::map<std::string, std::string> names) {
    return [names = std::move(names)](const std::string& machineID) -> std::optional<std::string> {
        const auto found = names.find(machineID);
        return found == names.end() ? std::nullopt : std::optional(found->second);
    };
}

}  // namespace

TEST(MacNames, FallbackLabelsAgreeWithTheHashOracle) {
    // The oracle, in Python, for a machine ID s:
    //   A = "Amber Azure Brave Calm Coral Ember Jade Lunar Misty Noble Rapid Rustic Silent Solar Swift Teal"
    //   N = "Otter Falcon Marten Heron Lynx Raven Bison Crane Gecko Ibis Koi Moth Newt Owl Puma Wren"
    //   h = 14695981039346656037
    //   for b in s.encode(): h = ((h ^ b) * 1099511628211) % 2**64
    //   print(f"{A.split()[h & 15]} {N.split()[(h >> 8) & 15]} \u00b7 {(h >> 16) & 255:02X}")
    const std::pair<std::string, std::string> cases[] = {
        {"abc", "Rustic Crane \u00B7 41"},
        {"", "Ember Heron \u00B7 22"},
        {"m-0123456789abcdef01234567", "Calm Otter \u00B7 29"},
        {"E621E1F8-C36C-495A-93FC-0C247A3E6E5F", "Solar Falcon \u00B7 50"},
        {"Studio", "Calm Marten \u00B7 79"},
        {"\u00E9", "Azure Puma \u00B7 18"},
    };
    for (const auto& [machineID, label] : cases)
        EXPECT_EQ(MacNames::fallbackMacLabel(machineID), label) << machineID;
}

TEST(MacNames, NamesTakeTheFirstCandidateThatIsNotBlank) {
    const std::vector<PinnedPeer> paired{namesPin("A", {1}, " Pinned A "), namesPin("B", {2}, "   "),
                                         namesPin("A", {3}, "Second A")};
    struct Case {
        const char* what;
        std::string machineID;
        std::vector<DiscoveredPeer> discovered;
        std::map<std::string, std::string> lastAdvertised;
        std::string expected;
    };
    const Case cases[] = {
        {"the discovered name, trimmed", "A", {discovered("A", "  Studio \n")}, {{"A", "Last"}}, "Studio"},
        {"a blank discovered name falls to the last advertised one",
         "A",
         {discovered("A", " \n\t")},
         {{"A", " Last "}},
         "Last"},
        {"no last advertised name falls to the first pin's name", "A", {discovered("A", "")}, {}, "Pinned A"},
        {"a blank last advertised name too", "A", {}, {{"A", "  "}}, "Pinned A"},
        {"nothing but blanks gives the fallback label",
         "B",
         {discovered("B", " ")},
         {{"B", ""}},
         MacNames::fallbackMacLabel("B")},
        {"a discovered Mac that is not paired",
         "C",
         {discovered("C", "Visible")},
         {{"C", "Last"}},
         MacNames::fallbackMacLabel("C")},
        {"another Mac's discovery entry does not count", "A", {discovered("B", "Other")}, {}, "Pinned A"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(MacNames::macName(c.machineID, paired, c.discovered, remembered(c.lastAdvertised)),
                  c.expected);
    }
    EXPECT_EQ(MacNames::macName("Z", " Given ", {}, nullptr), "Given");
    EXPECT_EQ(MacNames::localDisplayName("Studio"), "Studio");
    EXPECT_EQ(MacNames::localDisplayName(std::nullopt), "Mac");
    EXPECT_EQ(MacNames::localDisplayName(" "), "Mac");
}

TEST(MacNames, SplitMessagesPermissionsAndServiceNames) {
    const auto names = [](const std::string& machineID) -> std::string {
        return machineID == "B" ? "Beta" : machineID == "C" ? " " : "Alpha";
    };
    const std::string tail =
        " can't be reached from this computer. The shared layout has left the desk in separate pieces \u2014 "
        "drag "
        "them "
        "together in Arrange displays.";
    EXPECT_EQ(MacNames::meshSplitMessage({}, names), std::nullopt);
    EXPECT_EQ(MacNames::meshSplitMessage({"B"}, names), "Beta" + tail);
    EXPECT_EQ(MacNames::meshSplitMessage({"C", "B", "A"}, names),
              *UnicodeText::formattedList({"Alpha", "Beta", "C"}) + tail);
    EXPECT_EQ(MacNames::meshSplitMessage({"B"}, nullptr), "B" + tail);

    EXPECT_EQ(MacNames::missingPermissionNames(true, true, false), std::vector<std::string>{});
    EXPECT_EQ(MacNames::missingPermissionNames(false, false, true),
              (std::vector<std::string>{"Accessibility", "Input Monitoring", "Local Network"}));

    const std::vector<std::pair<std::string, std::string>> pairs{{"A", "s1"}, {"B", "s2"}, {"C", "s2"}};
    EXPECT_EQ(MacNames::pairedMachineID("s2", pairs), "B");
    EXPECT_EQ(MacNames::pairedMachineID("s3", pairs), std::nullopt);
}

TEST(MacNames, PinListComparisons) {
    const std::vector<PinnedPeer> pins{namesPin("A", {1, 2}, "Alpha"), namesPin("B", {200, 3}, "Beta")};
    struct Case {
        const char* what;
        std::vector<PinnedPeer> next;
        bool changed;
        std::vector<std::string> rekeyedOrRemoved;
    };
    const Case cases[] = {
        {"reordered", {pins[1], pins[0]}, false, {}},
        {"renamed", {namesPin("A", {1, 2}, "Renamed"), pins[1]}, false, {}},
        {"one fingerprint byte changed", {pins[0], namesPin("B", {200, 4}, "Beta")}, true, {"B"}},
        {"bytes regrouped", {namesPin("A", {12}, "Alpha"), pins[1]}, true, {"A"}},
        {"one removed, one added", {pins[1], namesPin("C", {9})}, true, {"A"}},
        {"all removed", {}, true, {"A", "B"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(MacNames::pinListChanged(pins, c.next), c.changed);
        EXPECT_EQ(MacNames::rekeyedOrRemovedPins(MacNames::pinnedFingerprints(pins),
                                                 MacNames::pinnedFingerprints(c.next)),
                  c.rekeyedOrRemoved);
    }
    EXPECT_TRUE(MacNames::pinListChanged(std::nullopt, pins));
    // A machine ID listed twice: the first entry's fingerprint is the one compared.
    EXPECT_EQ(MacNames::pinnedFingerprints({namesPin("A", {1}), namesPin("A", {2})}).at("A"),
              TLSFingerprint{Bytes{1}});
}
