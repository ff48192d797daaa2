#pragma once
#include <cstddef>
#include <set>

#include "FerrovelCore/Drag/DragHandoffRecord.h"
#include "FerrovelCore/Drag/DragManifest.h"

namespace ferrovel {

// The representation requests asked on one link, per direction: a link carries an answer only to a
// request asked on it, each answer once, and never the same request ID twice. A plain value kept
// under its session's lock, never cleared while the session lives.
class DragAdmissionState {
public:
    // At most this many requests are ever asked in one direction.
    static constexpr size_t maximumRequestsPerDirection = 8192;

    DragAdmissionState() = default;

    // Whether the record may cross the link (`outbound`: this Mac sends it). Requests join their
    // direction's ledger; the four answer kinds pass only against an outstanding request of the
    // opposite ledger, which they settle; other kinds never pass. A refusal changes nothing.
    bool admit(const DragHandoffRecord& record, bool outbound);

    bool operator==(const DragAdmissionState&) const = default;

private:
    struct RequestLedger {
        std::set<DragProviderRequestID> outstanding;  // asked, not yet answered; within used
        std::set<DragProviderRequestID> used;         // every ID ever asked; only grows
        bool operator==(const RequestLedger&) const = default;
    };

    RequestLedger inboundRequests_;   // asked of this Mac by the peer
    RequestLedger outboundRequests_;  // asked of the peer by this Mac

public:
    // Read access for diagnostics and tests.
    const RequestLedger& inboundRequests() const { return inboundRequests_; }
    const RequestLedger& outboundRequests() const { return outboundRequests_; }
};

}  // namespace ferrovel
