#pragma once
#include <optional>
#include <string>

#include "FerrovelApp/Pairing/PairingRows.h"
#include "FerrovelNet/Motion/MotionGates.h"
#include "platform/Network/WiFiRadio.h"

namespace ferrovel {

namespace PerfMonitorFormat {
// How well a link performs: neutral while not connected, bad on the backup connection, warn with a
// worst delay of 60 ms or more, good otherwise. (Without a direct peer-to-peer path on this desktop,
// the primary path alone is a whole link, not a warning.)
Health health(const MotionTelemetrySnapshot& snapshot);
}  // namespace PerfMonitorFormat

// The Network pane's texts, from a link's readings or this Mac's radio. Texts are localized.

// The word for a link's health ("Smooth", "Some delay", "Slow", "Not connected").
std::string linkHealthLabel(const MotionTelemetrySnapshot& snapshot);
// The words for a link's path ("Wi-Fi and a direct link", "Wi-Fi only", "Backup connection", ...).
std::string linkPathLabel(const MotionTelemetrySnapshot& snapshot);
// "4.2 ms" below 10, "13 ms" from 10 up.
std::string millisecondsText(double milliseconds);
// "4.2 ms typical, 13 ms worst", or "Not measured yet" without samples.
std::string pointerDelayText(const MotionTelemetrySnapshot& snapshot);
// "1.5 s" spent on the backup connection; none when none was.
std::optional<std::string> backupConnectionText(const MotionTelemetrySnapshot& snapshot);
// "59 s", "1 min", "25 h 1 min"; "Not measured yet" when none or negative.
std::string connectedForText(std::optional<double> seconds);
// "Not measured yet".
std::string notMeasuredYetText();

// "5 GHz, channel 36" or "Channel 36"; none without a channel.
std::optional<std::string> bandText(const platform::WiFiRadioReading& radio);
// "Excellent (-50 dBm)"; "Not measured yet" without a signal or noise figure.
std::string signalText(const platform::WiFiRadioReading& radio);
std::string channelWidthText(const platform::WiFiRadioReading& radio);
std::string signalToNoiseText(const platform::WiFiRadioReading& radio);
std::string transmitRateText(const platform::WiFiRadioReading& radio);

}  // namespace ferrovel
