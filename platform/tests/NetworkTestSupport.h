// Helpers shared by the network test files.
#pragma once
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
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
// until release() gives it up (for a listener of the test's own, say). The port lies below the
// kernel's ephemeral range, so nothing that binds port 0 or dials out (the test's own retrying dials,
// whose source port could otherwise be this one, or another test's) can take it between release()
// and that listener's bind.
class RefusingPort {
public:
    RefusingPort() {
        unsigned ephemeralLow = 32768;
        if (std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range"); range)
            range >> ephemeralLow;
        const unsigned high = std::clamp(ephemeralLow, 2048u, 65536u) - 1;
        const unsigned low = std::max(1024u, high > 16384 ? high - 16383 : 1024u);
        const unsigned span = high - low + 1;
        const unsigned start = std::random_device{}() % span;
        for (unsigned i = 0; i < span && port_ == 0; ++i)
            bindTo(static_cast<uint16_t>(low + (start + i) % span));
        if (port_ == 0)
            bindTo(0);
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
    void bindTo(uint16_t port) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0)
            return;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        socklen_t size = sizeof address;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
            fd_ = fd;
            port_ = ntohs(address.sin_port);
        } else {
            ::close(fd);
        }
    }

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
