#pragma once
// The folders this mount made itself, and the names it put in each since: while such a folder's
// knowledge is fresh, a name it does not hold is likely missing (a copy into a new folder looks each
// name up before it creates it), so its lookup is asked in the form that answers "missing" in one
// call. Only a hint: the server still says, as the host may have changed the folder. Fresh for the
// shortest folder attribute time after the folder was made or this mount last added to it, and never
// past the longest after it was made; a listing, or any change this mount cannot follow, forgets it.
// Thread-safe.
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <string>

namespace ferrovel::drivemount {

class MadeFolders {
public:
    using Clock = std::chrono::steady_clock;

    // No knowledge is kept while the shortest time is 0.
    void setTimes(Clock::duration shortest, Clock::duration longest);

    // Paths are components joined by '/', "" the root.
    void made(const std::string& folder, Clock::time_point now);
    // A name this mount put in a folder (a file created, a folder made, a rename's target).
    void added(const std::string& folder, const std::string& name, Clock::time_point now);
    // A name this mount took out of a folder; a folder removed goes with everything below it.
    void removed(const std::string& folder, const std::string& name);
    // The folder and every folder below it (all of them for the root).
    void forget(const std::string& folder);
    // Whether the name is likely missing from the folder.
    bool likelyMissing(const std::string& folder, const std::string& name, Clock::time_point now);

private:
    struct Known {
        std::set<std::string> names;
        Clock::time_point until;
        Clock::time_point madeUntil;  // the longest it may be kept
    };
    void forgetLocked(const std::string& folder);

    // Past this many folders the knowledge starts afresh.
    static constexpr size_t limit = 1'024;
    std::mutex lock_;
    Clock::duration shortest_{0};
    Clock::duration longest_{0};
    std::map<std::string, Known> folders_;
};

}  // namespace ferrovel::drivemount
