/*
 * Turns a machine ID into the name a user reads, builds the notices that carry such names, and
 * compares lists of paired Macs. Name lookup runs down a chain of sources, each passed through one
 * blank test, and ends in a label computed from the ID alone, so it always yields something. The
 * notices take names the caller supplies and share one helper that puts the list into the
 * translated sentence. The pin comparisons reduce each pin to its machine ID and fingerprint.
 * Nothing is kept between calls, so no order of calls matters.
 */
#include "FerrovelApp/Model/MacNames.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include <fmt/format.h>
#include <QCoreApplication>
#include <QString>

#include "FerrovelCore/Support/UnicodeText.h"
#include "FerrovelNet/Reachability/PeerPresence.h"

namespace ferrovel::MacNames {

namespace {

// Both word lists are indexed with a four-bit value, so each needs exactly 16 entries. Reordering
// or replacing a word changes the label that existing machine IDs get.
constexpr std::array<const char*, 16> adjectives{"Amber",  "Azure", "Brave", "Calm",  "Coral", "Ember",
                                                 "Jade",   "Lunar", "Misty", "Noble", "Rapid", "Rustic",
                                                 "Silent", "Solar", "Swift", "Teal"};
constexpr std::array<const char*, 16> animals{"Otter", "Falcon", "Marten", "Heron", "Lynx", "Raven",
                                              "Bison", "Crane",  "Gecko",  "Ibis",  "Koi",  "Moth",
                                              "Newt",  "Owl",    "Puma",   "Wren"};

uint64_t fnv1a64(const std::string& text) {
    uint64_t hash = 14695981039346656037ull;
    for (const char c : text) {
        // The cast matters for bytes of 0x80 and above: where char is signed, such a byte would
        // widen to a negative number and flip the upper 56 bits of the hash too.
        hash ^= static_cast<uint8_t>(c);
        // Unsigned multiplication wraps modulo 2^64, which is what this hash relies on.
        hash *= 1099511628211ull;
    }
    return hash;
}

// Folds the three ways of having no name (absent, empty, only white space) into nullopt, so
// callers need a single test. What it returns is the trimmed text, not the original.
std::optional<std::string> nonBlank(const std::optional<std::string>& text) {
    if (!text)
        return std::nullopt;
    std::string trimmed = UnicodeText::trimmingWhiteSpace(*text);
    if (trimmed.empty())
        return std::nullopt;
    return trimmed;
}

// The key the pin comparison sorts: the machine ID, NUL, and the fingerprint bytes in decimal joined
// by ",". Device names take no part.
std::string pinKey(const PinnedPeer& pin) {
    std::string key = pin.machineID;
    // Appended as a char, because the literal "\0" would count as an empty C string and add
    // nothing.
    key += '\0';
    for (size_t i = 0; i < pin.fingerprint.bytes.size(); ++i) {
        // The comma keeps different byte lists apart: {1, 23} gives "1,23" and {12, 3} gives
        // "12,3", while both would read "123" without it.
        if (i > 0)
            key += ',';
        key += std::to_string(pin.fingerprint.bytes[i]);
    }
    return key;
}

// Sorting makes the order of the pins irrelevant. Duplicates stay, so a list holding a pin twice
// differs from one holding it once.
std::vector<std::string> sortedPinKeys(const std::vector<PinnedPeer>& pins) {
    std::vector<std::string> keys;
    keys.reserve(pins.size());
    for (const PinnedPeer& pin : pins)
        keys.push_back(pinKey(pin));
    std::sort(keys.begin(), keys.end());
    return keys;
}

// The translated sentence with the names, joined as the locale writes a list, in place of "%@".
std::string withList(const QString& format, const std::vector<std::string>& names) {
    // `names` must not be empty, since the fallback below takes its first element. Both callers
    // deal with the empty case beforehand.
    std::optional<std::string> list = UnicodeText::formattedList(names);
    if (!list) {
        // A name that is not UTF-8 or a locale without list patterns: the plainest list there is.
        list = names.front();
        for (size_t i = 1; i < names.size(); ++i)
            *list += ", " + names[i];
    }
    const std::string text = format.toStdString();
    const size_t placeholder = text.find("%@");
    // A translation without the placeholder is shown as it stands, without the names.
    if (placeholder == std::string::npos)
        return text;
    // Only the first "%@" is replaced, and the inserted list is not searched again, so a name that
    // itself contains "%@" comes through unchanged. The 2 skips the placeholder's own characters.
    return text.substr(0, placeholder) + *list + text.substr(placeholder + 2);
}

}  // namespace

std::string fallbackMacLabel(const std::string& machineID) {
    const uint64_t hash = fnv1a64(machineID);
    // For a hash whose low 24 bits are 0x41070B, 0xB picks entry 11, "Rustic", 0x7 picks entry 7,
    // "Crane", and 0x41 prints as "41". Bits 4-7 and 12-15 are unused, which leaves 16 x 16 x 256
    // = 65,536 labels: two Macs can share one, so a label must not serve as a key.
    return fmt::format("{} {} \u00B7 {:02X}", adjectives[hash & 0xF], animals[(hash >> 8) & 0xF],
                       static_cast<unsigned>((hash >> 16) & 0xFF));
}

std::string macName(const std::string& machineID, const std::string& pinnedName,
                    const std::vector<DiscoveredPeer>& discoveredPeers,
                    const LastAdvertisedNameLookup& lastAdvertisedName) {
    const std::optional<DiscoveredPeer> discovered =
        PeerPresence::discoveredPeerForMachineID(machineID, discoveredPeers);
    if (auto name = nonBlank(discovered ? std::optional(discovered->name) : std::nullopt))
        return *name;
    // The lookup may be left unset; calling an empty std::function would throw.
    if (lastAdvertisedName) {
        if (auto name = nonBlank(lastAdvertisedName(machineID)))
            return *name;
    }
    if (auto name = nonBlank(pinnedName))
        return *name;
    return fallbackMacLabel(machineID);
}

std::string macName(const std::string& machineID, const std::vector<PinnedPeer>& pairedPeers,
                    const std::vector<DiscoveredPeer>& discoveredPeers,
                    const LastAdvertisedNameLookup& lastAdvertisedName) {
    const auto paired = std::find_if(pairedPeers.begin(), pairedPeers.end(),
                                     [&](const PinnedPeer& pin) { return pin.machineID == machineID; });
    // Returning here keeps an unpaired Mac's advertised name out of the result, even if
    // `discoveredPeers` lists it.
    if (paired == pairedPeers.end())
        return fallbackMacLabel(machineID);
    return macName(machineID, paired->deviceName, discoveredPeers, lastAdvertisedName);
}

std::optional<std::string> meshSplitMessage(const std::set<std::string>& unreachableMachineIDs,
                                            const DisplayNameLookup& displayName) {
    if (unreachableMachineIDs.empty())
        return std::nullopt;
    std::vector<std::string> names;  // the set keeps the IDs in ascending order
    for (const std::string& machineID : unreachableMachineIDs) {
        std::string name = displayName ? displayName(machineID) : std::string();
        // Trimming only decides whether the name is blank; a name that passes is listed with its
        // own spacing. An unset lookup ends up here as an empty name and so shows the ID.
        names.push_back(UnicodeText::trimmingWhiteSpace(name).empty() ? machineID : std::move(name));
    }
    return withList(QCoreApplication::translate("MacNames",
                                                "%@ can't be reached from this Mac. The shared layout "
                                                "has left the desk in separate pieces \u2014 drag "
                                                "them together in Arrange displays."),
                    names);
}

std::optional<std::string> meshReachabilityHint(const std::optional<std::vector<std::string>>& names) {
    if (!names)
        return std::nullopt;
    // An empty list is a different answer from no list: there is a hint to give, but no Mac to
    // name. It also has to be caught before withList, which needs at least one name.
    if (names->empty())
        return QCoreApplication::translate("MacNames", "Drag the screens together in Arrange displays.")
            .toStdString();
    return withList(QCoreApplication::translate(
                        "MacNames", "Reconnect %@, or drag the screens together in Arrange displays."),
                    *names);
}

std::vector<std::string> missingPermissionNames(bool accessibilityGranted, bool inputMonitoringGranted,
                                                bool localNetworkDenied) {
    std::vector<std::string> names;
    if (!accessibilityGranted)
        names.emplace_back("Accessibility");
    if (!inputMonitoringGranted)
        names.emplace_back("Input Monitoring");
    // This flag has the opposite sense to the other two: true means missing. Arguments (true,
    // false, true) give "Input Monitoring" and "Local Network".
    if (localNetworkDenied)
        names.emplace_back("Local Network");
    return names;
}

std::optional<std::string> pairedMachineID(const std::string& serviceName,
                                           const std::vector<std::pair<std::string, std::string>>& pairs) {
    for (const auto& [machineID, pairServiceName] : pairs) {
        if (pairServiceName == serviceName)
            return machineID;
    }
    return std::nullopt;
}

bool pinListChanged(const std::optional<std::vector<PinnedPeer>>& oldPins,
                    const std::vector<PinnedPeer>& newPins) {
    // No old list counts as a change even when the new list is empty, whereas an empty old list
    // and an empty new one are equal.
    if (!oldPins)
        return true;
    return sortedPinKeys(*oldPins) != sortedPinKeys(newPins);
}

std::map<std::string, TLSFingerprint> pinnedFingerprints(const std::vector<PinnedPeer>& pins) {
    std::map<std::string, TLSFingerprint> fingerprints;
    for (const PinnedPeer& pin : pins)
        fingerprints.emplace(pin.machineID, pin.fingerprint);  // first kept
    return fingerprints;
}

std::vector<std::string> rekeyedOrRemovedPins(const std::map<std::string, TLSFingerprint>& oldPins,
                                              const std::map<std::string, TLSFingerprint>& newPins) {
    std::vector<std::string> changed;  // the map walks its keys in ascending order
    // Only old entries are walked, so a newly added Mac is not reported. With old pins A:1, B:2,
    // C:3 and new pins A:1, B:9, D:4 the result is B (another fingerprint) and C (gone).
    for (const auto& [machineID, fingerprint] : oldPins) {
        const auto found = newPins.find(machineID);
        if (found == newPins.end() || !(found->second == fingerprint))
            changed.push_back(machineID);
    }
    return changed;
}

std::string localDisplayName(const std::optional<std::string>& localizedHostName) {
    // The host name comes back trimmed, and one made only of white space counts as missing.
    return nonBlank(localizedHostName).value_or("Mac");
}

}  // namespace ferrovel::MacNames
