#pragma once
// Which of the diagnostic-report files are this application's crash and hang reports, newest first,
// and which one to offer: only the newest unhandled report is ever sent; older ones are superseded.

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "FerrovelDiagnostics/Envelope/ReportEnvelope.h"

namespace ferrovel {

// One file of a report folder listing.
struct ReportListingEntry {
    std::string fileName;  // the bare name
    ReportDate modified;   // the content-modification date, or 1970-01-01 when none was read
    bool operator==(const ReportListingEntry&) const = default;
};
using ReportListing = std::vector<ReportListingEntry>;

// One report file that may be sent.
struct CrashReportCandidate {
    std::string fileName;
    ReportDate modified;
    ReportKind kind = ReportKind::crash;  // crash for ".ips", hang for ".hang"; never userReport
    bool operator==(const CrashReportCandidate&) const = default;
};

struct CrashReportSelection {
    std::optional<CrashReportCandidate> latest;
    std::vector<std::string> supersede;  // the other candidates' names, newest first
    bool operator==(const CrashReportSelection&) const = default;
};

namespace CrashReportScanner {

// The listing's "Ferrovel-" files ending ".ips" (crash) or ".hang" (hang) that are not processed,
// newest first; equal dates keep the listing's order. Names and suffixes are case-sensitive.
std::vector<CrashReportCandidate> newCandidates(const ReportListing& listing, const std::set<std::string>& processed);
// The newest candidate, and the names of all the others.
CrashReportSelection selectLatestUnprocessed(const ReportListing& listing, const std::set<std::string>& processed);

}  // namespace CrashReportScanner

}  // namespace ferrovel
