#pragma once
// Shrinks a finished envelope until its upload body fits a byte limit: the log is halved (keeping its
// end) until it fits or is gone, then the diagnostic payload goes, then the user's description. The
// crash text, the signature, the reply address and the other fields are never touched, so an
// envelope may still be over the limit when everything that may go has gone.

#include <cstdint>

#include "FerrovelDiagnostics/Envelope/ReportEnvelope.h"

namespace ferrovel::ReportBundleCap {

// One million bytes of encoded envelope.
constexpr int64_t maxBytes = 1'000'000;

// The bytes of the envelope's upload body; the largest value when it cannot be encoded.
int64_t encodedSize(const ReportEnvelope& envelope);
// The envelope unchanged when it fits, otherwise reduced as above until it fits or nothing more may go.
ReportEnvelope fit(ReportEnvelope envelope, int64_t maxBytes);

}  // namespace ferrovel::ReportBundleCap
