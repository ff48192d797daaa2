/*
 * Turns an error kind and its status into readable text once, at construction. what() can then
 * return a pointer into that stored text, valid while the error object lives.
 */
#include "FerrovelSecurityTransport/Identity/TrustStoreError.h"

#include <fmt/format.h>

namespace ferrovel {
namespace {
std::string describe(TrustStoreError::Kind kind, int32_t status) {
    using K = TrustStoreError::Kind;
    switch (kind) {
        case K::identityCreationFailed: return fmt::format("identityCreationFailed({})", status);
        case K::keyGenerationFailed: return fmt::format("keyGenerationFailed({})", status);
        case K::publicKeyExportFailed: return "publicKeyExportFailed";
        case K::detachedKeyMismatch: return "detachedKeyMismatch";
        case K::signingFailed: return "signingFailed";
        case K::certificateParseFailed: return "certificateParseFailed";
        case K::keychainUnavailable: return fmt::format("keychainUnavailable({})", status);
    }
    // Reached only by a value outside the enum, since each listed kind returns above.
    return "unknown";
}
}  // namespace

// A status of -50 with keyGenerationFailed reads "keyGenerationFailed(-50)".
TrustStoreError::TrustStoreError(Kind kind, int32_t status)
    : kind_(kind), status_(status), text_(describe(kind, status)) {}

}  // namespace ferrovel
