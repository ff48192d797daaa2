#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "platform/Dispatch/DispatchQueue.h"
#include "platform/Network/NetworkTypes.h"

namespace ferrovel::platform {

// A DNS-SD TXT record as key-value text pairs. Keys are compared exactly; on the wire each pair is
// one "key=value" string.
using TxtRecord = std::map<std::string, std::string>;

// One service instance as advertised: "<name>.<type>.<domain>".
struct DnsSdService {
    std::string name;
    std::string type;               // "_ferrovel._tcp"
    std::string domain = "local.";  // "" means "local."
    TxtRecord txt;
    bool operator==(const DnsSdService&) const = default;
};

// One instance a browser found. `endpoint` is a service endpoint (name, type, domain), dialable with
// Network::makeConnection. `txt` is absent until the instance's TXT record was read.
struct DnsSdBrowseResult {
    NetworkEndpoint endpoint;
    std::optional<TxtRecord> txt;
    // The interfaces it was seen on ("lo", "eth0"), for logs.
    std::vector<std::string> interfaces;
    bool operator==(const DnsSdBrowseResult&) const = default;
};

// What browsers and registrations report, as waiting(error), while the system's mDNS service cannot be
// reached; they go on by themselves once it is back. Its message is the fact to show a person.
std::error_code dnsSdServiceUnavailable();

// An advertisement that stays registered until cancelled.
class DnsSdRegistration {
public:
    using StateHandler = std::function<void(const NetworkState&)>;
    virtual ~DnsSdRegistration() = default;
    // Replaces the TXT record of the registered instance.
    virtual void updateTxt(const TxtRecord& txt) = 0;
    // ready once the directory has published it; failed(error) when it cannot be (name conflict,
    // daemon gone). Runs on the queue the registration was made with.
    virtual void setStateUpdateHandler(StateHandler handler) = 0;
    virtual NetworkState state() const = 0;
    // Withdraws it. Safe to repeat.
    virtual void cancel() = 0;
};

// Browses for one service type. Each time the set of instances (or one of their TXT records) changes,
// the handler receives the whole current set in a stable order (live: as first seen; in-process: by name).
class DnsSdBrowser {
public:
    using ResultsHandler = std::function<void(const std::vector<DnsSdBrowseResult>&)>;
    using StateHandler = std::function<void(const NetworkState&)>;
    virtual ~DnsSdBrowser() = default;
    virtual void setResultsHandler(ResultsHandler handler) = 0;
    virtual void setStateUpdateHandler(StateHandler handler) = 0;
    // Handlers run on `queue`. Once per browser.
    virtual void start(std::shared_ptr<DispatchQueue> queue) = 0;
    // Ends browsing; no handler runs after the queue has run what it already holds. Safe to repeat.
    virtual void cancel() = 0;
};

// Where services are advertised, browsed and resolved: the system's mDNS daemon (Avahi), or a
// directory inside this process for tests.
class ServiceDirectory {
public:
    virtual ~ServiceDirectory() = default;
    // Registers the service on `port`; reports on `queue`.
    virtual std::shared_ptr<DnsSdRegistration> advertise(const DnsSdService& service, uint16_t port,
                                                         std::shared_ptr<DispatchQueue> queue) = 0;
    // A browser for `type` in `domain` ("" means "local."), not yet started.
    virtual std::shared_ptr<DnsSdBrowser> makeBrowser(const std::string& type, const std::string& domain) = 0;
    // Resolves a service endpoint to the host-and-port endpoints it can be dialed at (IPv4 first),
    // or an empty list. `done` runs on `queue`.
    virtual void resolve(const NetworkEndpoint& service, std::shared_ptr<DispatchQueue> queue,
                         std::function<void(std::vector<NetworkEndpoint>)> done) = 0;
    // Whether the mDNS daemon behind the directory answers now, so that advertising and browsing
    // reach the network. Cheap; from any thread.
    virtual bool daemonRunning() const = 0;
};

// The directory of this process: what one instance advertises, its browsers find at once, and a
// service resolves to 127.0.0.1 (or the host given) and its port. Lets tests run several "Macs" in
// one process without a daemon. Safe to use from any thread.
class InProcessServiceDirectory final : public ServiceDirectory {
public:
    explicit InProcessServiceDirectory(std::string host = "127.0.0.1");
    ~InProcessServiceDirectory() override;
    std::shared_ptr<DnsSdRegistration> advertise(const DnsSdService& service, uint16_t port,
                                                 std::shared_ptr<DispatchQueue> queue) override;
    std::shared_ptr<DnsSdBrowser> makeBrowser(const std::string& type, const std::string& domain) override;
    void resolve(const NetworkEndpoint& service, std::shared_ptr<DispatchQueue> queue,
                 std::function<void(std::vector<NetworkEndpoint>)> done) override;
    // No daemon stands behind it: it reads as running until told otherwise (advertising and browsing go
    // on regardless), so a test can show a stopped one.
    bool daemonRunning() const override;
    void setDaemonRunning(bool running);

    struct State;

private:
    std::shared_ptr<State> state_;
};

// The system's mDNS responder, reached through the Avahi client library over D-Bus. Made once per
// process; calls from any thread. While the daemon cannot be reached (not running, or no system bus
// yet), registrations and started browsers report waiting(dnsSdServiceUnavailable()) and resolve
// gives nothing; once it answers they are published and browsing begins (ready), without a call.
// make() does not throw.
class AvahiServiceDirectory final : public ServiceDirectory {
public:
    static std::shared_ptr<AvahiServiceDirectory> make();
    ~AvahiServiceDirectory() override;
    // True while the client is connected to a running daemon.
    bool isDaemonReachable() const;
    std::shared_ptr<DnsSdRegistration> advertise(const DnsSdService& service, uint16_t port,
                                                 std::shared_ptr<DispatchQueue> queue) override;
    std::shared_ptr<DnsSdBrowser> makeBrowser(const std::string& type, const std::string& domain) override;
    void resolve(const NetworkEndpoint& service, std::shared_ptr<DispatchQueue> queue,
                 std::function<void(std::vector<NetworkEndpoint>)> done) override;
    bool daemonRunning() const override { return isDaemonReachable(); }

    struct Core;

private:
    AvahiServiceDirectory() = default;
    std::shared_ptr<Core> core_;
};

}  // namespace ferrovel::platform
