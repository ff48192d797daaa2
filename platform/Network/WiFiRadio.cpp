/*
 * Asks the kernel over generic netlink about the default Wi-Fi interface and turns what it says
 * into a WiFiRadioReading. Nl80211WiFiRadio::current opens a socket and sends three commands, each
 * paired with a read function, and all of them fill one RadioFacts. reading() then converts those
 * facts without touching the kernel. The interface command goes before the survey command because
 * readSurvey compares its entries with the frequency already stored. A step that fails leaves its
 * facts empty instead of failing the whole reading.
 */
#include "platform/Network/WiFiRadio.h"

#include <linux/nl80211.h>
#include <net/if.h>
#include <netlink/genl/ctrl.h>
#include <netlink/genl/genl.h>
#include <netlink/netlink.h>

#include <cmath>
#include <mutex>

#include "platform/Network/Interfaces.h"

namespace ferrovel::platform {

namespace nl80211 {

namespace {

// The attributes of an nl80211 answer, indexed by attribute type; none when it cannot be parsed.
bool parse(const nlmsghdr* message, nlattr** table) {
    // The header length is 0 because nl80211 puts no header of its own between the generic netlink
    // header and the attributes. The table must have NL80211_ATTR_MAX + 1 slots, as it is indexed
    // by attribute type up to and including the maximum.
    return genlmsg_parse(const_cast<nlmsghdr*>(message), 0, table, NL80211_ATTR_MAX, nullptr) == 0;
}

}  // namespace

void readInterface(const nlmsghdr* message, RadioFacts& facts) {
    nlattr* table[NL80211_ATTR_MAX + 1] = {};
    if (!parse(message, table))
        return;
    if (table[NL80211_ATTR_WIPHY_FREQ])
        facts.frequencyMHz = nla_get_u32(table[NL80211_ATTR_WIPHY_FREQ]);
    if (table[NL80211_ATTR_CHANNEL_WIDTH])
        facts.channelWidth = nla_get_u32(table[NL80211_ATTR_CHANNEL_WIDTH]);
}

// The attributes are nested three deep: message, station info, bitrate. Each level is checked
// before the next is opened, so a signal already stored survives a missing or malformed bitrate.
// When a dump holds several stations, a later one overwrites the values it carries.
void readStation(const nlmsghdr* message, RadioFacts& facts) {
    nlattr* table[NL80211_ATTR_MAX + 1] = {};
    if (!parse(message, table) || !table[NL80211_ATTR_STA_INFO])
        return;
    nlattr* station[NL80211_STA_INFO_MAX + 1] = {};
    if (nla_parse_nested(station, NL80211_STA_INFO_MAX, table[NL80211_ATTR_STA_INFO], nullptr) != 0)
        return;
    // The signal is a signed dBm value carried in an unsigned byte, so the cast restores its sign:
    // 196 becomes -60.
    if (station[NL80211_STA_INFO_SIGNAL])
        facts.signalDBm = static_cast<int8_t>(nla_get_u8(station[NL80211_STA_INFO_SIGNAL]));
    if (!station[NL80211_STA_INFO_TX_BITRATE])
        return;
    nlattr* rate[NL80211_RATE_INFO_MAX + 1] = {};
    if (nla_parse_nested(rate, NL80211_RATE_INFO_MAX, station[NL80211_STA_INFO_TX_BITRATE], nullptr) != 0)
        return;
    // Both count in units of 100 kbit/s; the 32-bit one also holds rates past 6.5 Gbit/s.
    if (rate[NL80211_RATE_INFO_BITRATE32])
        facts.transmitRateMbps = nla_get_u32(rate[NL80211_RATE_INFO_BITRATE32]) / 10.0;
    else if (rate[NL80211_RATE_INFO_BITRATE])
        facts.transmitRateMbps = nla_get_u16(rate[NL80211_RATE_INFO_BITRATE]) / 10.0;
    using Kind = RadioFacts::RateKind;
    // The MCS attribute present tells the kind of rate. A rate with none of these three counts as
    // legacy, but only if a bitrate is known; otherwise the kind stays as it was.
    if (rate[NL80211_RATE_INFO_HE_MCS])
        facts.rateKind = Kind::he;
    else if (rate[NL80211_RATE_INFO_VHT_MCS])
        facts.rateKind = Kind::vht;
    else if (rate[NL80211_RATE_INFO_MCS])
        facts.rateKind = Kind::ht;
    else if (facts.transmitRateMbps)
        facts.rateKind = Kind::legacy;
}

void readSurvey(const nlmsghdr* message, RadioFacts& facts) {
    nlattr* table[NL80211_ATTR_MAX + 1] = {};
    if (!parse(message, table) || !table[NL80211_ATTR_SURVEY_INFO])
        return;
    nlattr* survey[NL80211_SURVEY_INFO_MAX + 1] = {};
    if (nla_parse_nested(survey, NL80211_SURVEY_INFO_MAX, table[NL80211_ATTR_SURVEY_INFO], nullptr) != 0)
        return;
    if (!survey[NL80211_SURVEY_INFO_NOISE])
        return;
    // This attribute is a flag without a value: its presence alone marks the channel in use.
    const bool inUse = survey[NL80211_SURVEY_INFO_IN_USE] != nullptr;
    const bool onOurFrequency = survey[NL80211_SURVEY_INFO_FREQUENCY] && facts.frequencyMHz &&
                                nla_get_u32(survey[NL80211_SURVEY_INFO_FREQUENCY]) == *facts.frequencyMHz;
    // An entry in use overwrites any earlier noise, while a frequency match only fills an empty
    // field, so the order of the dump does not matter between the two. With the interface on 5180
    // MHz, an unflagged 5180 entry of -95 gives way to a later flagged entry of -92, and would not
    // replace it if it came second.
    if (inUse || (onOurFrequency && !facts.noiseDBm))
        facts.noiseDBm = static_cast<int8_t>(nla_get_u8(survey[NL80211_SURVEY_INFO_NOISE]));
}

// The limits are inclusive and the bands do not touch: 5900 MHz lies between two of them and gives
// unknown.
WiFiRadioReading::Band bandOf(uint32_t f) {
    using Band = WiFiRadioReading::Band;
    if (f >= 2412 && f <= 2484)
        return Band::ghz2_4;
    if (f >= 5150 && f <= 5895)
        return Band::ghz5;
    if (f >= 5925 && f <= 7125)
        return Band::ghz6;
    return Band::unknown;
}

std::optional<int> channelOf(uint32_t f) {
    switch (bandOf(f)) {
        case WiFiRadioReading::Band::ghz2_4:
            // Channels 1 to 13 are 5 MHz apart: 2412 gives 5 / 5 = 1 and 2472 gives 65 / 5 = 13.
            // Channel 14 stands off that grid, and the formula would make 2484 channel 15.
            return f == 2484 ? 14 : static_cast<int>(f - 2407) / 5;
        case WiFiRadioReading::Band::ghz5:
            // For example, 5180 MHz gives 180 / 5 = 36.
            return static_cast<int>(f - 5000) / 5;
        case WiFiRadioReading::Band::ghz6:
            // 5935 MHz is the band's one channel off the 5 MHz grid above 5950.
            return f == 5935 ? 2 : static_cast<int>(f - 5950) / 5;
        case WiFiRadioReading::Band::unknown:
            break;
    }
    return std::nullopt;
}

WiFiRadioReading reading(const std::string& interfaceName, const RadioFacts& facts) {
    using Band = WiFiRadioReading::Band;
    using Kind = RadioFacts::RateKind;
    WiFiRadioReading r;
    r.interfaceName = interfaceName;
    if (facts.frequencyMHz) {
        r.band = bandOf(*facts.frequencyMHz);
        r.channel = channelOf(*facts.frequencyMHz);
    }
    if (facts.channelWidth) {
        switch (*facts.channelWidth) {
            // Both kinds are 20 MHz wide; they differ only in whether HT is in use.
            case NL80211_CHAN_WIDTH_20_NOHT:
            case NL80211_CHAN_WIDTH_20:
                r.widthMHz = 20;
                break;
            case NL80211_CHAN_WIDTH_40:
                r.widthMHz = 40;
                break;
            case NL80211_CHAN_WIDTH_80:
                r.widthMHz = 80;
                break;
            case NL80211_CHAN_WIDTH_160:
                r.widthMHz = 160;
                break;
            default:
                break;
        }
    }
    const double rate = facts.transmitRateMbps.value_or(0);
    switch (facts.rateKind) {
        case Kind::he:
            r.phy = "11ax";
            break;
        case Kind::vht:
            r.phy = "11ac";
            break;
        case Kind::ht:
            r.phy = "11n";
            break;
        // Legacy rates carry no generation, so the band decides. Without a known band, or on 6
        // GHz, phy keeps its default.
        case Kind::legacy:
            if (r.band == Band::ghz2_4) {
                // Comparing doubles exactly works here because these four values are represented
                // exactly: a kernel count of 55 divided by 10.0 is 5.5 and gives 11b, while 540
                // becomes 54 and gives 11g.
                const bool dsss = rate == 1 || rate == 2 || rate == 5.5 || rate == 11;
                r.phy = dsss ? "11b" : "11g";
            } else if (r.band == Band::ghz5) {
                r.phy = "11a";
            }
            break;
        case Kind::none:
            break;
    }
    r.rssiDBm = facts.signalDBm.value_or(0);
    r.noiseDBm = facts.noiseDBm.value_or(0);
    // A missing rate arrives here as 0, and zero, negative or non-finite rates are reported as 0
    // too.
    r.transmitRateMbps = std::isfinite(rate) && rate > 0 ? rate : 0;
    return r;
}

}  // namespace nl80211

namespace {

// One generic netlink socket on nl80211, closed when it goes.
class Nl80211Socket {
public:
    // Ends in one of two states: connected with the family id known, or socket_ null. Every
    // failure releases the socket, so isOpen() is the only check a caller needs. The id is looked
    // up by name because generic netlink assigns family ids at run time.
    Nl80211Socket() : socket_(nl_socket_alloc()) {
        if (!socket_)
            return;
        if (genl_connect(socket_) != 0) {
            release();
            return;
        }
        family_ = genl_ctrl_resolve(socket_, "nl80211");
        if (family_ < 0)
            release();
    }
    ~Nl80211Socket() { release(); }
    // A copy would free the same socket a second time.
    Nl80211Socket(const Nl80211Socket&) = delete;
    Nl80211Socket& operator=(const Nl80211Socket&) = delete;

