/*
 * Lists the files of the spool folder and of its "Retired" subfolder as one listing, and reads a
 * single report by name. The listing gathers both folders in a fixed order and then drops repeated
 * names; reading tries the folders in that same order, so a name is looked up first in the folder
 * its listed date came from. Only the folder path is held, and each call looks at the disk again.
 */
#include "FerrovelDiagnostics/Sources/DiagnosticReportsSource.h"

#include <sys/stat.h>

#include <set>
#include <system_error>

#include "FerrovelDiagnostics/Sources/BoundedFileReader.h"
#include "platform/Foundation/PrivateFolder.h"

namespace ferrovel {

namespace {

void appendFolder(const std::filesystem::path& folder, ReportListing& into) {
    std::error_code error;
    auto resolved = std::filesystem::weakly_canonical(folder, error);
    if (error)
        resolved = folder;
    std::filesystem::directory_iterator it(resolved, error);
    if (error)
        return;
    for (const std::filesystem::directory_iterator end; it != end; it.increment(error)) {
        if (error)
            return;
        const std::string name = it->path().filename().string();
        if (name.empty() || name.front() == '.')
            continue;
        // stat follows links, so a link to a folder is skipped like a folder. An entry stat cannot
        // read, such as a dangling link, is still listed, with the clock's epoch as its date.
        ReportDate modified{};
        struct stat st {};
        if (::stat(it->path().c_str(), &st) == 0) {
            if (S_ISDIR(st.st_mode))
                continue;
            modified = ReportDate(std::chrono::duration_cast<ReportDate::duration>(
                std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
        }
        into.push_back({name, modified});
    }
}

}  // namespace

std::filesystem::path DiagnosticReportsSource::defaultDirectory() {
    return platform::xdgBaseFolder("XDG_STATE_HOME", ".local/state") / "ferrovel" / "DiagnosticReports";
}

ReportListing DiagnosticReportsSource::listing() const {
    ReportListing all;
    appendFolder(directory_, all);
    appendFolder(directory_ / "Retired", all);
    ReportListing listing;
    std::set<std::string> seen;
    for (auto& entry : all)
        if (seen.insert(entry.fileName).second)
            listing.push_back(std::move(entry));
    return listing;
}

std::optional<std::string> DiagnosticReportsSource::text(const std::string& fileName) const {
    // The name is joined to a folder path below: a "/" could lead out of the spool, and a NUL
    // would end the path early in the system calls. The explicit length 2 keeps the NUL in the
    // searched set.
    if (fileName.empty() || fileName == "." || fileName == ".." ||
        fileName.find_first_of(std::string_view("/\0", 2)) != std::string::npos)
        return std::nullopt;
    if (auto text = BoundedFileReader::utf8Prefix(directory_ / fileName, maxReportBytes, truncationMarker))
        return text;
    return BoundedFileReader::utf8Prefix(directory_ / "Retired" / fileName, maxReportBytes, truncationMarker);
}

}  // namespace ferrovel
