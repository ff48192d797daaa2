/*
 * Maps exceptions to short, stable failure codes and checks the mapping in a single table. Each
 * row wraps an error in an exception_ptr, passes it to failureCode and compares the text that
 * comes back. A code is a prefix for the error's type followed by its case. Counts, types and
 * messages inside the error are dropped, while a launch phase or a numeric system code is kept.
 * Whatever is not recognised becomes "unknown".
 */
#include "FerrovelApp/DragPayloadHost/DragPayloadFailureCode.h"

#include <gtest/gtest.h>

#include "platform/AppKit/FilePromise.h"

#include <stdexcept>
#include <system_error>

#include "FerrovelApp/DragPayloadVault/DragPayloadVaultError.h"
#include "FerrovelApp/DropRouter/DragPromiseReceiveCompletion.h"
#include "FerrovelApp/DropRouter/DropMaterializer.h"
#include "FerrovelApp/RemoteDragProxy/AppKitRemoteDragProxyError.h"
#include "FerrovelApp/RemoteDragProxy/DragNativeItemProjection.h"
#include "FerrovelApp/SeamCaptureAdapter/AppKitSeamCaptureError.h"
#include "FerrovelApp/SeamCaptureRuntime/DragInventoryNormalization.h"
#include "FerrovelCore/Drag/DragManifest.h"
#include "FerrovelCore/Support/ExceptionBridge.h"
#include "FerrovelCore/Support/OperationCancelled.h"

namespace ferrovel {
namespace {

// Stores the error under its static type E, so pass the concrete type: a reference to a base class
// would be sliced and would get another code.
template <typename E>
std::exception_ptr thrown(E error) {
    return std::make_exception_ptr(std::move(error));
}

// Kept and dropped details sit side by side here. invalidRepresentationCount(3, 40) loses both
// numbers, and a runtime_error's message disappears altogether, but launchOutOfOrder keeps its
// phase because the phase tells one failure from another.
TEST(DragPayloadFailureCode, OneCodePerErrorTypeWithItsPrefixAndNoValues) {
    using Vault = DragPayloadVaultError::Kind;
    using Seam = AppKitSeamCaptureError::Kind;
    using Proxy = AppKitRemoteDragProxyError::Kind;
    const struct {
        // May hold something that is not a std::exception, such as the int 42, or nothing at all.
        // Both must give "unknown"; a null pointer must not be rethrown, since that is undefined
        // behaviour.
        std::exception_ptr error;
        // The same code may come from two types: ENOENT in the generic category and code 2 in
        // NSPOSIXErrorDomain both give promiseReceive.posix(2). Code 2 in the system category does
        // not, so the category matters as well as the number. A domain that is not recognised
        // gives "unknown" instead of its name.
        const char* code;
    } cases[] = {
        {thrown(DragManifestValidationError::invalidRepresentationCount(3, 40)),
         "manifestValidation.invalidRepresentationCount"},
        {thrown(DragManifestValidationError::unsafeUTI("a(b).c")), "manifestValidation.unsafeUTI"},
        {thrown(DragManifestValidationError::zeroGeneration()), "manifestValidation.zeroGeneration"},
        {thrown(DragNativeItemProjectionError::multipleFileRepresentations(4, 2)),
         "projection.multipleFileRepresentations"},
        {thrown(DragInventoryNormalizationError::emptyItem(2)), "inventoryNormalization.emptyItem"},
        {thrown(AppKitSeamCaptureError(Seam::promiseNotReady)), "seamCapture.promiseNotReady"},
        // The same case name under two types keeps each type's prefix.
        {thrown(AppKitSeamCaptureError(Seam::unavailableMouseEvent)), "seamCapture.unavailableMouseEvent"},
        {thrown(AppKitRemoteDragProxyError(Proxy::unavailableMouseEvent)), "dragProxy.unavailableMouseEvent"},
        {thrown(AppKitRemoteDragProxyError::launchOutOfOrder(DragProxyLaunchPhase::pressing)),
         "dragProxy.launchOutOfOrder(pressing)"},
        {thrown(AppKitRemoteDragProxyError(Proxy::duplicatePromiseWrite)), "dragProxy.duplicatePromiseWrite"},
        {thrown(DragPayloadVaultError::representationTooLarge(9000000)), "payloadVault.representationTooLarge"},
        {thrown(DragPayloadVaultError(Vault::leaseAlreadyIssued)), "payloadVault.leaseAlreadyIssued"},
        {thrown(ObjCExceptionError("NSInternalInconsistencyException", "boom")), "promiseReceive.appkitException"},
        {thrown(DragPromiseReceiveError::timedOut()), "promiseReceive.timedOut"},
        {thrown(OperationCancelled()), "cancelled"},
        {thrown(DropMaterializer::Error(DropMaterializer::Error::Case::missingData)), "dropMaterializer.missingData"},
        {thrown(DropMaterializer::Error(DropMaterializer::Error::Case::writeFailed)), "dropMaterializer.writeFailed"},
        {thrown(DropMaterializer::Error(DropMaterializer::Error::Case::promiseFailed)),
         "dropMaterializer.promiseFailed"},
        {thrown(std::system_error(ENOENT, std::generic_category())), "promiseReceive.posix(2)"},
        // Errors that carry a domain and a code, as a promise source reports them.
        {thrown(platform::FilePromiseError("NSCocoaErrorDomain", 4)), "promiseReceive.cocoa(4)"},
        {thrown(platform::FilePromiseError("NSPOSIXErrorDomain", 2)), "promiseReceive.posix(2)"},
        {thrown(platform::FilePromiseError("NSURLErrorDomain", -1001)), "promiseReceive.NSURLErrorDomain:-1001"},
        {thrown(platform::FilePromiseError("com.example.FileProviderKit", 7)),
         "promiseReceive.com.example.FileProviderKit:7"},
        {thrown(platform::FilePromiseError("InMemoryFilePromise", 1)), "promiseReceive.InMemoryFilePromise:1"},
        {thrown(platform::FilePromiseError("org.example.other", 3)), "unknown"},
        {thrown(std::system_error(2, std::system_category())), "unknown"},
        {thrown(std::runtime_error("payload 1234")), "unknown"},
        {thrown(42), "unknown"},
        {nullptr, "unknown"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(failureCode(c.error), c.code);
}

}  // namespace
}  // namespace ferrovel
