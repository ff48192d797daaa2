#include "FerrovelApp/Diagnostics/LastSentReportStore.h"

#include <exception>

#include "FerrovelDiagnostics/Envelope/ReportCoding.h"
#include "FerrovelDiagnostics/Sources/BoundedFileReader.h"
#include "FerrovelDiagnostics/State/DiagnosticsStateStore.h"
#include "FerrovelDiagnostics/State/PrivateFiles.h"
#include "platform/Foundation/AtomicFile.h"

namespace ferrovel::LastSentReportStore {

std::optional<std::filesystem::path> defaultDirectory() {
    return DiagnosticsStateStore::defaultDirectory();
}

void record(std::string_view bytes, const std::filesystem::path& folder) {
    preparePrivateDirectory(folder);
    const std::filesystem::path file = folder / fileName;
    try {
        platform::writeFileAtomically(file, bytes, 0600);
    } catch (const std::exception&) {
        return;
    }
    restrictToOwner(file);
}

std::optional<ReportEnvelope> load(const std::filesystem::path& folder) {
    const std::optional<std::string> bytes = BoundedFileReader::data(folder / fileName, maxFileBytes);
    if (!bytes)
        return std::nullopt;
    try {
        return ReportCoding::decode(*bytes);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace ferrovel::LastSentReportStore
