#pragma once
#include <filesystem>
#include <string>
#include <variant>

namespace ferrovel {

// The state of the "Ferrovel Drive" mount as the views show it.
struct QuickShareMountState {
    enum class Kind { mounted, failed, unavailable, mounting };

    struct Mounted {
        std::filesystem::path mountPoint;
        bool operator==(const Mounted&) const = default;
    };
    struct Failed {
        std::string message;  // what went wrong with the last attempt
        std::string reason;   // why the drive cannot mount on this system; empty when it could
        bool operator==(const Failed&) const = default;
    };
    // Nothing mounted and no attempt under way.
    struct Unavailable {
        bool operator==(const Unavailable&) const = default;
    };
    struct Mounting {
        bool operator==(const Mounting&) const = default;
    };

    std::variant<Mounted, Failed, Unavailable, Mounting> value = Unavailable{};

    static QuickShareMountState mounted(std::filesystem::path mountPoint) {
        return {Mounted{std::move(mountPoint)}};
    }
    static QuickShareMountState failed(std::string message, std::string reason = {}) {
        return {Failed{std::move(message), std::move(reason)}};
    }
    static QuickShareMountState unavailable() { return {Unavailable{}}; }
    static QuickShareMountState mounting() { return {Mounting{}}; }

    Kind kind() const { return static_cast<Kind>(value.index()); }
    bool operator==(const QuickShareMountState&) const = default;
};

}  // namespace ferrovel
