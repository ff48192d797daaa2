/*
 * Admits a drag record only if the request ledger of its direction allows it: a request opens an
 * entry, one answer closes it, and other kinds are refused.
 */
#include "FerrovelNet/DragLink/DragAdmissionState.h"

#include "FerrovelNet/DragLink/DragGestureLinkAdmission.h"

namespace ferrovel {

bool DragAdmissionState::admit(const DragHandoffRecord& record, bool outbound) {
    using K = DragHandoffRecordKind;
    switch (record.kind()) {
        case K::representationRequest: {
            RequestLedger& ledger = outbound ? outboundRequests_ : inboundRequests_;
            const DragProviderRequestID id = *requestIDOf(record);
            // The limit counts ids ever used, not open ones. Answering a request frees no place,
            // and its id cannot come back.
            if (ledger.used.size() >= maximumRequestsPerDirection || ledger.used.count(id) > 0)
                return false;
            ledger.used.insert(id);
            ledger.outstanding.insert(id);
            return true;
        }
        case K::providerFinished:
        case K::representationInline:
        case K::representationBulk:
        case K::representationFailed: {
            // An answer travels the other way than its request.
            RequestLedger& ledger = outbound ? inboundRequests_ : outboundRequests_;
            const DragProviderRequestID id = *requestIDOf(record);
            // The first answer removes the id and passes; a second one, or one for an unknown id,
            // erases nothing and is refused.
            return ledger.outstanding.erase(id) > 0;
        }
        default:
            return false;
    }
}

}  // namespace ferrovel
