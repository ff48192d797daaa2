/*
 * Remembers, in one path-sorted map under a mutex, the names put into folders this mount made.
 * Only made opens an entry; added extends one that is still fresh, while removed and forget take
 * knowledge away. Callers pass in the time, and a stale entry is dropped when added or
 * likelyMissing next meets it.
 */
#include "ferrovel-drive-mount/MadeFolders.h"

#include <algorithm>

namespace ferrovel::drivemount {

void MadeFolders::setTimes(Clock::duration shortest, Clock::duration longest) {
    std::lock_guard guard(lock_);
    shortest_ = shortest;
    longest_ = std::max(shortest, longest);
    // The entries hold deadlines worked out from the old times.
    folders_.clear();
}

void MadeFolders::made(const std::string& folder, Clock::time_point now) {
    std::lock_guard guard(lock_);
    if (shortest_.count() <= 0)
        return;
    forgetLocked(folder);  // whatever was known below a folder of that name is another's
    if (folders_.size() >= limit)
        folders_.clear();
    folders_[folder] = Known{{}, now + shortest_, now + longest_};
}

void MadeFolders::added(const std::string& folder, const std::string& name, Clock::time_point now) {
    std::lock_guard guard(lock_);
    const auto found = folders_.find(folder);
    if (found == folders_.end())
        return;
    Known& known = found->second;
    if (now >= known.until) {
        folders_.erase(found);
        return;
    }
    known.names.insert(name);
    // With times of 3 s and 60 s, a name added 59 s after the making gives min(62, 60), so the
    // entry still ends at 60 s.
    known.until = std::min(now + shortest_, known.madeUntil);
}

void MadeFolders::removed(const std::string& folder, const std::string& name) {
    std::lock_guard guard(lock_);
    forgetLocked(folder.empty() ? name : folder + "/" + name);
    if (const auto found = folders_.find(folder); found != folders_.end())
        found->second.names.erase(name);
}

void MadeFolders::forget(const std::string& folder) {
    std::lock_guard guard(lock_);
    forgetLocked(folder);
}

bool MadeFolders::likelyMissing(const std::string& folder, const std::string& name, Clock::time_point now) {
    std::lock_guard guard(lock_);
    const auto found = folders_.find(folder);
    if (found == folders_.end())
        return false;
    if (now >= found->second.until) {
        folders_.erase(found);
        return false;
    }
    return !found->second.names.contains(name);
}

void MadeFolders::forgetLocked(const std::string& folder) {
    if (folder.empty()) {
        folders_.clear();
        return;
    }
    folders_.erase(folder);
    const std::string below = folder + "/";
    // Paths below "a" all start with "a/" and so sit together in the map; "a-b" sorts before them
    // and "ab" after, and both stay.
    for (auto at = folders_.lower_bound(below); at != folders_.end() && at->first.rfind(below, 0) == 0;)
        at = folders_.erase(at);
}

}  // namespace ferrovel::drivemount
