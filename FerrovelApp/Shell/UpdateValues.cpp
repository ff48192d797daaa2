#include "FerrovelApp/Shell/UpdateValues.h"

#include <cstdio>
#include <ctime>

#ifndef FERROVEL_UPDATE_FEED_HOST
#error "the build names the update feed host (FERROVEL_UPDATE_FEED_HOST)"
#endif

namespace ferrovel {

using Architecture = UpdateArchitectureResolver::Architecture;

std::string_view rawValue(Architecture architecture) {
    return architecture == Architecture::arm64 ? "arm64" : "x86_64";
}

std::optional<Architecture> UpdateArchitectureFromRaw(std::string_view raw) {
    for (Architecture architecture : {Architecture::arm64, Architecture::x86_64})
        if (rawValue(architecture) == raw)
            return architecture;
    return std::nullopt;
}

UpdateArchitectureResolver::UpdateArchitectureResolver(Architecture running, bool isTranslated)
    : hardware(running == Architecture::x86_64 && isTranslated ? Architecture::arm64 : running) {}

std::optional<UpdateArchitectureResolver> UpdateArchitectureResolver::current() {
    // No translation layer runs this program under another architecture here.
#if defined(__aarch64__)
    return UpdateArchitectureResolver(Architecture::arm64, false);
#elif defined(__x86_64__)
    return UpdateArchitectureResolver(Architecture::x86_64, false);
#else
    return std::nullopt;
#endif
}

std::set<std::string> UpdateArchitectureResolver::allowedChannels() const {
    return {std::string(rawValue(hardware))};
}

std::optional<size_t> UpdateArchitectureResolver::preferredItemIndex(
    const std::vector<std::optional<std::string>>& channels) const {
    for (size_t i = 0; i < channels.size(); ++i)
        if (channels[i] && *channels[i] == rawValue(hardware))
            return i;
    return std::nullopt;
}

UpdateDailyFlag::UpdateDailyFlag(std::shared_ptr<platform::DefaultsStore> defaults,
                                 std::shared_ptr<platform::Clock> clock)
    : defaults_(std::move(defaults)), clock_(std::move(clock)) {}

std::string UpdateDailyFlag::today() const {
    const auto seconds = static_cast<std::time_t>(clock_->wallClockMs() / 1000);
    std::tm local{};
    // localtime_r need not read TZ again; a zone change (or a test's) must show.
    ::tzset();
    int year = 0, month = 0, day = 0;
    if (::localtime_r(&seconds, &local)) {
        year = local.tm_year + 1900;
        month = local.tm_mon + 1;
        day = local.tm_mday;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d", year, month, day);
    return text;
}

std::vector<UpdateFeedParameter> UpdateDailyFlag::feedParameters() {
    const std::string day = today();
    if (defaults_->stringForKey(lastFlaggedDayKey) == day)
        return {};
    defaults_->set(lastFlaggedDayKey, day);
    return {UpdateFeedParameter{"d", "1"}};
}

std::string UpdateFeedResolver::productionFeedURL() {
    return std::string("https://") + FERROVEL_UPDATE_FEED_HOST + "/appcast.xml";
}

std::optional<std::string> UpdateFeedResolver::feedURLString() const {
    if (managesOwnUpdates)
        return std::nullopt;
    if (isDevtoolsBuild && devFeedEnabled && devFeedURL && !devFeedURL->empty())
        return devFeedURL;
    return productionFeedURL();
}

std::optional<MenuBarUpdatePrompt> UpdatePromptReducer::reduce(
    const std::optional<MenuBarUpdatePrompt>& current, const UpdatePromptEvent& event) {
    using E = UpdatePromptEvent;
    using Action = MenuBarUpdatePrompt::Action;
    struct Visitor {
        const std::optional<MenuBarUpdatePrompt>& current;
        std::optional<MenuBarUpdatePrompt> operator()(const E::DidFindValidUpdate& e) const {
            return MenuBarUpdatePrompt{e.version, Action::downloadNow};
        }
        std::optional<MenuBarUpdatePrompt> operator()(const E::DidDownloadUpdate& e) const {
            return MenuBarUpdatePrompt{e.version, Action::restartNow};
        }
        std::optional<MenuBarUpdatePrompt> operator()(const E::UserDismissedWhileDownloaded& e) const {
            return MenuBarUpdatePrompt{e.version, Action::restartNow};
        }
        std::optional<MenuBarUpdatePrompt> operator()(const E::UserSkipped&) const { return std::nullopt; }
        std::optional<MenuBarUpdatePrompt> operator()(const E::WillInstallOrRelaunch&) const {
            return std::nullopt;
        }
        std::optional<MenuBarUpdatePrompt> operator()(const E::DownloadFailed&) const { return current; }
        std::optional<MenuBarUpdatePrompt> operator()(const E::DownloadCancelled&) const { return current; }
    };
    return std::visit(Visitor{current}, event.value);
}

}  // namespace ferrovel
