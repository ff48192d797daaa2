#pragma once
#include <optional>
#include <string>

#include <vector>

#include "platform/Foundation/Defaults.h"
#include "platform/Security/Keychain.h"

namespace ferrovel {

// How this Mac's machine ID is obtained and kept. It is resolved once, at the composition root, and
// handed to every component that needs it as a value.
namespace LocalIdentity {

// The machine ID stored on a machine without a platform UUID.
inline constexpr const char* machineIDKey = "app.ferrovel.machineID";

// This machine's platform UUID (its systemd machine ID); none when it has no usable one.
std::optional<std::string> platformUUID();

// The first that applies: a non-empty override as it is; for a non-empty platform UUID, "m-" and the
// first 12 bytes of SHA-256 of its UTF-8 text in lower-case hex (stable across launches, and the UUID
// itself never leaves the process); a non-empty stored ID as it is; else a new random UUID's text.
std::string deriveMachineID(const std::optional<std::string>& override,
                            const std::optional<std::string>& platformUUID,
                            const std::optional<std::string>& stored);
// True exactly when deriveMachineID generates a new ID, which must then be stored for the next launch.
bool shouldPersistMachineID(const std::optional<std::string>& override,
                            const std::optional<std::string>& platformUUID,
                            const std::optional<std::string>& stored);

// This Mac's machine ID from the given platform UUID and the stored one; stores it only when it was
// generated.
std::string resolveMachineID(platform::DefaultsStore& defaults,
                             const std::optional<std::string>& platformUUID);
// The same with this machine's own platform UUID.
std::string resolveMachineID(platform::DefaultsStore& defaults);
// The same, except that a non-empty override is the ID as it stands and nothing is stored: how two
// copies on one host (for testing) get identities of their own.
std::string resolveMachineID(platform::DefaultsStore& defaults,
                             const std::optional<std::string>& platformUUID,
                             const std::optional<std::string>& override);

// Where this user's machine ID is kept: an item beside this user's identity key.
inline constexpr const char* storedMachineIDService = "app.ferrovel.machine-identity";
inline constexpr const char* storedMachineIDAccount = "machineID";

// This user's machine ID on this host, so that two users of one computer, each running a copy, are two
// Macs to their peers. The first that applies: a non-empty override as it stands (nothing stored); the
// ID stored beside this user's identity; for a user whose identity key (under one of `identityLabels`)
// exists already, the ID that identity went by (resolveMachineID above: peers pinned it under that
// one), stored from now on; else a new random UUID's text, stored. `problem` gets one line when the
// keychain could not be read or written (the ID is still the one described, for this launch).
std::string resolveUserMachineID(platform::Keychain& keychain, platform::DefaultsStore& defaults,
                                 const std::optional<std::string>& platformUUID,
                                 const std::optional<std::string>& override,
                                 const std::vector<std::string>& identityLabels, std::string& problem);

}  // namespace LocalIdentity

}  // namespace ferrovel
