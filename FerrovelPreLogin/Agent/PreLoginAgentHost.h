#pragma once
// The networking half of the login-window agent. While the login window shows it presents this Mac to
// the enrolled Macs under the application's machine ID and name, but with the identity made from the
// login-window key; admits only the enrolled Macs with their enrolled fingerprints; refuses pairing
// and bulk transfers; advertises and browses; dials the enrolled Macs whose machine ID sorts after
// this one's; routes their input to the login-window sink; lets this Mac's own input and cursor take
// control back; keeps the peers told of the displays. On a login, handOff releases every controlling
// peer, tells all peers that this session ends and stops serving.
//
// Locks: the dial-time map before the status map, never the reverse; each other map on its own. No
// log line or manager call is made under any of them.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "FerrovelCore/Geometry/Machine.h"
#include "FerrovelNet/Discovery/PeerDiscovery.h"
#include "FerrovelNet/Status/PeerStatus.h"
#include "FerrovelPreLogin/Agent/LoginWindowHostInputTap.h"
#include "FerrovelPreLogin/Agent/LoginWindowSink.h"
#include "FerrovelPreLogin/Enrollment/PreLoginEnrollment.h"
#include "FerrovelPreLogin/KeyVault/PreLoginKeyVault.h"
#include "FerrovelPreLogin/Log/PreLoginLogger.h"
#include "platform/CoreGraphics/EventSystem.h"
#include "platform/Dispatch/DispatchQueue.h"
#include "platform/Network/Network.h"

namespace ferrovel {

class CGDisplayTopology;
class PeerSessionManager;

class PreLoginAgentHost : public std::enable_shared_from_this<PreLoginAgentHost> {
public:
    // What the host runs on, built by the agent's main: queues and their clock, the network (with the
    // directory it advertises in and browses), and the greeter's event system.
    struct Services {
        std::shared_ptr<platform::DispatchQueueFactory> queues;
        std::shared_ptr<platform::Clock> clock;
        std::shared_ptr<platform::Network> network;
        std::shared_ptr<platform::EventSystem> events;
    };
    // One enrolled peer the dial rule chose, with the browse result it is dialed at.
    struct DialChoice {
        std::string machineID;
        std::string deviceName;
        DiscoveredPeer result;
    };

    static constexpr const char* serviceType = "_ferrovel._tcp";
    // A given peer is dialed by the host at most this often.
    static constexpr uint64_t redialNanos = 10'000'000'000;
    static constexpr uint64_t statsIntervalNanos = 2'000'000'000;
    static constexpr uint64_t cursorWatchIntervalNanos = 100'000'000;
    // Every capability the agent keeps from its peers: it only takes keyboard and pointer input.
    static uint64_t withheldCapabilities();

    static std::shared_ptr<PreLoginAgentHost> make(PreLoginEnrollment enrollment, PreLoginKeyVault::Stored loginKey,
                                                   std::shared_ptr<LoginWindowSink> sink,
                                                   std::shared_ptr<const PreLoginLogger> logger,
                                                   bool cursorFollowsPosts, Services services);
    ~PreLoginAgentHost();
    PreLoginAgentHost(const PreLoginAgentHost&) = delete;
    PreLoginAgentHost& operator=(const PreLoginAgentHost&) = delete;

    // Builds and starts the manager, the hooks, the host tap, the cursor watch, the display watch,
    // advertising, browsing and the statistics tick. Throws only when the login-window key does not
    // rebuild into an identity; then nothing has started. Once only.
    void start();
    // The sink stops injecting, the tap and the cursor watch stop, every controlling peer is
    // released, all peers hear that this session ends, then discovery, the tick and the display
    // watch stop. Once only; a later call does nothing.
    void handOff(const std::string& reason);
    // Ends whatever still runs (handOff first when it has not run) and the manager: nothing of the
    // host runs once it returns. Safe to repeat.
    void stop();

    // The dial pass over a browse result list: the chosen peers are dialed. Returns their machine IDs.
    std::vector<std::string> dialBrowsedPeers(const std::vector<DiscoveredPeer>& browsed);
    // The dial rule: each enrolled peer, in enrolment order, whose machine ID sorts after this Mac's,
    // that is browsed, whose status is none or paired, that the manager does not hold back for a
    // one-way pin, and that was not chosen within redialNanos. Marks the chosen ones as dialed now.
    std::vector<DialChoice> peersToDial(const std::vector<DiscoveredPeer>& browsed);

    // The manager's status hooks: a status recorded (logged when it changed), a status dropped.
    void noteStatus(const std::string& peer, PeerStatus status);
    void noteStatusCleared(const std::string& peer);
    std::map<std::string, PeerStatus> statuses() const;

    // The enrolled name of a machine ID (the first match), else the machine ID itself.
    std::string peerName(const std::string& machineID) const;
    const std::shared_ptr<PeerSessionManager>& manager() const { return manager_; }
    const std::shared_ptr<PeerDiscovery>& discovery() const { return discovery_; }

private:
    PreLoginAgentHost(PreLoginEnrollment enrollment, PreLoginKeyVault::Stored loginKey,
                      std::shared_ptr<LoginWindowSink> sink, std::shared_ptr<const PreLoginLogger> logger,
                      bool cursorFollowsPosts, Services services);
    void installHooks();
    void hostInput(const platform::InputEvent& event);
    void cursorWatchTick();
    void statisticsTick();
    void displaysChanged(const Machine& machine);
    uint64_t now() const { return services_.clock->uptimeNanos(); }

    const PreLoginEnrollment enrollment_;
    const PreLoginKeyVault::Stored loginKey_;
    const std::shared_ptr<const PreLoginLogger> logger_;
    const std::shared_ptr<LoginWindowSink> sink_;
    const bool cursorFollowsPosts_;
    const Services services_;

    // Written by start before anything runs, read afterwards.
    std::shared_ptr<PeerSessionManager> manager_;
    std::shared_ptr<PeerDiscovery> discovery_;
    std::shared_ptr<CGDisplayTopology> topology_;
    std::shared_ptr<platform::DispatchTimer> statsTimer_;
    std::shared_ptr<LoginWindowHostInputTap> hostTap_;
    std::shared_ptr<platform::DispatchTimer> cursorWatch_;
    std::shared_ptr<platform::DispatchQueue> cursorQueue_;
    std::shared_ptr<platform::DispatchQueue> statsQueue_;

    mutable std::mutex statusMutex_;
    std::map<std::string, PeerStatus> statuses_;
    mutable std::mutex dialMutex_;
    std::map<std::string, uint64_t> lastDial_;  // uptime of the last dial decision
    mutable std::mutex browseMutex_;
    std::vector<DiscoveredPeer> lastBrowse_;
    std::mutex lifeMutex_;
    bool handedOff_ = false;
    bool stopped_ = false;
};

}  // namespace ferrovel
