#pragma once
#include <cstdint>
#include <exception>
#include <string>

namespace ferrovel {

// Why an identity could not be made.
class TrustStoreError : public std::exception {
public:
    enum class Kind {
        identityCreationFailed,  // the key and certificate do not form an identity (status)
        keyGenerationFailed,     // no identity key could be created (last status)
        publicKeyExportFailed,
        detachedKeyMismatch,
        signingFailed,
        certificateParseFailed,
        keychainUnavailable,  // the keychain could not be searched for the key (status)
    };
    explicit TrustStoreError(Kind kind, int32_t status = 0);
    Kind kind() const { return kind_; }
    int32_t status() const { return status_; }
    const char* what() const noexcept override { return text_.c_str(); }
    bool operator==(const TrustStoreError& other) const { return kind_ == other.kind_ && status_ == other.status_; }

private:
    Kind kind_;
    int32_t status_;
    std::string text_;
};

}  // namespace ferrovel
