/*
 * Sorts the result of a pull into an error, an already finished receiver, a source that cannot be
 * streamed, or bytes to stream. Whichever branch runs leaves at most one exception pointer for the
 * single completion call at the end. What streaming throws is caught here, so it reaches the
 * completion instead of the caller.
 */
#include "FerrovelApp/RemoteDragProxy/DragLeaseDelivery.h"

#include <variant>

#include "FerrovelApp/CrossedDrop/DragLocalFileStreaming.h"
#include "FerrovelApp/RemoteDragProxy/AppKitRemoteDragProxyError.h"
#include "platform/CryptoKit/Crypto.h"

namespace ferrovel {

namespace {

// Streams the lease's bytes into the receiver; throws what the receiver or the file reading throws.
void stream(const DragPayloadLease& lease, DragDestinationByteReceiving& receiver,
            platform::FileCalls& files) {
    if (const auto* file = std::get_if<DragPayloadLease::LocalFile>(&lease.source)) {
        streamLocalFile(file->url, receiver, lease.sha256, files);
        return;
    }
    // The caller has sorted out the production tokens by now; with one of them std::get would
    // throw std::bad_variant_access.
    const Bytes& bytes = std::get<DragPayloadLease::Memory>(lease.source).bytes;
    Bytes digest;
    // A digest that came with the lease is handed on as it is; only a lease without one is hashed
    // here.
    if (lease.sha256) {
        digest = *lease.sha256;
    } else {
        const auto computed = platform::SHA256::hash(bytes);
        digest.assign(computed.begin(), computed.end());
    }
    receiver.begin(bytes.size());
    receiver.receive(bytes);
    receiver.finish(digest);
}

}  // namespace

void deliverLease(const DragRepresentationProviderResult& result, DragDestinationByteReceiving& receiver,
                  platform::FileCalls& files, const DragLeaseDeliveryCompletion& completion) {
    std::exception_ptr error;
    if (const auto* failure = std::get_if<DragRepresentationProviderError>(&result)) {
        receiver.abort();
        error = std::make_exception_ptr(*failure);
    } else {
        const auto& lease = std::get<DragPayloadLease>(result);
        // Tested before the kind of source, so a token lease whose receiver is already complete
        // counts as a success and is not refused.
        if (receiver.isComplete()) {
            // The bytes came by bulk transfer or from a local file and were put in place already.
        } else if (std::holds_alternative<DragPayloadLease::ProductionFileToken>(lease.source) ||
                   std::holds_alternative<DragPayloadLease::ProductionPromiseToken>(lease.source)) {
            receiver.abort();
            error = std::make_exception_ptr(
                AppKitRemoteDragProxyError(AppKitRemoteDragProxyError::Kind::unsupportedLease));
        } else {
            try {
                stream(lease, receiver, files);
            } catch (...) {
                error = std::current_exception();
            }
            // Covers a failure at any step of the streaming, also after begin has run.
            if (error)
                receiver.abort();
        }
    }
    if (completion)
        completion(error);
}

}  // namespace ferrovel
