// Helpers shared by the network test files.
#pragma once
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/Dispatch/LiveDispatch.h"
#include "platform/Network/Tls.h"

namespace nettest {

using namespace std::chrono_literals;

// A self-signed P-256 certificate around a fresh key, built with OpenSSL directly (the layer below
// the identity code).
inline ferrovel::platform::TlsLocalIdentity makeIdentity(const char* commonName) {
    using namespace ferrovel::platform;
    auto key = P256PrivateKey::generate();
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key.evpKey());
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName),
                               -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509_sign(cert, key.evpKey(), EVP_sha256());
    unsigned char* der = nullptr;
    int length = i2d_X509(cert, &der);
    std::vector<uint8_t> bytes(der, der + length);
    OPENSSL_free(der);
    X509_free(cert);
    auto parsed = X509Certificate::fromDER(bytes);
    return TlsLocalIdentity{key, *parsed};
}

// A loopback TCP port that refuses connections: bound, never listened on, so nobody else takes it
// until release() gives it up (for a listener of the test's own, say).
class RefusingPort {
public:
    RefusingPort() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) == 0)
            port_ = ntohs(address.sin_port);
    }
    ~RefusingPort() { release(); }
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;

    // 0 when no port could be bound.
    uint16_t port() const { return port_; }
    void release() {
        if (fd_ >= 0)
            ::close(std::exchange(fd_, -1));
    }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

// Collects values from callbacks on other threads; waits for a condition with a bound.
template <typename T>
class Recorder {
public:
    void add(T value) {
        {
            std::lock_guard lock(mutex_);
            values_.push_back(std::move(value));
        }
        cv_.notify_all();
    }
    std::vector<T> values() const {
        std::lock_guard lock(mutex_);
        return values_;
    }
    size_t size() const {
        std::lock_guard lock(mutex_);
        return values_.size();
    }
    bool waitFor(const std::function<bool(const std::vector<T>&)>& done,
                 std::chrono::milliseconds bound = 5000ms) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, bound, [&] { return done(values_); });
    }
    bool waitForCount(size_t count, std::chrono::milliseconds bound = 5000ms) {
        return waitFor([count](const std::vector<T>& v) { return v.size() >= count; }, bound);
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<T> values_;
};

}  // namespace nettest