    bool isOpen() const { return socket_ != nullptr; }

    // Sends one command about the interface (a dump when `dump`) and hands each answer to `read`.
    void ask(uint8_t command, bool dump, unsigned interfaceIndex,
             void (*read)(const nlmsghdr*, nl80211::RadioFacts&), nl80211::RadioFacts& facts) {
        nl_msg* message = nlmsg_alloc();
        if (!message)
            return;
        // The port and sequence number are left for nl_send_auto to fill in. The message stays
        // owned by this method, so every way out from here on frees it.
        if (!genlmsg_put(message, NL_AUTO_PORT, NL_AUTO_SEQ, family_, 0, dump ? NLM_F_DUMP : 0, command, 0) ||
            nla_put_u32(message, NL80211_ATTR_IFINDEX, interfaceIndex) != 0) {
            nlmsg_free(message);
            return;
        }
        // The C callback gets a single pointer, so the function and its target travel together.
        // The struct may live on the stack because the callback runs only inside nl_recvmsgs
        // below.
        struct Context {
            void (*read)(const nlmsghdr*, nl80211::RadioFacts&);
            nl80211::RadioFacts* facts;
        } context{read, &facts};
        nl_cb* callbacks = nl_cb_alloc(NL_CB_DEFAULT);
        if (!callbacks) {
            nlmsg_free(message);
            return;
        }
        // The lambda captures nothing, which lets it convert to the plain function pointer libnl
        // expects. NL_OK tells libnl to go on with the next message.
        nl_cb_set(
            callbacks, NL_CB_VALID, NL_CB_CUSTOM,
            [](nl_msg* answer, void* argument) {
                auto* c = static_cast<Context*>(argument);
                c->read(nlmsg_hdr(answer), *c->facts);
                return static_cast<int>(NL_OK);
            },
            &context);
        if (nl_send_auto(socket_, message) >= 0)
            nl_recvmsgs(socket_, callbacks);
        nl_cb_put(callbacks);
        nlmsg_free(message);
    }

private:
    // Clearing the pointer makes a repeated call harmless: the destructor runs this again after a
    // constructor that already gave up.
    void release() {
        if (socket_)
            nl_socket_free(socket_);
        socket_ = nullptr;
    }

