#pragma once
#include <exception>
#include <functional>

#include "FerrovelApp/CrossedDrop/DragDestinationByteReceiving.h"
#include "FerrovelApp/CrossedDrop/DragRepresentationProviderRegistry.h"
#include "platform/Foundation/FileCalls.h"

namespace ferrovel {

// Told once how a delivery ended: no error on success, else the provider error, the ghost drag's
// unsupportedLease, or what the receiver or the file reading threw.
using DragLeaseDeliveryCompletion = std::function<void(std::exception_ptr error)>;

// Turns what a representation pull ended with into bytes in the receiver bound to it, and one
// completion. A failure aborts the receiver and passes the error on; a receiver the registry already
// drove to its end completes untouched; inline bytes and a file on this Mac are streamed in and checked;
// the source's own production tokens cannot be delivered here. Every failing path aborts the receiver
// before it completes. Runs on the caller's thread; keeps no state and holds no lock.
void deliverLease(const DragRepresentationProviderResult& result, DragDestinationByteReceiving& receiver,
                  platform::FileCalls& files, const DragLeaseDeliveryCompletion& completion);

}  // namespace ferrovel
