/*
 * Filters a folder listing down to unhandled crash and hang reports by file name, sorts them by
 * date and splits off the newest. It works on the listing alone and opens no file. Marking reports
 * as processed is left to the caller, whose set decides what is skipped next time.
 */
#include "FerrovelDiagnostics/Sources/CrashReportScanner.h"

#include <algorithm>
#include <string_view>

namespace ferrovel {

namespace {

constexpr std::string_view reportPrefix = "Ferrovel-";

bool endsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

}  // namespace

std::vector<CrashReportCandidate> CrashReportScanner::newCandidates(const ReportListing& listing,
                                                                    const std::set<std::string>& processed) {
    std::vector<CrashReportCandidate> candidates;
    for (const auto& entry : listing) {
        // The processed set is matched on the full file name, suffix included.
        if (!std::string_view(entry.fileName).starts_with(reportPrefix) || processed.count(entry.fileName))
            continue;
        if (endsWith(entry.fileName, ".ips"))
            candidates.push_back({entry.fileName, entry.modified, ReportKind::crash});
        else if (endsWith(entry.fileName, ".hang"))
            candidates.push_back({entry.fileName, entry.modified, ReportKind::hang});
    }
    // Stability matters for equal dates: it keeps the listing's order, so the same listing gives
    // the same choice.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const CrashReportCandidate& a, const CrashReportCandidate& b) { return a.modified > b.modified; });
    return candidates;
}

CrashReportSelection CrashReportScanner::selectLatestUnprocessed(const ReportListing& listing,
                                                                 const std::set<std::string>& processed) {
    auto candidates = newCandidates(listing, processed);
    CrashReportSelection selection;
    if (candidates.empty())
        return selection;
    // The list is newest first, so the front is the one to offer and the rest, from index 1, are
    // superseded. A single candidate leaves supersede empty.
    selection.latest = candidates.front();
    for (size_t i = 1; i < candidates.size(); ++i)
        selection.supersede.push_back(candidates[i].fileName);
    return selection;
}

}  // namespace ferrovel
