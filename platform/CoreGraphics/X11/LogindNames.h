#pragma once
// The names logind answers to on the system bus, for everything here that talks to it.
namespace ferrovel::platform::logind {

inline constexpr const char* busName = "org.freedesktop.login1";
inline constexpr const char* managerPath = "/org/freedesktop/login1";
inline constexpr const char* managerInterface = "org.freedesktop.login1.Manager";
inline constexpr const char* sessionInterface = "org.freedesktop.login1.Session";
inline constexpr const char* seatInterface = "org.freedesktop.login1.Seat";
inline constexpr const char* seat0Path = "/org/freedesktop/login1/seat/seat0";
// This process's own session, whichever it is.
inline constexpr const char* ownSessionPath = "/org/freedesktop/login1/session/auto";
inline constexpr const char* propertiesInterface = "org.freedesktop.DBus.Properties";

}  // namespace ferrovel::platform::logind
