/*
 * Defines the byte formats of pins and of the signed anchor, and reads and writes them through the
 * keychain. PinKeychain wraps the platform calls, the pinrecord functions build and check bytes
 * without touching the keychain, and PinItemWriter joins the two. A signature covers a message
 * made of a domain string, a NUL and length-prefixed fields, and is stored in the item's generic
 * attribute, apart from the data. Writing and checking build that message with the same functions,
 * so changing its layout invalidates every stored signature and pending digest.
 */
#include "FerrovelSecurityTransport/Pins/PinRecords.h"

#include <fmt/format.h>

#include <algorithm>

#include "FerrovelCore/Codec/BinaryReader.h"
#include "platform/CryptoKit/Crypto.h"
#include "platform/Log/Logger.h"

namespace ferrovel {
namespace {

namespace ks = platform::keychainStatus;

const platform::Logger pinLog("app.ferrovel.net", "pinstore");

void log(const std::string& message) { pinLog.write(platform::LogLevel::error, message); }

// Writes a four-byte big-endian length and then the bytes: a 300-byte field starts 00 00 01 2C.
// The length keeps neighbours apart, so "ab" + "c" and "a" + "bc" give different messages. A field
// must be shorter than 4 GiB to fit.
void appendField(Bytes& out, ByteView field) {
    uint32_t n = static_cast<uint32_t>(field.size());
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>((n >> shift) & 0xFF));
    out.insert(out.end(), field.begin(), field.end());
}
ByteView view(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

bool validUTF8(ByteView bytes) { return isValidUTF8(bytes); }

}  // namespace

platform::KeychainResult<std::vector<PinKeychainItem>> PinKeychain::list(const std::string& service) const {
    auto listed = keychain_->listGenericPasswords(service);
    // No items is a normal answer, an empty list with success, so callers can tell an empty
    // service from a failed read.
    if (listed.status == ks::itemNotFound) return {ks::success, {}};
    if (listed.status != ks::success) return {listed.status, {}};
    std::vector<PinKeychainItem> out;
    for (auto& a : listed.value) out.push_back({a.account, a.generic});
    return {ks::success, out};
}

// Gives nothing for any failure, so the caller cannot tell a missing item from one that could not
// be read.
std::optional<Bytes> PinKeychain::readData(const std::string& service, const std::string& account) const {
    auto read = keychain_->readGenericPasswordData(service, account);
    if (read.status != ks::success) return std::nullopt;
    return read.value;
}

platform::KeychainStatus PinKeychain::update(const std::string& service, const std::string& account,
                                             const std::optional<Bytes>& data,
                                             const std::optional<Bytes>& signature) const {
    // An absent argument means "leave that part as it is"; with both absent there is nothing to
    // send to the keychain.
    if (!data && !signature) return ks::success;
    platform::GenericPasswordUpdate change;
    if (data) {
        change.data = *data;
        change.accessibility = platform::accessibleAfterFirstUnlockThisDeviceOnly;
    }
    if (signature) change.generic = *signature;
    return keychain_->updateGenericPassword(service, account, change);
}

platform::KeychainStatus PinKeychain::add(const std::string& service, const std::string& account, const Bytes& data,
                                          const std::optional<Bytes>& signature) const {
    return keychain_->addGenericPassword(
        {service, account, "", signature, data, platform::accessibleAfterFirstUnlockThisDeviceOnly});
}

platform::KeychainStatus PinKeychain::remove(const std::string& service, const std::string& account) const {
    return keychain_->deleteGenericPassword(service, account);
}

std::string pinrecord::anchorService(const std::string& service) { return service + ".signed-anchor"; }

// Layout: machine ID, NUL, device name, NUL, fingerprint. ID "m1", name "Studio" and a 32-byte
// fingerprint give 2 + 1 + 6 + 1 + 32 = 42 bytes. NULs are dropped from the name because parseItem
// uses them as separators; it also counts on an ID without NULs and a fingerprint of exactly 32
// bytes.
Bytes pinrecord::recordData(const PinnedPeer& peer) {
    Bytes out(peer.machineID.begin(), peer.machineID.end());
    out.push_back(0x00);
    for (char c : peer.deviceName)
        if (c != '\0') out.push_back(static_cast<uint8_t>(c));
    out.push_back(0x00);
    out.insert(out.end(), peer.fingerprint.bytes.begin(), peer.fingerprint.bytes.end());
    return out;
}

std::optional<PinnedPeer> pinrecord::parseItem(const std::string& account, ByteView data) {
    auto nul = std::find(data.begin(), data.end(), uint8_t{0});
    if (nul == data.end()) return std::nullopt;
    size_t idLength = static_cast<size_t>(nul - data.begin());
    ByteView idBytes = data.first(idLength);
    if (!validUTF8(idBytes)) return std::nullopt;
    std::string machineID(idBytes.begin(), idBytes.end());
    // The ID inside the data must equal the account, so a record copied to another account is not
    // read as that Mac's pin.
    if (machineID.empty() || machineID != account) {
        log("pinstore skipped an item whose data does not match its account");
        return std::nullopt;
    }
    // The name's closing NUL sits just before the fingerprint and after the machine ID's own NUL:
    // an item with a single NUL has no name field at all.
    if (data.size() < idLength + 1 + 33 || data[data.size() - 33] != 0x00) return std::nullopt;
    // The size check above keeps this subtraction from wrapping. In the 42-byte example the
    // closing NUL is at 42 - 33 = 9, and the name is the 6 bytes from index 3.
    ByteView nameBytes = data.subspan(idLength + 1, data.size() - 33 - (idLength + 1));
    // Names are written without NULs, so one inside the name field means the item is damaged.
    if (std::find(nameBytes.begin(), nameBytes.end(), uint8_t{0}) != nameBytes.end()) return std::nullopt;
    // A name that is not valid UTF-8 becomes empty and the pin is kept, whereas a bad machine ID
    // rejects the whole item.
    std::string deviceName = validUTF8(nameBytes) ? std::string(nameBytes.begin(), nameBytes.end()) : std::string();
    ByteView fp = data.last(32);
    return PinnedPeer{machineID, TLSFingerprint{Bytes(fp.begin(), fp.end())}, deviceName};
}

// Service and account are part of the message, so a signature moved to another item does not
// verify there.
Bytes pinrecord::recordMessage(const std::string& service, const std::string& account, ByteView data) {
    const std::string domain = recordDomain;
    Bytes out(domain.begin(), domain.end());
    out.push_back(0x00);
    appendField(out, view(service));
    appendField(out, view(account));
    appendField(out, data);
    return out;
}

Bytes pinrecord::anchorMessage(const std::string& service, ByteView body) {
    const std::string domain = anchorDomain;
    Bytes out(domain.begin(), domain.end());
    out.push_back(0x00);
    appendField(out, view(service));
    appendField(out, view(anchorService(service)));
    appendField(out, view(anchorAccount));
    appendField(out, body);
    return out;
}

// Hashes the very message a signature would cover, so changing the service, the account or one
// byte of the data no longer matches the anchor's entry.
Bytes pinrecord::pendingDigest(const std::string& service, const std::string& account, ByteView data) {
    auto d = platform::SHA256::hash(recordMessage(service, account, data));
    return Bytes(d.begin(), d.end());
}

// Checks form only: 0x01, then 8 to 72 signature bytes of which the first is 0x30. Passing says
// nothing about whether the signature verifies.
bool pinrecord::hasSignatureShape(const std::optional<Bytes>& a) {
    return a && a->size() >= 9 && a->size() <= 73 && (*a)[0] == 0x01 && (*a)[1] == 0x30;
}

bool pinrecord::signatureVerifies(const PinRecordKey& key, const std::string& service, const std::string& account,
                                  ByteView data, const Bytes& attribute) {
    if (!hasSignatureShape(attribute)) return false;
    return key.verify(ByteView(attribute).subspan(1), recordMessage(service, account, data));
}

std::optional<pinrecord::AnchorEnvelope> pinrecord::parseEnvelope(const std::optional<Bytes>& a) {
    if (!a || a->size() < 2 || (*a)[0] != 0x01) return std::nullopt;
    size_t l = (*a)[1];
    // The length is tested before the subtraction, which would otherwise wrap. A 70-byte signature
    // with two digests makes 2 + 70 + 64 = 136 bytes, and 136 - 70 - 2 = 64 divides by 32.
    if (l < 8 || a->size() < l + 2 || (a->size() - l - 2) % 32 != 0) return std::nullopt;
    return AnchorEnvelope{Bytes(a->begin() + 2, a->begin() + 2 + static_cast<std::ptrdiff_t>(l)),
                          Bytes(a->begin() + 2 + static_cast<std::ptrdiff_t>(l), a->end())};
}

Bytes pinrecord::buildEnvelope(ByteView signature, ByteView body) {
    // The signature's length gets a single byte, so it must not exceed 255.
    Bytes out{0x01, static_cast<uint8_t>(signature.size())};
    out.insert(out.end(), signature.begin(), signature.end());
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

std::optional<Bytes> pinrecord::verifiedAnchorBody(const PinRecordKey& key, const std::string& service,
                                                   const std::vector<PinKeychainItem>& anchorItems) {
    for (const auto& item : anchorItems) {
        if (item.account != anchorAccount || !item.signature) continue;
        auto envelope = parseEnvelope(item.signature);
        if (!envelope) continue;
        // The first envelope that verifies wins. Its body may be empty, which means a valid anchor
        // with no unsigned pins, unlike the nothing returned below.
        if (key.verify(envelope->signature, anchorMessage(service, envelope->body))) return envelope->body;
    }
    return std::nullopt;
}

Bytes pinrecord::anchorBody(std::vector<Bytes> digests) {
    // Sorting makes the same set of digests give the same bytes in whatever order they were
    // collected, which the comparison in updateAnchor relies on.
    std::sort(digests.begin(), digests.end());
    Bytes out;
    for (auto& d : digests) out.insert(out.end(), d.begin(), d.end());
    return out;
}

bool PinItemWriter::signExisting(const PinRecordKey& key, const std::string& account, ByteView data) const {
    auto signature = key.sign(pinrecord::recordMessage(service, account, data));
    if (!signature) return false;
    Bytes attribute{0x01};
    attribute.insert(attribute.end(), signature->begin(), signature->end());
    // Only the attribute is written, so the data must be exactly what the item already holds, or
    // the new signature will not verify.
    auto status = keychain.update(service, account, std::nullopt, attribute);
    if (status != ks::success) {
        log(fmt::format("pinstore could not sign an existing pin: OSStatus {}", status));
        return false;
    }
    return true;
}

void PinItemWriter::updateAnchor(const PinRecordKey& key, ByteView oldBody, ByteView newBody) const {
    if (std::equal(oldBody.begin(), oldBody.end(), newBody.begin(), newBody.end())) return;
    auto signature = key.sign(pinrecord::anchorMessage(service, newBody));
    // The old anchor then stays and may list pins that are signed by now; signedLoad strikes those
    // off when it meets them.
    if (!signature) return;
    auto status = keychain.update(pinrecord::anchorService(service), pinrecord::anchorAccount, std::nullopt,
                                  pinrecord::buildEnvelope(*signature, newBody));
    if (status != ks::success) log(fmt::format("pinstore could not update its signature anchor: OSStatus {}", status));
}

// Updates first and adds only when there is no such item. If another writer adds it between the
// two calls, add reports a duplicate and one more update puts these values in place.
bool PinItemWriter::upsert(const std::string& account, const Bytes& data, const std::optional<Bytes>& signature) const {
    auto status = keychain.update(service, account, data, signature);
    if (status == ks::success) return true;
    if (status != ks::itemNotFound) {
        log(fmt::format("pinstore update failed: OSStatus {}", status));
        return false;
    }
    status = keychain.add(service, account, data, signature);
    if (status == ks::success) return true;
    if (status == ks::duplicateItem) {
        status = keychain.update(service, account, data, signature);
        if (status == ks::success) return true;
        log(fmt::format("pinstore duplicate retry failed: OSStatus {}", status));
        return false;
    }
    log(fmt::format("pinstore add failed: OSStatus {}", status));
    return false;
}

bool PinItemWriter::remove(const std::string& inService, const std::string& account) const {
    auto status = keychain.remove(inService, account);
    // An item that is already gone counts as deleted, so repeating a delete succeeds.
    if (status == ks::success || status == ks::itemNotFound) return true;
    log(fmt::format("pinstore revoke delete failed: service={} OSStatus={} — revoked peer may reappear after restart",
                    inService, status));
    return false;
}

}  // namespace ferrovel
