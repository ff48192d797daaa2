#include "FerrovelApp/DragPayloadHost/DragPayloadFailureCode.h"

#include <string_view>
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
#include "platform/AppKit/FilePromise.h"

namespace ferrovel {
namespace {

// These errors describe themselves as their case name, with the case's values in parentheses after it
// where it has any; the code keeps the name alone.
std::string caseName(const std::exception& error) {
    const std::string_view text = error.what();
    return std::string(text.substr(0, text.find('(')));
}

// An error that names its domain and code: the system's two domains by their short names, a foreign
// domain of the desktop or of a promise source by its name; any other domain says nothing stable.
std::string domainCode(const std::string& domain, int64_t code) {
    const std::string number = std::to_string(code);
    if (domain == "NSCocoaErrorDomain")
        return "promiseReceive.cocoa(" + number + ")";
    if (domain == "NSPOSIXErrorDomain")
        return "promiseReceive.posix(" + number + ")";
    if (domain.rfind("NS", 0) == 0 || domain.find("Promise") != std::string::npos ||
        domain.find("FileProvider") != std::string::npos)
        return "promiseReceive." + domain + ":" + number;
    return "unknown";
}

std::string codeOf(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const DragManifestValidationError& e) {
        return "manifestValidation." + caseName(e);
    } catch (const DragNativeItemProjectionError& e) {
        return "projection." + caseName(e);
    } catch (const DragInventoryNormalizationError& e) {
        return "inventoryNormalization." + caseName(e);
    } catch (const AppKitSeamCaptureError& e) {
        return "seamCapture." + caseName(e);
    } catch (const AppKitRemoteDragProxyError& e) {
        // The one case with a value keeps its launch phase: "launchOutOfOrder(armed)".
        return std::string("dragProxy.") + e.what();
    } catch (const DragPayloadVaultError& e) {
        return "payloadVault." + caseName(e);
    } catch (const ObjCExceptionError&) {
        return "promiseReceive.appkitException";
    } catch (const DragPromiseReceiveError& e) {
        switch (e.which()) {
            case DragPromiseReceiveError::Case::timedOut:
                return "promiseReceive.timedOut";
        }
    } catch (const OperationCancelled&) {
        return "cancelled";
    } catch (const DropMaterializer::Error& e) {
        switch (e.which()) {
            case DropMaterializer::Error::Case::missingData:
                return "dropMaterializer.missingData";
            case DropMaterializer::Error::Case::writeFailed:
                return "dropMaterializer.writeFailed";
            case DropMaterializer::Error::Case::promiseFailed:
                return "dropMaterializer.promiseFailed";
        }
    } catch (const std::system_error& e) {
        if (e.code().category() == std::generic_category())
            return "promiseReceive.posix(" + std::to_string(e.code().value()) + ")";
    } catch (const platform::FilePromiseError& e) {
        return domainCode(e.domain(), e.code());
    } catch (...) {
    }
    return "unknown";
}

}  // namespace

std::string failureCode(const std::exception_ptr& error) {
    if (!error)
        return "unknown";
    try {
        return codeOf(error);
    } catch (...) {
        return "unknown";
    }
}

}  // namespace ferrovel
