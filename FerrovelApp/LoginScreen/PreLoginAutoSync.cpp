#include "FerrovelApp/LoginScreen/PreLoginAutoSync.h"

#include <utility>

namespace ferrovel {

PreLoginAutoSync::PreLoginAutoSync(std::shared_ptr<platform::DispatchQueue> mainQueue, Sync sync)
    : main_(std::move(mainQueue)), sync_(std::move(sync)) {}

PreLoginAutoSync::~PreLoginAutoSync() {
    if (pending_) pending_->cancel();
}

std::string PreLoginAutoSync::joined(const std::set<std::string>& reasons) {
    std::string text;
    for (const auto& reason : reasons) {
        if (!text.empty()) text += ", ";
        text += reason;
    }
    return text;
}

void PreLoginAutoSync::request(const std::string& reason) {
    reasons_.insert(reason);
    if (pending_) pending_->cancel();
    // The timer is cancelled before this object goes, and it runs on the main queue like every
    // member, so the handler may use this.
    pending_ = main_->makeTimer(debounceNanos, 0, 0, [this] { fire(); });
}

void PreLoginAutoSync::fire() {
    const std::string text = joined(reasons_);
    reasons_.clear();
    if (sync_) sync_(text);
}

}  // namespace ferrovel
