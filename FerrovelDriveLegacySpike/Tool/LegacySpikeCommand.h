#pragma once
// The developer drive command line "ferrovel-drive-legacy-spike": its verbs and options, the usage
// errors, and the entry that parses, runs and turns the outcome into an exit status.
#include <exception>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "FerrovelDriveLegacySpike/Tool/LegacySpikeRuns.h"

namespace ferrovel {

struct LegacySpikeInvocation {
    struct Serve {
        std::filesystem::path state;
        bool operator==(const Serve&) const = default;
    };
    struct Mount {
        std::filesystem::path state, mountPoint;
        bool operator==(const Mount&) const = default;
    };
    struct Unmount {
        std::filesystem::path mountPoint;
        bool operator==(const Unmount&) const = default;
    };
    struct SetOnline {
        std::filesystem::path state;
        bool online = false;
        bool operator==(const SetOnline&) const = default;
    };
    struct Freeze {
        std::filesystem::path state;
        bool operator==(const Freeze&) const = default;
    };
    struct Thaw {
        std::filesystem::path state;
        bool operator==(const Thaw&) const = default;
    };
    std::variant<Serve, Mount, Unmount, SetOnline, Freeze, Thaw> value;
    bool operator==(const LegacySpikeInvocation&) const = default;
};

class LegacySpikeUsageError : public std::exception {
public:
    enum class Kind : uint8_t {
        noVerb,
        unknownVerb,
        missingOption,
        unknownOption,
        repeatedOption,
        missingValue,
        emptyValue,
        unexpectedArgument,
        notABoolean,
    };
    LegacySpikeUsageError(Kind kind, std::string description)
        : kind_(kind), description_(std::move(description)) {}
    Kind kind() const { return kind_; }
    const std::string& description() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }
    bool operator==(const LegacySpikeUsageError& other) const {
        return kind_ == other.kind_ && description_ == other.description_;
    }

private:
    Kind kind_;
    std::string description_;
};

namespace LegacySpikeCommand {
inline constexpr std::string_view programName = "ferrovel-drive-legacy-spike";
extern const std::string usage;

// The arguments after the program name. Throws LegacySpikeUsageError.
LegacySpikeInvocation parse(const std::vector<std::string>& arguments);
void run(const LegacySpikeInvocation& invocation, LegacySpikeContext& context);
// The whole argument vector; 0 success, 1 a verb failed, 2 a usage error.
int main(const std::vector<std::string>& arguments, LegacySpikeContext& context);
}  // namespace LegacySpikeCommand

}  // namespace ferrovel
