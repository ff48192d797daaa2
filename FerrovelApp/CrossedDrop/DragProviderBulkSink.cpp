/*
 * Passes the events of one bulk transfer to the receiver and the outcome to the registry, which
 * does the closing work for both endings. The sink keeps no state of its own beyond what it was
 * built with, so whether the request is still open is decided in the registry.
 */
#include "FerrovelApp/CrossedDrop/DragProviderBulkSink.h"

#include <exception>
#include <utility>

#include "FerrovelApp/CrossedDrop/DragRepresentationProviderRegistry.h"

namespace ferrovel {

using ProviderKind = DragRepresentationProviderError::Kind;

DragProviderBulkSink::DragProviderBulkSink(std::shared_ptr<DragRepresentationProviderRegistry> registry,
                                           DragProviderRequestID requestID, uint64_t transferID,
                                           std::shared_ptr<DragDestinationByteReceiving> receiver)
    : registry_(std::move(registry)),
      requestID_(requestID),
      transferID_(transferID),
      receiver_(std::move(receiver)) {}

void DragProviderBulkSink::begin(uint64_t, uint64_t totalBytes) {
    try {
        receiver_->begin(totalBytes);
    } catch (...) {
        receiverFailed(std::current_exception());
    }
}

void DragProviderBulkSink::receive(const Bytes& bytes) {
    uint64_t accepted = 0;
    try {
        accepted = receiver_->receive(bytes);
    } catch (...) {
        receiverFailed(std::current_exception());
        // A chunk the receiver refused must not count as progress.
        return;
    }
    registry_->recordProgress(requestID_, accepted);
}

void DragProviderBulkSink::finish(const Bytes& sha256) {
    // The receiver's finish is left to the registry, which first takes the request so that no
    // deadline or cancel can answer it meanwhile.
    registry_->bulkFinished(requestID_, transferID_, receiver_, sha256);
}

void DragProviderBulkSink::fail(const DragBulkReceiveFailure& failure) {
    // Any failure kind not singled out below reaches the asker as io.
    ProviderKind kind = ProviderKind::io;
    if (failure.kind == DragBulkReceiveFailure::Kind::digestMismatch)
        kind = ProviderKind::digestMismatch;
    else if (failure.kind == DragBulkReceiveFailure::Kind::cancelled)
        kind = ProviderKind::cancelled;
    registry_->bulkFailed(requestID_, transferID_, receiver_, DragRepresentationProviderError(kind));
}

void DragProviderBulkSink::receiverFailed(const std::exception_ptr& error) {
    // The request is ended before the transfer is cancelled, so a failure reported because of the
    // cancel finds no request and cannot replace the receiver's own error.
    registry_->bulkFailed(requestID_, transferID_, receiver_,
                          DragRepresentationProviderError::mapping(error));
    registry_->cancelTransfer(transferID_);
}

}  // namespace ferrovel
