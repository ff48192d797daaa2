#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/Foundation/Clock.h"
#include "platform/Foundation/Defaults.h"

namespace ferrovel {

// Which feed items suit this Mac's processor. An Intel build running under translation is on an
// Apple-silicon Mac and takes that Mac's items.
struct UpdateArchitectureResolver {
    enum class Architecture : uint8_t { arm64, x86_64 };

    Architecture hardware = Architecture::arm64;
    bool operator==(const UpdateArchitectureResolver&) const = default;

    UpdateArchitectureResolver(Architecture running, bool isTranslated);
    // The architecture this program was built for; none on a processor the feed has no items for.
    static std::optional<UpdateArchitectureResolver> current();

    // Exactly one channel name, the hardware's.
    std::set<std::string> allowedChannels() const;
    // The first of the feed's item channels (in feed order) that names the hardware; items without
    // a channel never match.
    std::optional<size_t> preferredItemIndex(const std::vector<std::optional<std::string>>& channels) const;
};

// "arm64" or "x86_64".
std::string_view rawValue(UpdateArchitectureResolver::Architecture architecture);
std::optional<UpdateArchitectureResolver::Architecture> UpdateArchitectureFromRaw(std::string_view raw);

// One extra query parameter of a feed request.
struct UpdateFeedParameter {
    std::string key;
    std::string value;
    bool operator==(const UpdateFeedParameter&) const = default;
};

// Marks the first feed request of each local calendar day with d=1, so the feed server can count
// the Macs that check on a day without knowing which they are.
class UpdateDailyFlag {
public:
    static constexpr const char* lastFlaggedDayKey = "app.ferrovel.update.lastFlaggedDay";

    UpdateDailyFlag(std::shared_ptr<platform::DefaultsStore> defaults,
                    std::shared_ptr<platform::Clock> clock);

    // The wall clock's day in the local time zone, "%04d-%02d-%02d".
    std::string today() const;
    // {d=1} on the first call of a day (and records the day), nothing on later calls that day.
    std::vector<UpdateFeedParameter> feedParameters();

private:
    std::shared_ptr<platform::DefaultsStore> defaults_;
    std::shared_ptr<platform::Clock> clock_;
};

// Which appcast the updater reads.
struct UpdateFeedResolver {
    bool isDevtoolsBuild = false;
    bool managesOwnUpdates = false;
    bool devFeedEnabled = false;
    std::optional<std::string> devFeedURL;

    // https://<the build's update feed host>/appcast.xml
    static std::string productionFeedURL();

    bool shouldRunUpdater() const { return !managesOwnUpdates; }
    // None when the distribution updates the program; the development feed only on a development
    // build that turned it on and named one; else the production feed.
    std::optional<std::string> feedURLString() const;
};

// The update row of the menu-bar panel: which version, and what pressing it does next.
struct MenuBarUpdatePrompt {
    enum class Action : uint8_t { downloadNow, restartNow };
    std::string version;
    Action action = Action::downloadNow;
    bool operator==(const MenuBarUpdatePrompt&) const = default;
};

// What the updater reported, as far as the prompt cares.
struct UpdatePromptEvent {
    struct DidFindValidUpdate {
        std::string version;
        bool operator==(const DidFindValidUpdate&) const = default;
    };
    struct DidDownloadUpdate {
        std::string version;
        bool operator==(const DidDownloadUpdate&) const = default;
    };
    struct UserDismissedWhileDownloaded {
        std::string version;
        bool operator==(const UserDismissedWhileDownloaded&) const = default;
    };
    struct UserSkipped {
        bool operator==(const UserSkipped&) const = default;
    };
    struct WillInstallOrRelaunch {
        bool operator==(const WillInstallOrRelaunch&) const = default;
    };
    struct DownloadFailed {
        bool operator==(const DownloadFailed&) const = default;
    };
    struct DownloadCancelled {
        bool operator==(const DownloadCancelled&) const = default;
    };
    std::variant<DidFindValidUpdate, DidDownloadUpdate, UserDismissedWhileDownloaded, UserSkipped,
                 WillInstallOrRelaunch, DownloadFailed, DownloadCancelled>
        value;
    bool operator==(const UpdatePromptEvent&) const = default;
};

struct UpdatePromptReducer {
    // The prompt after the event: a found update offers its download, a downloaded one (or one the
    // user put off after it downloaded) a restart; skipping or installing clears the row; a failed
    // or cancelled download leaves the row offering what it offered.
    static std::optional<MenuBarUpdatePrompt> reduce(const std::optional<MenuBarUpdatePrompt>& current,
                                                     const UpdatePromptEvent& event);
};

}  // namespace ferrovel
