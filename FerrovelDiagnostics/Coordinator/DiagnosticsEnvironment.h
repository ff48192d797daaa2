#pragma once
// Everything the diagnostics coordinator needs from the application, built once at the composition
// root. The coordinator reaches nothing else. Every closure may be called from any thread (the
// coordinator calls them on its work queue).

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "FerrovelDiagnostics/Coordinator/DiagnosticsActivityGate.h"
#include "FerrovelDiagnostics/Envelope/ReportEnvelope.h"
#include "FerrovelDiagnostics/Log/UnifiedLogHarvester.h"
#include "FerrovelDiagnostics/Sources/DiagnosticReportsSource.h"
#include "FerrovelDiagnostics/Transport/ReportTransport.h"

namespace ferrovel {

struct DiagnosticsEnvironment {
    // Where crash and hang reports are listed and read.
    DiagnosticReportsSource reports;
    UnifiedLogHarvester harvester;
    // The user's home folder and login name, hidden by the redactor.
    std::string homeDirectory;
    std::string userName;
    // The names of this Mac and of the Macs it knows, and the machine identifiers to hide; read afresh
    // for every report.
    std::function<std::vector<std::string>()> machineNames;
    std::function<std::vector<std::string>()> machineIDs;
    std::shared_ptr<ReportTransport> transport;
    std::shared_ptr<DiagnosticsActivityGate> gate;
    // The report service's address, read afresh for every send (a deployment setting that may change
    // while the program runs); empty: no address, nothing leaves this machine.
    std::function<std::string()> baseURL;
    // The installation identifier, read for every envelope.
    std::function<std::string()> installID;
    std::string appVersion;
    std::string appBuild;
    Channel channel = Channel::production;
    std::string osVersion;
    std::string hardwareModel;
    // A locale identifier ("de_CH").
    std::string locale;
    // A new report identifier for each envelope.
    std::function<std::string()> makeReportID;
    // The coordinator's only clock.
    std::function<ReportDate()> now;
    // Stores the encoded last sent report: the very bytes of the upload body.
    std::function<void(const std::string& bytes)> recordLastSentReport;
    // The words pairing codes and fingerprints are shown in; a run of them is hidden from reports.
    std::vector<std::string> pairingWords{};
};

}  // namespace ferrovel
