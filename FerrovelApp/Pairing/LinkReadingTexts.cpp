#include "FerrovelApp/Pairing/LinkReadingTexts.h"

#include <cmath>
#include <cstdint>
#include <limits>

#include <fmt/format.h>

#include "FerrovelApp/Design/Localized.h"

namespace ferrovel {

namespace {

constexpr const char* context = "LinkReadingTexts";
using PathState = MotionTelemetrySnapshot::PathState;

bool finite(double value) {
    return std::isfinite(value);
}

// Whether a link can have a direct peer-to-peer Wi-Fi path beside its primary one.
constexpr bool directLinkPossible = false;
// The worst pointer delay from which a link reads as having some delay.
constexpr double slowWorstDelayMs = 60;

QString number(int64_t value) {
    return QString::number(value);
}

}  // namespace

PerfMonitorFormat::Health PerfMonitorFormat::health(const MotionTelemetrySnapshot& s) {
    if (!s.connected)
        return Health::neutral;
    switch (s.pathState) {
        case PathState::idle:
            return Health::neutral;
        case PathState::tcpFallback:
            return Health::bad;
        case PathState::primaryOnly:
            // A Mac warns of a link without its direct Wi-Fi path. This desktop has no peer-to-peer
            // Wi-Fi, so the primary path is the whole link and is judged by its delays alone.
            if (directLinkPossible)
                return Health::warn;
            [[fallthrough]];
        case PathState::dualPath:
            return s.latSampleCount > 0 && s.latP99Ms >= slowWorstDelayMs ? Health::warn : Health::good;
    }
    return Health::neutral;
}

std::string notMeasuredYetText() {
    //: Settings › Network
    return localized(context, "Not measured yet").toStdString();
}

std::string linkHealthLabel(const MotionTelemetrySnapshot& snapshot) {
    switch (PerfMonitorFormat::health(snapshot)) {
        case PerfMonitorFormat::Health::neutral:
            //: Settings › Network
            return localized(context, "Not connected").toStdString();
        case PerfMonitorFormat::Health::good:
            //: Settings › Network
            return localized(context, "Smooth").toStdString();
        case PerfMonitorFormat::Health::warn:
            //: Settings › Network
            return localized(context, "Some delay").toStdString();
        case PerfMonitorFormat::Health::bad:
            //: Settings › Network
            return localized(context, "Slow").toStdString();
    }
    return {};
}

std::string linkPathLabel(const MotionTelemetrySnapshot& snapshot) {
    switch (snapshot.pathState) {
        case PathState::idle:
            //: Settings › Network
            return localized(context, "Not connected").toStdString();
        case PathState::tcpFallback:
            //: Settings › Network
            return localized(context, "Backup connection").toStdString();
        case PathState::primaryOnly:
            // A copy on this same computer talks over its loopback, not over any network.
            if (snapshot.connected && snapshot.sameHost)
                //: Settings › Network
                return localized(context, "This computer (loopback)").toStdString();
            //: Settings › Network
            return localized(context, "Wi-Fi only").toStdString();
        case PathState::dualPath:
            //: Settings › Network
            return localized(context, "Wi-Fi and a direct link").toStdString();
    }
    return {};
}

std::string millisecondsText(double milliseconds) {
    if (!finite(milliseconds))
        return notMeasuredYetText();
    const std::string figure =
        milliseconds < 10 ? fmt::format("{:.1f}", milliseconds) : fmt::format("{:.0f}", milliseconds);
    //: Settings › Network
    return localized(context, "%1 ms", QString::fromStdString(figure)).toStdString();
}

std::string pointerDelayText(const MotionTelemetrySnapshot& s) {
    if (!s.connected || s.latSampleCount <= 0 || !finite(s.latP50Ms) || !finite(s.latP99Ms))
        return notMeasuredYetText();
    //: Settings › Network
    return localized(context, "%1 typical, %2 worst", QString::fromStdString(millisecondsText(s.latP50Ms)),
                     QString::fromStdString(millisecondsText(s.latP99Ms)))
        .toStdString();
}

std::optional<std::string> backupConnectionText(const MotionTelemetrySnapshot& s) {
    if (!(s.fallbackActiveMs > 0) || !finite(s.fallbackActiveMs))
        return std::nullopt;
    //: Settings › Network
    return localized(context, "%1 s", QString::fromStdString(fmt::format("{:.1f}", s.fallbackActiveMs / 1000)))
        .toStdString();
}

std::string connectedForText(std::optional<double> seconds) {
    if (!seconds || !(*seconds >= 0) || !finite(*seconds) ||
        *seconds >= static_cast<double>(std::numeric_limits<int64_t>::max()))
        return notMeasuredYetText();
    const auto s = static_cast<int64_t>(*seconds);
    if (s < 60)
        //: Settings › Network
        return localized(context, "%1 s", number(s)).toStdString();
    if (s < 3600)
        //: Settings › Network
        return localized(context, "%1 min", number(s / 60)).toStdString();
    //: Settings › Network
    return localized(context, "%1 h %2 min", number(s / 3600), number((s % 3600) / 60)).toStdString();
}

std::optional<std::string> bandText(const platform::WiFiRadioReading& radio) {
    using Band = platform::WiFiRadioReading::Band;
    if (!radio.channel)
        return std::nullopt;
    const char* band = nullptr;
    switch (radio.band) {
        case Band::ghz2_4:
            band = "2.4 GHz";
            break;
        case Band::ghz5:
            band = "5 GHz";
            break;
        case Band::ghz6:
            band = "6 GHz";
            break;
        case Band::unknown:
            break;
    }
    if (!band)
        //: Settings › Network
        return localized(context, "Channel %1", number(*radio.channel)).toStdString();
    //: Settings › Network
    return localized(context, "%1, channel %2", QString::fromLatin1(band), number(*radio.channel)).toStdString();
}

std::string signalText(const platform::WiFiRadioReading& radio) {
    if (radio.rssiDBm == 0 || radio.noiseDBm == 0)
        return notMeasuredYetText();
    const int snr = radio.rssiDBm - radio.noiseDBm;
    QString quality;
    if (snr < 15)
        //: Settings › Network
        quality = localized(context, "Weak");
    else if (snr < 25)
        //: Settings › Network
        quality = localized(context, "Fair");
    else if (snr < 40)
        //: Settings › Network
        quality = localized(context, "Good");
    else
        //: Settings › Network
        quality = localized(context, "Excellent");
    //: Settings › Network
    return localized(context, "%1 (%2 dBm)", quality, number(radio.rssiDBm)).toStdString();
}

std::string channelWidthText(const platform::WiFiRadioReading& radio) {
    if (!radio.widthMHz)
        return notMeasuredYetText();
    //: Settings › Network
    return localized(context, "%1 MHz", number(*radio.widthMHz)).toStdString();
}

std::string signalToNoiseText(const platform::WiFiRadioReading& radio) {
    if (radio.rssiDBm == 0 || radio.noiseDBm == 0)
        return notMeasuredYetText();
    //: Settings › Network
    return localized(context, "%1 dB", number(radio.rssiDBm - radio.noiseDBm)).toStdString();
}

std::string transmitRateText(const platform::WiFiRadioReading& radio) {
    // A rate past what any radio sends is a broken reading, not a figure to show.
    constexpr double largest = 1e6;
    if (!(radio.transmitRateMbps > 0) || !finite(radio.transmitRateMbps) || radio.transmitRateMbps > largest)
        return notMeasuredYetText();
    //: Settings › Network
    return localized(context, "%1 Mbps", number(static_cast<int64_t>(std::round(radio.transmitRateMbps))))
        .toStdString();
}

}  // namespace ferrovel
