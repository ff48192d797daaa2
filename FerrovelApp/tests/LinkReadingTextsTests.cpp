// The Network pane's words and figures, from link snapshots and radio readings.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "FerrovelApp/Pairing/LinkReadingTexts.h"

namespace ferrovel {
namespace {

using Health = PerfMonitorFormat::Health;
using PathState = MotionTelemetrySnapshot::PathState;
using Radio = platform::WiFiRadioReading;

MotionTelemetrySnapshot link(PathState path, double p99 = 0, int64_t samples = 0, bool connected = true) {
    MotionTelemetrySnapshot s;
    s.connected = connected;
    s.pathState = path;
    s.latP50Ms = p99 / 2;
    s.latP99Ms = p99;
    s.latSampleCount = samples;
    return s;
}

MotionTelemetrySnapshot sameHost(MotionTelemetrySnapshot s) {
    s.sameHost = true;
    return s;
}

TEST(LinkReadingTexts, HealthAndWordsForEveryPathState) {
    const struct {
        const char* what;
        MotionTelemetrySnapshot snapshot;
        Health health;
        const char* word;
        const char* path;
    } cases[] = {
        {"not connected", link(PathState::dualPath, 10, 5, false), Health::neutral, "Not connected",
         "Wi-Fi and a direct link"},
        {"idle", link(PathState::idle), Health::neutral, "Not connected", "Not connected"},
        {"backup", link(PathState::tcpFallback, 5, 3), Health::bad, "Slow", "Backup connection"},
        // No direct link exists on this desktop: the primary path alone is judged by its delays.
        {"primary only, loopback-quick", link(PathState::primaryOnly, 0.3, 3), Health::good, "Smooth",
         "Local network"},
        {"primary only, p99 exactly 60", link(PathState::primaryOnly, 60, 1), Health::warn, "Some delay",
         "Local network"},
        {"primary only, over this host's loopback", sameHost(link(PathState::primaryOnly, 0.3, 3)),
         Health::good, "Smooth", "This computer (loopback)"},
        {"backup, over this host's loopback", sameHost(link(PathState::tcpFallback, 5, 3)), Health::bad,
         "Slow", "Backup connection"},
        {"dual, p99 exactly 60", link(PathState::dualPath, 60, 1), Health::warn, "Some delay",
         "Wi-Fi and a direct link"},
        {"dual, p99 59.9", link(PathState::dualPath, 59.9, 1), Health::good, "Smooth",
         "Wi-Fi and a direct link"},
        {"dual, 200 without samples", link(PathState::dualPath, 200, 0), Health::good, "Smooth",
         "Wi-Fi and a direct link"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(PerfMonitorFormat::health(c.snapshot), c.health);
        EXPECT_EQ(linkHealthLabel(c.snapshot), c.word);
        EXPECT_EQ(linkPathLabel(c.snapshot), c.path);
    }
}

TEST(LinkReadingTexts, DurationsDelaysAndBackupTime) {
    const struct {
        std::optional<double> seconds;
        const char* text;
    } ages[] = {
        {59.9, "59 s"},          {60, "1 min"},
        {3599, "59 min"},        {3600, "1 h 0 min"},
        {90060, "25 h 1 min"},   {std::nullopt, "Not measured yet"},
        {-1, "Not measured yet"}, {std::numeric_limits<double>::quiet_NaN(), "Not measured yet"},
        {1e300, "Not measured yet"},
    };
    for (const auto& c : ages)
        EXPECT_EQ(connectedForText(c.seconds), c.text) << c.text;

    const struct {
        double millis;
        const char* text;
    } figures[] = {{4.24, "4.2 ms"}, {9.99, "10.0 ms"}, {10.0, "10 ms"}, {12.6, "13 ms"}};
    for (const auto& c : figures)
        EXPECT_EQ(millisecondsText(c.millis), c.text) << c.millis;

    MotionTelemetrySnapshot s = link(PathState::dualPath, 12.6, 4);
    s.latP50Ms = 4.24;
    EXPECT_EQ(pointerDelayText(s), "4.2 ms typical, 13 ms worst");
    EXPECT_EQ(pointerDelayText(link(PathState::dualPath, 12.6, 0)), "Not measured yet");
    EXPECT_EQ(pointerDelayText(link(PathState::dualPath, 12.6, 4, false)), "Not measured yet");
    s.latP99Ms = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(pointerDelayText(s), "Not measured yet") << "a NaN latency";

    EXPECT_EQ(backupConnectionText(link(PathState::tcpFallback)), std::nullopt);
    MotionTelemetrySnapshot fallback = link(PathState::tcpFallback);
    fallback.fallbackActiveMs = 1549;
    EXPECT_EQ(backupConnectionText(fallback), "1.5 s");
}

TEST(LinkReadingTexts, RadioTexts) {
    const auto radio = [](int rssi, int noise) {
        Radio r;
        r.interfaceName = "wlan0";
        r.band = Radio::Band::ghz5;
        r.channel = 36;
        r.widthMHz = 80;
        r.rssiDBm = rssi;
        r.noiseDBm = noise;
        r.transmitRateMbps = 866.5;
        return r;
    };
    const struct {
        int rssi, noise;
        const char* signal;
        const char* snr;
    } readings[] = {
        {-50, -90, "Excellent (-50 dBm)", "40 dB"},
        {-70, -90, "Fair (-70 dBm)", "20 dB"},
        {-80, -90, "Weak (-80 dBm)", "10 dB"},
        {-62, -90, "Good (-62 dBm)", "28 dB"},
        {0, -90, "Not measured yet", "Not measured yet"},
        {-50, 0, "Not measured yet", "Not measured yet"},
    };
    for (const auto& c : readings) {
        SCOPED_TRACE(c.signal);
        EXPECT_EQ(signalText(radio(c.rssi, c.noise)), c.signal);
        EXPECT_EQ(signalToNoiseText(radio(c.rssi, c.noise)), c.snr);
    }

    Radio r = radio(-50, -90);
    EXPECT_EQ(bandText(r), "5 GHz, channel 36");
    EXPECT_EQ(channelWidthText(r), "80 MHz");
    EXPECT_EQ(transmitRateText(r), "867 Mbps");
    r.band = Radio::Band::ghz2_4;
    r.channel = 6;
    EXPECT_EQ(bandText(r), "2.4 GHz, channel 6");
    r.band = Radio::Band::unknown;
    EXPECT_EQ(bandText(r), "Channel 6");
    r.channel = std::nullopt;
    r.widthMHz = std::nullopt;
    EXPECT_EQ(bandText(r), std::nullopt) << "no channel: no Band row";
    EXPECT_EQ(channelWidthText(r), "Not measured yet");
    for (const double rate : {0.0, -3.0, std::numeric_limits<double>::quiet_NaN(), 1e12}) {
        r.transmitRateMbps = rate;
        EXPECT_EQ(transmitRateText(r), "Not measured yet") << rate;
    }
    EXPECT_EQ(signalText(Radio{}), "Not measured yet") << "a zero reading";
}

}  // namespace
}  // namespace ferrovel
