#include "FerrovelPreLogin/KeyVault/PreLoginKeyVault.h"

#include <algorithm>

#include "FerrovelSecurityTransport/Identity/IdentityFactory.h"
#include "platform/Foundation/TextEncoding.h"

namespace ferrovel {

namespace {

using PreLoginWire::DecodeError;
using PreLoginWire::Node;

constexpr std::string_view kindNames[] = {"file", "secureEnclave", "sealed"};
constexpr size_t pointSize = 65;
constexpr size_t scalarSize = 32;

// Signed and verified once over every new key; the text has no other use.
constexpr std::string_view selfCheckMessage = "ferrovel login key self-test";
static_assert(selfCheckMessage.size() == 28);

void wipe(std::string& text) {
    platform::wipeSecret(std::span(reinterpret_cast<uint8_t*>(text.data()), text.size()));
}

// Overwrites the Base64 text of the private key inside a parsed or built document.
void wipeFileKey(nlohmann::json& document) {
    if (!document.is_object())
        return;
    auto it = document.find("fileKey");
    if (it != document.end() && it->is_string())
        wipe(it->get_ref<std::string&>());
}

Bytes base64Field(const Node& node) {
    auto decoded = platform::base64Decode(node.string());
    if (!decoded)
        node.fail(DecodeError::Kind::dataCorrupted, "Not valid Base64.");
    return std::move(*decoded);
}

// The key file's bytes; the intermediate texts holding the private key are wiped.
Bytes fileBytes(const PreLoginKeyVault::Stored& stored) {
    nlohmann::json document = stored.toJSON();
    std::string text = document.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
    Bytes out(text.begin(), text.end());
    wipe(text);
    wipeFileKey(document);
    return out;
}

bool selfCheck(const platform::P256PrivateKey& rebuilt, const platform::P256PublicKey& generated) {
    const auto message =
        std::span(reinterpret_cast<const uint8_t*>(selfCheckMessage.data()), selfCheckMessage.size());
    const auto signature = rebuilt.sign(message);
    return signature && generated.verify(*signature, message);
}

const char* describe(PreLoginKeyVault::VaultError::Case which) {
    using Case = PreLoginKeyVault::VaultError::Case;
    switch (which) {
        case Case::rebuiltKeyDiffers:
            return "the login-window key rebuilt from its file is not the stored key";
        case Case::keyRebuildFailed:
            return "no key object could be made from the stored login-window key";
        case Case::malformed:
            return "the login-window key file holds no private key";
        case Case::unsupportedKind:
            return "the login-window key is of a kind this Mac cannot use";
    }
    return "the login-window key cannot be used";
}

}  // namespace

std::string_view PreLoginKeyVault::rawValue(Kind kind) {
    return kindNames[static_cast<size_t>(kind)];
}

std::optional<PreLoginKeyVault::Kind> PreLoginKeyVault::kindFromRaw(std::string_view raw) {
    for (size_t i = 0; i < std::size(kindNames); ++i) {
        if (kindNames[i] == raw)
            return static_cast<Kind>(i);
    }
    return std::nullopt;
}

PreLoginKeyVault::VaultError::VaultError(Case which) : std::runtime_error(describe(which)), which_(which) {}

TLSFingerprint PreLoginKeyVault::Stored::fingerprint() const {
    return TLSFingerprint::ofSPKI(SPKI::der(publicKey));
}

nlohmann::json PreLoginKeyVault::Stored::toJSON() const {
    nlohmann::json out = {{"kind", std::string(rawValue(kind))},
                          {"publicKey", platform::base64Encode(publicKey)},
                          {"created", PreLoginWire::date(created)}};
    if (fileKey) {
        std::string text = platform::base64Encode(*fileKey);
        out["fileKey"] = text;
        wipe(text);
    }
    return out;
}

PreLoginKeyVault::Stored PreLoginKeyVault::Stored::fromJSON(const Node& node) {
    Stored out;
    const Node kind = node.required("kind");
    const auto parsed = kindFromRaw(kind.string());
    if (!parsed)
        kind.fail(DecodeError::Kind::dataCorrupted, "Not a login-window key kind.");
    out.kind = *parsed;
    out.publicKey = base64Field(node.required("publicKey"));
    if (auto fileKey = node.optional("fileKey"))
        out.fileKey = base64Field(*fileKey);
    out.created = node.required("created").date();
    return out;
}

platform::P256PrivateKey PreLoginKeyVault::rebuildPrivateKey(const Stored& stored) {
    if (stored.kind != Kind::file)
        throw VaultError(VaultError::Case::unsupportedKind);
    if (!stored.fileKey)
        throw VaultError(VaultError::Case::malformed);
    // The crypto library's own error for bytes that are not a scalar.
    const Bytes point = platform::P256PrivateKey::publicPointOfRawScalar(*stored.fileKey);

    Bytes external(point);
    external.insert(external.end(), stored.fileKey->begin(), stored.fileKey->end());
    auto key = platform::P256PrivateKey::fromExternalRepresentation(external);
    platform::wipeSecret(external);
    if (!key)
        throw VaultError(VaultError::Case::keyRebuildFailed);

    Bytes rebuiltPoint;
    try {
        rebuiltPoint = key->publicKey().rawPoint();
    } catch (const std::exception&) {
        throw VaultError(VaultError::Case::rebuiltKeyDiffers);
    }
    if (rebuiltPoint.empty() || rebuiltPoint != stored.publicKey)
        throw VaultError(VaultError::Case::rebuiltKeyDiffers);
    return std::move(*key);
}

PreLoginKeyVault::Stored PreLoginKeyVault::create(const platform::Clock& clock) {
    const auto generated = platform::P256PrivateKey::generate();
    Bytes external = generated.externalRepresentation();
    if (external.size() != pointSize + scalarSize) {
        platform::wipeSecret(external);
        throw std::runtime_error("the new login-window key could not be exported");
    }
    Stored stored;
    stored.kind = Kind::file;
    stored.publicKey.assign(external.begin(), external.begin() + pointSize);
    stored.fileKey = Bytes(external.begin() + pointSize, external.end());
    stored.created = static_cast<double>(clock.wallClockMs()) / 1000.0;
    platform::wipeSecret(external);

    const auto rebuilt = rebuildPrivateKey(stored);
    if (!selfCheck(rebuilt, generated.publicKey()))
        throw VaultError(VaultError::Case::rebuiltKeyDiffers);
    return stored;
}

std::optional<PreLoginKeyVault::Stored> PreLoginKeyVault::load(const PreLoginStore& store) {
    auto bytes = store.readTrusted(store.paths().loginKeyFile());
    if (!bytes)
        return std::nullopt;
    std::optional<Stored> out;
    nlohmann::json document;
    try {
        document = PreLoginWire::parse(*bytes);
        out = Stored::fromJSON(Node(document));
    } catch (const std::exception&) {
        out.reset();
    }
    wipeFileKey(document);
    platform::wipeSecret(*bytes);
    return out;
}

PreLoginKeyVault::Stored PreLoginKeyVault::loadOrCreate(const PreLoginStore& store,
                                                        const platform::Clock& clock) {
    PreLoginWriteLock lock;
    return loadOrCreate(store, clock, lock);
}

PreLoginKeyVault::Stored PreLoginKeyVault::loadOrCreate(const PreLoginStore& store,
                                                        const platform::Clock& clock,
                                                        const PreLoginWriteLock&) {
    if (auto stored = load(store)) {
        try {
            (void)rebuildPrivateKey(*stored);
            return std::move(*stored);
        } catch (const std::exception&) {
            // Unusable: replaced below as if nothing were stored.
        }
    }
    Stored fresh = create(clock);
    Bytes bytes = fileBytes(fresh);
    try {
        store.write(bytes, store.paths().loginKeyFile());
    } catch (...) {
        platform::wipeSecret(bytes);
        throw;
    }
    platform::wipeSecret(bytes);
    return fresh;
}

PreLoginEnrollment::Identity PreLoginKeyVault::identity(const Stored& from, const std::string& label) {
    const auto key = rebuildPrivateKey(from);
    auto self = IdentityFactory::makeSelfSigned(label, key);
    return {std::move(self.identity), std::move(self.spkiDER)};
}

}  // namespace ferrovel
