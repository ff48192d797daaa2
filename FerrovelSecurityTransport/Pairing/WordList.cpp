/*
 * Maps bytes to words and back through one fixed table, where a word's position is its byte value.
 * From byte to word is a plain index into the array that pairingWordList returns; pairingWordIndex
 * goes the other way with a binary search over the same array. Both directions rest on the table's
 * order, so moving or replacing a word changes which byte it or its neighbours stand for.
 */
#include "FerrovelSecurityTransport/Pairing/WordList.h"

#include <algorithm>

namespace ferrovel {

// Sorted, distinct, and told apart by their first three letters, so that a misheard or half-read
// word still names exactly one byte. Both Macs of a pair must carry this same table.
const std::array<std::string_view, 256>& pairingWordList() {
    // Built at compile time and shared by every call, so the returned reference stays valid for
    // the life of the process. More than 256 words would not compile, but fewer would: the missing
    // ones become empty strings at the end, which breaks the sort order.
    static constexpr std::array<std::string_view, 256> words = {
        "actor",   "advice",   "again",   "airport", "alpine",   "angel",    "arena",    "arrow",
        "asset",   "attic",    "auburn",  "balcony", "basket",   "belly",    "bench",    "bicycle",
        "birch",   "board",    "bobcat",  "breeze",  "bulb",     "burrow",   "cactus",   "cadet",
        "cafe",    "canal",    "census",  "civic",   "cliff",    "crystal",  "cubic",    "culture",
        "cupcake", "deacon",   "debate",  "delight", "detail",   "diamond",  "dilemma",  "dinner",
        "disco",   "double",   "dragon",  "dugout",  "echo",     "effort",   "elder",    "empire",
        "enjoy",   "entry",    "episode", "errand",  "escape",   "ether",    "excite",   "fabric",
        "fashion", "field",    "figure",  "fire",    "foam",     "folder",   "fountain", "fudge",
        "furnace", "future",   "gather",  "gauge",   "gelato",   "gemini",   "general",  "giant",
        "globe",   "gospel",   "govern",  "guitar",  "gutter",   "hamlet",   "handle",   "harvest",
        "hatch",   "helmet",   "hidden",  "hinge",   "hobby",    "hostel",   "hover",    "hunter",
        "iceberg", "igloo",    "ignite",  "iguana",  "income",   "inkwell",  "inner",    "input",
        "insect",  "invent",   "ivory",   "jammer",  "jockey",   "jogger",   "joker",    "jolly",
        "journal", "jubilee",  "judge",   "juggle",  "juice",    "jumbo",    "kebab",    "kennel",
        "kernel",  "kettle",   "kidney",  "kingdom", "kiosk",    "kitten",   "knapsack", "knight",
        "koala",   "label",    "lagoon",  "laptop",  "lemon",    "letter",   "liberty",  "lilac",
        "liquid",  "lizard",   "lodge",   "lucky",   "major",    "maple",    "mascot",   "medal",
        "member",  "mentor",   "mercury", "mineral", "mitten",   "mosaic",   "mountain", "narrow",
        "nation",  "necktie",  "nerve",   "network", "niece",    "nitro",    "noble",    "novel",
        "nozzle",  "nugget",   "object",  "obscure", "omega",    "onion",    "optic",    "orbit",
        "organ",   "orphan",   "otter",   "oyster",  "ozone",    "physics",  "piano",    "pioneer",
        "pizza",   "plaza",    "pocket",  "powder",  "pulsar",   "pumpkin",  "puppet",   "puzzle",
        "quartz",  "queen",    "quiver",  "quota",   "rabbit",   "raccoon",  "ragtime",  "ramble",
        "remote",  "ribbon",   "rodent",  "roller",  "rudder",   "ruffle",   "rustic",   "sample",
        "second",  "seesaw",   "select",  "sketch",  "slender",  "sparrow",  "sudden",   "sunset",
        "sweater", "symbol",   "tablet",  "target",  "tattoo",   "tavern",   "temple",   "thistle",
        "timber",  "tomato",   "tornado", "tourist", "twilight", "umbrella", "unicorn",  "unusual",
        "update",  "upgrade",  "upload",  "upright", "uranium",  "urchin",   "useful",   "utmost",
        "vacuum",  "vagabond", "vanilla", "velvet",  "vessel",   "viking",   "village",  "virtue",
        "visitor", "volcano",  "vulture", "walnut",  "weather",  "webcam",   "weekend",  "welcome",
        "western", "widget",   "wildcat", "window",  "wisdom",   "writer",   "yarn",     "yearly",
        "yellow",  "yeoman",   "yogurt",  "yonder",  "zenith",   "zipper",   "zodiac",   "zoology",
    };
    return words;
}

std::optional<uint8_t> pairingWordIndex(std::string_view word) {
    const auto& words = pairingWordList();
    // The search needs ascending byte order, which matches alphabetical order as long as every
    // entry is lower case.
    auto it = std::lower_bound(words.begin(), words.end(), word);
    // A miss lands on a neighbour or on the end: "act" lands on "actor" and "zzz" on the end, and
    // both give nothing. The match is on the whole word and is case-sensitive.
    if (it == words.end() || *it != word)
        return std::nullopt;
    // The position is at most 255, so the cast loses nothing: "actor" gives 0, "asset", the ninth
    // word, gives 8 and "zoology" gives 255.
    return static_cast<uint8_t>(it - words.begin());
}

}  // namespace ferrovel
