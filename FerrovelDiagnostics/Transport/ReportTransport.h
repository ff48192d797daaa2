#pragma once
// Delivers one report envelope to the report service and says how it went. The service's base URL is
// a setting of the deployment, handed in with every send; nothing here knows an address.

#include <string>

#include "FerrovelDiagnostics/Envelope/ReportEnvelope.h"
#include "FerrovelDiagnostics/Queue/ReportQueuePolicy.h"

namespace ferrovel {

class ReportTransport {
public:
    virtual ~ReportTransport() = default;
    // Blocks until the answer (or the failure) is known; runs on the caller's work queue. Never
    // throws: every failure is transportFailure. Several sends may run at once.
    virtual SendOutcome send(const ReportEnvelope& envelope, const std::string& baseURL) = 0;
};

}  // namespace ferrovel
