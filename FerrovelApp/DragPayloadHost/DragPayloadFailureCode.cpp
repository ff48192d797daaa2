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

namespace ferrovel {
namespace {

// These errors describe themselves as their case name, with the case's values in parentheses after it
// where it has any; the code keeps the name alone.
std::string caseName(const std::exception& error) {
    const std::string_view text = error.what();
    return std::string(text.substr(0, text.find('(')));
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
        }
    } catch (const std::system_error& e) {
        if (e.code().category() == std::generic_category())
            return "promiseReceive.posix(" + std::to_string(e.code().value()) + ")";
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
