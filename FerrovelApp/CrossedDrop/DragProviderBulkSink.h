#pragma once
#include <cstdint>
#include <memory>

#include "FerrovelApp/CrossedDrop/DragDestinationByteReceiving.h"
#include "FerrovelCore/Drag/DragManifest.h"
#include "FerrovelNet/Bulk/DragBulkReceiveRegistry.h"

namespace ferrovel {

class DragRepresentationProviderRegistry;

// Takes one requested representation's bulk transfer: hands each chunk to the request's receiver,
// tells the registry of the progress, and ends the request when the transfer ends. A receiver that
// throws fails the request and cancels the transfer.
class DragProviderBulkSink final : public DragBulkSink {
public:
    DragProviderBulkSink(std::shared_ptr<DragRepresentationProviderRegistry> registry,
                         DragProviderRequestID requestID, uint64_t transferID,
                         std::shared_ptr<DragDestinationByteReceiving> receiver);

    void begin(uint64_t transferID, uint64_t totalBytes) override;
    void receive(const Bytes& bytes) override;
    void finish(const Bytes& sha256) override;
    void fail(const DragBulkReceiveFailure& failure) override;

private:
    // The receiver threw: the request fails with what that means, and the transfer is cancelled.
    void receiverFailed(const std::exception_ptr& error);

    const std::shared_ptr<DragRepresentationProviderRegistry> registry_;
    const DragProviderRequestID requestID_;
    const uint64_t transferID_;
    const std::shared_ptr<DragDestinationByteReceiving> receiver_;
};

}  // namespace ferrovel
