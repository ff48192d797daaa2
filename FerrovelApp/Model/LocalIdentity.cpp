#include "FerrovelApp/Model/LocalIdentity.h"

#include <fmt/format.h>

#include "FerrovelCore/Support/UUID.h"
#include "platform/CryptoKit/Crypto.h"
#include "platform/IOKit/PlatformUUID.h"

namespace ferrovel::LocalIdentity {

namespace {

bool isPresent(const std::optional<std::string>& text) {
    return text && !text->empty();
}

}  // namespace

std::optional<std::string> platformUUID() {
    return platform::readPlatformUUID(platform::systemMachineIDFile);
}

std::string deriveMachineID(const std::optional<std::string>& override,
                            const std::optional<std::string>& platformUUID,
                            const std::optional<std::string>& stored) {
    if (isPresent(override))
        return *override;
    if (isPresent(platformUUID)) {
        const platform::SHA256Digest digest = platform::SHA256::hash(platform::CryptoView(
            reinterpret_cast<const uint8_t*>(platformUUID->data()), platformUUID->size()));
        std::string id = "m-";
        for (size_t i = 0; i < 12; ++i)
            id += fmt::format("{:02x}", digest[i]);
        return id;
    }
    if (isPresent(stored))
        return *stored;
    return UUID::random().uuidString();
}

bool shouldPersistMachineID(const std::optional<std::string>& override,
                            const std::optional<std::string>& platformUUID,
                            const std::optional<std::string>& stored) {
    return !isPresent(override) && !isPresent(platformUUID) && !isPresent(stored);
}

std::string resolveMachineID(platform::DefaultsStore& defaults,
                             const std::optional<std::string>& platformUUID) {
    return resolveMachineID(defaults, platformUUID, std::nullopt);
}

std::string resolveMachineID(platform::DefaultsStore& defaults,
                             const std::optional<std::string>& platformUUID,
                             const std::optional<std::string>& override) {
    const std::optional<std::string> stored = defaults.stringForKey(machineIDKey);
    std::string machineID = deriveMachineID(override, platformUUID, stored);
    if (shouldPersistMachineID(override, platformUUID, stored))
        defaults.set(machineIDKey, platform::DefaultsValue(machineID));
    return machineID;
}

std::string resolveMachineID(platform::DefaultsStore& defaults) {
    return resolveMachineID(defaults, platformUUID());
}

std::string resolveUserMachineID(platform::Keychain& keychain, platform::DefaultsStore& defaults,
                                 const std::optional<std::string>& platformUUID,
                                 const std::optional<std::string>& override,
                                 const std::vector<std::string>& identityLabels, std::string& problem) {
    if (isPresent(override))
        return *override;
    const auto stored = keychain.readGenericPasswordData(storedMachineIDService, storedMachineIDAccount);
    if (stored.status == platform::keychainStatus::success && !stored.value.empty())
        return std::string(stored.value.begin(), stored.value.end());
    if (stored.status != platform::keychainStatus::itemNotFound && stored.status != platform::keychainStatus::success)
        problem = fmt::format("the stored machine identity could not be read (keychain status {})", stored.status);

    bool identityExists = false;
    for (const std::string& label : identityLabels) {
        const auto keys = keychain.findKeys(label);
        if (keys.status == platform::keychainStatus::success && !keys.value.empty()) {
            identityExists = true;
            break;
        }
    }
    std::string machineID =
        identityExists ? resolveMachineID(defaults, platformUUID) : UUID::random().uuidString();
    if (!problem.empty())
        return machineID;
    const platform::KeychainStatus added = keychain.addGenericPassword(
        {storedMachineIDService, storedMachineIDAccount, "", std::nullopt,
         platform::KeyBytes(machineID.begin(), machineID.end()), platform::accessibleAfterFirstUnlockThisDeviceOnly});
    if (added != platform::keychainStatus::success)
        problem = fmt::format("the machine identity could not be stored (keychain status {}); it is made again "
                              "at the next launch",
                              added);
    return machineID;
}

}  // namespace ferrovel::LocalIdentity
