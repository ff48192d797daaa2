// The Wi-Fi radio: nl80211's answers, built as the kernel sends them, turned into readings; and the
// live radio on whatever Wi-Fi interface this machine has.
#include <gtest/gtest.h>
#include <linux/nl80211.h>
#include <netlink/genl/genl.h>
#include <netlink/netlink.h>

#include <cstdio>
#include <functional>
#include <memory>

#include "platform/Network/Interfaces.h"
#include "platform/Network/WiFiRadio.h"

using namespace ferrovel::platform;
using Facts = nl80211::RadioFacts;
using Band = WiFiRadioReading::Band;

namespace {

// One generic netlink answer with the attributes `fill` puts in it.
class Answer {
public:
    explicit Answer(uint8_t command, const std::function<void(nl_msg*)>& fill) : message_(nlmsg_alloc(), nlmsg_free) {
        genlmsg_put(message_.get(), NL_AUTO_PORT, NL_AUTO_SEQ, 0x1c, 0, 0, command, 0);
        fill(message_.get());
    }
    // Points into the message this object owns, so it is valid no longer than the object. A
    // temporary Answer passed straight to a reader lives until that call is over.
    const nlmsghdr* header() const { return nlmsg_hdr(message_.get()); }

private:
    std::unique_ptr<nl_msg, void (*)(nl_msg*)> message_;
};

// Without a width the attribute is left out altogether, rather than sent as zero.
Answer interfaceAnswer(uint32_t frequency, std::optional<uint32_t> width) {
    return Answer(NL80211_CMD_NEW_INTERFACE, [&](nl_msg* m) {
        nla_put_u32(m, NL80211_ATTR_IFINDEX, 3);
        nla_put_u32(m, NL80211_ATTR_WIPHY_FREQ, frequency);
        if (width)
            nla_put_u32(m, NL80211_ATTR_CHANNEL_WIDTH, *width);
    });
}

// A station with its signal and transmit rate (in 100 kbit/s), and the MCS attribute of its kind.
Answer stationAnswer(int8_t signal, uint32_t rate, std::optional<int> mcsAttribute) {
    return Answer(NL80211_CMD_NEW_STATION, [&](nl_msg* m) {
        nlattr* info = nla_nest_start(m, NL80211_ATTR_STA_INFO);
        // The signal is a signed dBm value sent as an unsigned byte: -61 travels as 195 and has to
        // be read back as signed.
        nla_put_u8(m, NL80211_STA_INFO_SIGNAL, static_cast<uint8_t>(signal));
        nlattr* bitrate = nla_nest_start(m, NL80211_STA_INFO_TX_BITRATE);
        nla_put_u32(m, NL80211_RATE_INFO_BITRATE32, rate);
        // What matters to the tests is which attribute is there, as it tells the kind of rate;
        // they never look at the index it carries.
        if (mcsAttribute)
            nla_put_u8(m, *mcsAttribute, 7);
        // The inner nest is closed before the outer one, because closing a nest fixes its length,
        // and the outer length has to include the inner.
        nla_nest_end(m, bitrate);
        nla_nest_end(m, info);
    });
}

Answer surveyAnswer(uint32_t frequency, int8_t noise, bool inUse) {
    return Answer(NL80211_CMD_NEW_SURVEY_RESULTS, [&](nl_msg* m) {
        nlattr* info = nla_nest_start(m, NL80211_ATTR_SURVEY_INFO);
        nla_put_u32(m, NL80211_SURVEY_INFO_FREQUENCY, frequency);
        nla_put_u8(m, NL80211_SURVEY_INFO_NOISE, static_cast<uint8_t>(noise));
        // A flag has no payload: its presence alone says that this channel is the one in use.
        if (inUse)
            nla_put_flag(m, NL80211_SURVEY_INFO_IN_USE);
        nla_nest_end(m, info);
    });
}

TEST(WiFiRadioNl80211, FrequenciesGiveTheirBandAndChannelAndWidthsTheirMegahertz) {
    // Channels mostly lie 5 MHz apart from a base of their band: 2437 is (2437 - 2407) / 5 = 6,
    // 5180 is (5180 - 5000) / 5 = 36 and 6115 is (6115 - 5950) / 5 = 33. Frequencies 2484 and 5935
    // are exceptions to that rule, with the fixed channels 14 and 2. At 900 there is no known band
    // and so no channel.
    const struct {
        uint32_t frequency;
        Band band;
        std::optional<int> channel;
    } bands[] = {
        {2437, Band::ghz2_4, 6}, {2484, Band::ghz2_4, 14}, {5180, Band::ghz5, 36},
        {6115, Band::ghz6, 33},  {5935, Band::ghz6, 2},    {900, Band::unknown, std::nullopt},
    };
    for (const auto& c : bands) {
        SCOPED_TRACE(c.frequency);
        Facts facts;
        nl80211::readInterface(interfaceAnswer(c.frequency, std::nullopt).header(), facts);
        const WiFiRadioReading r = nl80211::reading("wlan0", facts);
        EXPECT_EQ(r.band, c.band);
        EXPECT_EQ(r.channel, c.channel);
        EXPECT_EQ(r.widthMHz, std::nullopt);
    }
    // Two separate 80 MHz parts, the 5 MHz width and a value outside the known ones give no width
    // at all, rather than a wrong number.
    const struct {
        uint32_t width;
        std::optional<int> megahertz;
    } widths[] = {
        {NL80211_CHAN_WIDTH_20_NOHT, 20}, {NL80211_CHAN_WIDTH_20, 20},        {NL80211_CHAN_WIDTH_40, 40},
        {NL80211_CHAN_WIDTH_80, 80},      {NL80211_CHAN_WIDTH_160, 160},      {NL80211_CHAN_WIDTH_80P80, std::nullopt},
        {NL80211_CHAN_WIDTH_5, std::nullopt}, {200, std::nullopt},
    };
    for (const auto& c : widths) {
        SCOPED_TRACE(c.width);
        Facts facts;
        nl80211::readInterface(interfaceAnswer(5180, c.width).header(), facts);
        EXPECT_EQ(nl80211::reading("wlan0", facts).widthMHz, c.megahertz);
    }
}

TEST(WiFiRadioNl80211, TheRateKindAndBandNameTheMode) {
    // An MCS attribute names the mode by itself. Without one, band and rate decide: on 2.4 GHz,
    // 5.5 and 11 Mbps mean 11b and 54 means 11g, while on 5 GHz the same 54 means 11a. On 6 GHz a
    // legacy rate fits no mode.
    const struct {
        const char* what;
        uint32_t frequency;
        uint32_t rate;  // 100 kbit/s
        std::optional<int> mcs;
        const char* phy;
    } cases[] = {
        {"HE", 5180, 12010, NL80211_RATE_INFO_HE_MCS, "11ax"},
        {"VHT", 5180, 8665, NL80211_RATE_INFO_VHT_MCS, "11ac"},
        {"HT", 2437, 1300, NL80211_RATE_INFO_MCS, "11n"},
        {"legacy 11 Mbps on 2.4 GHz", 2437, 110, std::nullopt, "11b"},
        {"legacy 5.5 Mbps on 2.4 GHz", 2412, 55, std::nullopt, "11b"},
        {"legacy 54 Mbps on 2.4 GHz", 2437, 540, std::nullopt, "11g"},
        {"legacy 54 Mbps on 5 GHz", 5180, 540, std::nullopt, "11a"},
        {"legacy on 6 GHz", 6115, 540, std::nullopt, "none"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Facts facts;
        // The station's answer carries no frequency, so the interface's answer has to supply it;
        // both readers fill the same facts.
        nl80211::readInterface(interfaceAnswer(c.frequency, NL80211_CHAN_WIDTH_20).header(), facts);
        nl80211::readStation(stationAnswer(-61, c.rate, c.mcs).header(), facts);
        const WiFiRadioReading r = nl80211::reading("wlan0", facts);
        EXPECT_EQ(r.phy, c.phy);
        // The kernel counts in steps of 100 kbit/s, so 12010 is 1201 Mbps and 55 is 5.5.
        EXPECT_DOUBLE_EQ(r.transmitRateMbps, c.rate / 10.0);
        EXPECT_EQ(r.rssiDBm, -61);
    }
}

TEST(WiFiRadioNl80211, NoiseComesFromTheChannelInUseAndMissingAttributesStayUnmeasured) {
    Facts facts;
    // Supplies the frequency that the survey entries below are matched against. The three entries
    // go into the same facts, so each check also depends on the ones before it.
    nl80211::readInterface(interfaceAnswer(5180, NL80211_CHAN_WIDTH_80).header(), facts);
    nl80211::readSurvey(surveyAnswer(5200, -80, false).header(), facts);
    EXPECT_EQ(facts.noiseDBm, std::nullopt) << "another channel's noise";
    nl80211::readSurvey(surveyAnswer(5180, -92, false).header(), facts);
    EXPECT_EQ(facts.noiseDBm, -92) << "the interface's own frequency";
    // Replaces the -92 taken from the entry that matched by frequency alone.
    nl80211::readSurvey(surveyAnswer(5180, -95, true).header(), facts);
    EXPECT_EQ(facts.noiseDBm, -95) << "the entry in use wins";

    // Answers that lack what is read leave the reading unmeasured, never fault.
    Facts bare;
    nl80211::readInterface(Answer(NL80211_CMD_NEW_INTERFACE, [](nl_msg*) {}).header(), bare);
    // Here the station nest is present but empty, so the reader must cope with missing inner
    // attributes as well as with a missing nest.
    nl80211::readStation(Answer(NL80211_CMD_NEW_STATION, [](nl_msg* m) {
                             nlattr* info = nla_nest_start(m, NL80211_ATTR_STA_INFO);
                             nla_nest_end(m, info);
                         }).header(),
                         bare);
    nl80211::readSurvey(Answer(NL80211_CMD_NEW_SURVEY_RESULTS, [](nl_msg*) {}).header(), bare);
    // Comparing with fresh facts shows that none of the three readers stored anything, not even a
    // zero.
    EXPECT_EQ(bare, Facts{});
    const WiFiRadioReading r = nl80211::reading("wlan0", bare);
    // In the finished reading, channel and width stay without a value, while signal, noise and
    // rate use 0 for unmeasured.
    EXPECT_EQ(r, (WiFiRadioReading{"wlan0", Band::unknown, std::nullopt, std::nullopt, "none", 0, 0, 0}));
}

TEST(WiFiRadioLive, ReadsTheDefaultWiFiInterfaceOrNothingWithoutOne) {
    Nl80211WiFiRadio radio;
    const std::optional<std::string> interface = defaultWiFiInterface();
    const std::optional<WiFiRadioReading> reading = radio.current();
    if (!interface) {
        // Checked before the skip, so even a machine without Wi-Fi tests that the radio then
        // reports nothing.
        EXPECT_EQ(reading, std::nullopt);
        GTEST_SKIP() << "this machine has no Wi-Fi interface (the kernel's simulated radios, mac80211_hwsim, "
                        "are not loaded), so only the answer without one is checked";
    }
    ASSERT_TRUE(reading.has_value());
    EXPECT_EQ(reading->interfaceName, interface);
    // Zero is allowed because it stands for a value that was not measured, as on an interface with
    // no connection; measured levels in dBm are expected to be negative.
    EXPECT_TRUE(reading->rssiDBm <= 0 && reading->noiseDBm <= 0);
    EXPECT_GE(reading->transmitRateMbps, 0);
}

}  // namespace
