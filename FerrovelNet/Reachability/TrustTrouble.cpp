/*
 * Chooses the one notice to show and gives causes their text names. The choice is a single pass
 * that compares ranks first and machine IDs on a tie, so input order matters only between notices
 * equal in both.
 */
#include "FerrovelNet/Reachability/TrustTrouble.h"

namespace ferrovel::TrustTrouble {

namespace {

int rank(Cause cause) {
    switch (cause) {
        case Cause::introductionOverLimit:
            return 0;
        case Cause::peerNotAnswering:
            return 1;
        case Cause::introductionIdentityChanged:
            return 2;
    }
    return 0;
}

}  // namespace

const char* causeName(Cause cause) {
    switch (cause) {
        case Cause::peerNotAnswering:
            return "peerNotAnswering";
        case Cause::introductionIdentityChanged:
            return "introductionIdentityChanged";
        case Cause::introductionOverLimit:
            return "introductionOverLimit";
    }
    return "peerNotAnswering";
}

std::string Notice::id() const {
    return machineID + "|" + causeName(cause);
}

std::optional<Notice> mostPressing(const std::vector<Notice>& notices) {
    if (notices.empty())
        return std::nullopt;
    const Notice* best = &notices.front();
    for (const Notice& notice : notices) {
        const int candidate = rank(notice.cause);
        const int current = rank(best->cause);
        // Strict comparisons keep the earlier of equals. Of two rank 1 notices for b and a, a
        // wins; a rank 2 notice for z beats both.
        if (candidate > current || (candidate == current && notice.machineID < best->machineID))
            best = &notice;
    }
    return *best;
}

}  // namespace ferrovel::TrustTrouble