    nl_sock* socket_ = nullptr;
    int family_ = -1;
};

}  // namespace

// None means only that no Wi-Fi interface was found. If the index lookup (0 is its failure value)
// or the socket fails, the caller still gets a reading with the interface's name and everything
// else unmeasured. The socket and facts are local, so concurrent calls do not share them.
std::optional<WiFiRadioReading> Nl80211WiFiRadio::current() {
    const std::optional<std::string> name = defaultWiFiInterface(sysfsRoot_);
    if (!name)
        return std::nullopt;
    nl80211::RadioFacts facts;
    const unsigned index = if_nametoindex(name->c_str());
    Nl80211Socket socket;
    if (index != 0 && socket.isOpen()) {
        socket.ask(NL80211_CMD_GET_INTERFACE, false, index, nl80211::readInterface, facts);
        socket.ask(NL80211_CMD_GET_STATION, true, index, nl80211::readStation, facts);
        socket.ask(NL80211_CMD_GET_SURVEY, true, index, nl80211::readSurvey, facts);
    }
    return nl80211::reading(*name, facts);
}

// Held through a shared_ptr, so copies of the radio share one reading and one count.
struct InMemoryWiFiRadio::State {
    mutable std::mutex lock;
    std::optional<WiFiRadioReading> reading;
    int reads = 0;
};

InMemoryWiFiRadio::InMemoryWiFiRadio(std::optional<WiFiRadioReading> reading)
    : state_(std::make_shared<State>()) {
    state_->reading = std::move(reading);
}

// Counts the call even when there is no reading to give. The result is copied while the lock is
// held.
std::optional<WiFiRadioReading> InMemoryWiFiRadio::current() {
    std::lock_guard guard(state_->lock);
    ++state_->reads;
    return state_->reading;
}

// Replaces the reading but leaves the count of reads as it is.
void InMemoryWiFiRadio::set(std::optional<WiFiRadioReading> reading) {
    std::lock_guard guard(state_->lock);
    state_->reading = std::move(reading);
}

int InMemoryWiFiRadio::reads() const {
    std::lock_guard guard(state_->lock);
    return state_->reads;
}

}  // namespace ferrovel::platform
