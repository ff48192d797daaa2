// The login-window agent as a user meets it. The daemon is started on a socket and a scratch root of
// the test's own; the application's login-screen model, with this Mac's paired Macs in its pin store,
// has it install the agent and enrol those Macs once the user turns login-screen control on in the
// Lock & Login pane. A real greeter (LightDM in its test mode) on an Xvfb of its own then runs the
// hook the daemon installed, and the hook starts the agent on the greeter's display, where the test
// greeter shows a user-name field. A paired Mac in this process finds the agent through a private
// mDNS daemon on the scratch root's system bus, links with the login-window identity the model
// announced and types into the field, which the test reads back from the greeter's window; a local
// click takes control back, no clipboard crosses either way, and a Mac that is not enrolled is
// refused. The stand-in logind on that bus (which LightDM's test mode needs too) then reports a user
// session, and the agent hands off and ends for good.
// LightDM and its X server are ended by their process IDs; the X server wrapper records its own, as
// LightDM leaving early leaves its X server running.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "FerrovelApp/SettingsWindow/LockLoginPaneModel.h"
#include "FerrovelApp/tests/PreLoginRig.h"
#include "FerrovelApp/tests/X11/XcbSelectionOwner.h"
#include "FerrovelCore/Clipboard/ClipboardRepresentationBundle.h"
#include "FerrovelCore/Input/EventCodec.h"
#include "FerrovelCore/Wire/CapabilityFlags.h"
#include "FerrovelNet/Discovery/PeerDiscovery.h"
#include "FerrovelNet/EdgeCrossing/ControlFeedOrigin.h"
#include "FerrovelNet/EdgeCrossing/RemoteEffectSink.h"
#include "FerrovelNet/Manager/PeerSessionManager.h"
#include "FerrovelNet/Session/PeerSession.h"
#include "FerrovelPreLogin/tests/PreLoginTestSupport.h"
#include "FerrovelPreLogin/Agent/PreLoginAgentHost.h"
#include "FerrovelPreLogin/Enrollment/PreLoginEnrollment.h"
#include "FerrovelPreLogin/KeyVault/PreLoginKeyVault.h"
#include "FerrovelPreLogin/Service/PreLoginDaemonClient.h"
#include "FerrovelPreLogin/Store/PreLoginStore.h"
#include "FerrovelPreLogin/System/PreLoginSystem.h"
#include "FerrovelSecurityTransport/TXTRecord/DiscoveryTXT.h"
#include "platform/CoreGraphics/X11/tests/X11Hardware.h"
#include "platform/Dispatch/LiveDispatch.h"
#include "platform/Foundation/FileCalls.h"
#include "platform/Network/Network.h"
#include "testsupport/LocalSocketProbe.h"
#include "testsupport/PrivateBus.h"
#include "testsupport/PrivateMdnsDaemon.h"
#include "testsupport/ProcessResources.h"
#include "testsupport/StandInLogind.h"
#include "testsupport/TemporaryFolder.h"
#include "testsupport/TestServerProcess.h"
#include "testsupport/Wait.h"

namespace ferrovel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string program = FERROVEL_PRELOGIN_PROGRAM;
constexpr const char* lightdm = "/usr/sbin/lightdm";
constexpr const char* xvfb = "/usr/bin/Xvfb";

// Also what /proc says of processes that may end while it is read (the whole machine's, under a
// parallel run): a process gone between the open and the read gives an empty text, not an exception.
std::string readAll(const fs::path& path) {
    return testsupport::fileTextOrEmpty(path.string());
}

void writeFile(const fs::path& path, const std::string& text, mode_t mode) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    ::chmod(path.c_str(), mode);
}

bool alive(pid_t pid) {
    const std::string stat = readAll("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// The running agent started from the installed helper: its pid, or 0.
pid_t agentProcess(const fs::path& installed) {
    std::error_code error;
    for (fs::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const std::string cmdline = readAll(it->path() / "cmdline");
        if (cmdline.rfind(installed.string() + std::string(1, '\0') + "agent", 0) == 0 &&
            alive(std::stoi(name)))
            return std::stoi(name);
    }
    return 0;
}

// Whether a thread of the process carries the name (as the kernel keeps it, cut to 15 characters).
bool hasThread(pid_t pid, const std::string& name) {
    std::error_code error;
    const fs::path tasks = "/proc/" + std::to_string(pid) + "/task";
    for (fs::directory_iterator it(tasks, error), end; !error && it != end; it.increment(error)) {
        std::string comm = readAll(it->path() / "comm");
        if (!comm.empty() && comm.back() == '\n')
            comm.pop_back();
        if (comm == name.substr(0, 15))
            return true;
    }
    return false;
}

// The pid a process wrote to the file, once a whole line is there; 0 when there is none.
pid_t recordedPid(const fs::path& file) {
    std::string text;
    testsupport::waitFor(
        [&] {
            text = readAll(file);
            return !fs::exists(file) || (!text.empty() && text.back() == '\n');
        },
        2s);
    const auto digits = text.find_first_not_of("0123456789");
    if (text.empty() || digits == 0 || text.size() > 12)
        return 0;
    return static_cast<pid_t>(std::stol(text.substr(0, digits)));
}

// Ends a process by its ID: SIGTERM, then SIGKILL when it lingers.
void endProcess(pid_t pid) {
    if (pid <= 0 || !alive(pid))
        return;
    ::kill(pid, SIGTERM);
    if (!testsupport::waitFor([&] { return !alive(pid); }, 10s))
        ::kill(pid, SIGKILL);
}

size_t greeterLogCount(const PreLoginPaths& paths, const std::string& prefix) {
    size_t count = 0;
    for (const auto& line : ferrovel::preloginTest::agentLogLines(paths))
        count += line.rfind(prefix, 0) == 0;
    return count;
}

bool greeterLogHas(const PreLoginPaths& paths, const std::string& prefix) {
    return greeterLogCount(paths, prefix) > 0;
}

Bytes greeterBytes(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

// A paired Mac needs a sink for what its peers do to it; driving the greeter, nothing comes back.
class GreeterPeerSink final : public RemoteEffectSink {
public:
    void apply(const ControlEffect&, const std::string&) override {}
    void applyReleases(const std::vector<ReleaseAction>&) override {}
    std::optional<HeldTransition> injectReliable(ByteView) override { return std::nullopt; }
    std::optional<HeldTransition> injectRemote(ByteView, uint32_t, int64_t, int64_t) override {
        return std::nullopt;
    }
};

// This process's way to a run's system bus, for the paired Macs made here. The D-Bus library reads
// the system bus's address once per process, so every run is reached through the same path: a link
// to the run's bus socket, in place while the object lives.
class GreeterPeerBusLink {
public:
    explicit GreeterPeerBusLink(const std::string& busAddress)
        : folder_(fs::temp_directory_path() / ("ferrovel-greeter-bus-" + std::to_string(::getpid()))) {
        const std::string prefix = "unix:path=";
        fs::create_directories(folder_);
        fs::remove(socket());
        // The daemon prints "unix:path=SOCKET,guid=…".
        if (busAddress.rfind(prefix, 0) == 0)
            fs::create_symlink(busAddress.substr(prefix.size(), busAddress.find(',') - prefix.size()),
                               socket());
    }
    ~GreeterPeerBusLink() {
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }
    GreeterPeerBusLink(const GreeterPeerBusLink&) = delete;
    GreeterPeerBusLink& operator=(const GreeterPeerBusLink&) = delete;

private:
    fs::path socket() const { return folder_ / "system_bus_socket"; }
    const fs::path folder_;
    testsupport::ScopedEnv address_{"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + socket().string()};
};

// Another Mac on the network, in this process: its own identity (made from a fresh key as the
// login-window key is), the pins it holds, its session manager over the live network and the mDNS
// daemon the environment's system bus leads to, and a browse of the agent's service.
class GreeterPeerMac {
public:
    GreeterPeerMac(std::string machineID, std::string name, const platform::Clock& clock)
        : machineID_(std::move(machineID)),
          name_(std::move(name)),
          identity_(PreLoginKeyVault::identity(PreLoginKeyVault::create(clock), "greeter-test-peer")) {}
    ~GreeterPeerMac() { stop(); }

    TLSFingerprint fingerprint() const { return identity_.fingerprint(); }
    // Pins `machineID` as paired in the ordinary way and its login-window key beside it, as the
    // application keeps them once its peer has announced that key.
    void pin(const std::string& machineID, const TLSFingerprint& loginWindowKey) {
        pins_->add({machineID, TLSFingerprint{Bytes(32, 0x4D)}, "Studio"});
        loginWindowPins_->add({machineID, loginWindowKey, "Studio"});
    }

    void start() {
        network_ = platform::LiveNetwork::make();
        manager_ = PeerSessionManager::make(
            machineID_, name_, identity_.spkiDER, identity_.fingerprint(), identity_.identity, pins_,
            loginWindowPins_, nullptr, nullptr, nullptr, nullptr, nullptr,
            std::make_shared<GreeterPeerSink>(), nullptr,
            [clock = queues_->clock()] { return clock->uptimeNanos(); },
            [clock = queues_->clock()] { return clock->continuousNanos(); },
            [] { return std::optional<std::string>(); }, queues_, network_);
        manager_->callbacks().onStatusChange.set([this](const std::string& peer, PeerStatus status) {
            std::lock_guard guard(mutex_);
            statuses_[peer] = status;
        });
        // Whatever clipboard content or offer a peer sends this Mac, of any kind.
        auto& callbacks = manager_->callbacks();
        const auto heard = [this](auto&&...) { ++clipboardHeard_; };
        callbacks.onClipboardUpdate.set(heard);
        callbacks.onClipboardOffer.set(heard);
        callbacks.onClipboardBundle.set(heard);
        callbacks.onClipboardBundleOffer.set(heard);
        callbacks.onClipboardBundleV2.set(heard);
        callbacks.onClipboardBundleOfferV2.set(heard);
        discovery_ = PeerDiscovery::make(machineID_, PreLoginAgentHost::serviceType, network_, queues_);
        discovery_->startBrowsing([this](const std::vector<DiscoveredPeer>& peers) {
            std::lock_guard guard(mutex_);
            browsed_ = peers;
        });
    }
    // The advertisement of `machineID` once browsing has found it.
    std::optional<DiscoveredPeer> found(const std::string& machineID) const {
        const std::string hash = DiscoveryTXT::serviceInstanceName(machineID);
        std::lock_guard guard(mutex_);
        for (const auto& peer : browsed_)
            if (peer.machineIDHash == hash)
                return peer;
        return std::nullopt;
    }
    // The instance names browsing found, for a failure's message.
    std::string browsedNames() const {
        std::string names = "browsed:";
        std::lock_guard guard(mutex_);
        for (const auto& peer : browsed_)
            names += " " + peer.name + " (" + peer.machineIDHash + ")";
        return names;
    }
    std::optional<PeerStatus> status(const std::string& peer) const {
        std::lock_guard guard(mutex_);
        const auto found = statuses_.find(peer);
        return found == statuses_.end() ? std::nullopt : std::optional(found->second);
    }
    bool pinned(const std::string& machineID) const { return pins_->pinnedPeer(machineID).has_value(); }
    int clipboardHeard() const { return clipboardHeard_; }
    PeerSessionManager& manager() { return *manager_; }

    // Key down and up of a key code on the peer, as this Mac's capture sends them.
    void type(const std::string& peer, const std::vector<uint16_t>& codes) {
        for (const uint16_t code : codes)
            for (const auto type : {platform::InputEventType::keyDown, platform::InputEventType::keyUp}) {
                platform::InputEvent event(type);
                event.setIntegerField(platform::InputEventField::keyboardKeycode, code);
                manager_->routeOutgoingInput(peer, EventCodec::encode(event), true);
            }
    }

    // Browsing and every session end, then the manager goes while its queues still run, then the
    // queue threads are joined. Safe to repeat.
    void stop() {
        if (discovery_)
            discovery_->stop();
        if (manager_)
            manager_->stop();
        discovery_.reset();
        manager_.reset();
        queues_->shutDown();
        network_.reset();
    }

private:
    const std::string machineID_;
    const std::string name_;
    const PreLoginEnrollment::Identity identity_;
    const std::shared_ptr<InMemoryPinStore> pins_ = std::make_shared<InMemoryPinStore>();
    const std::shared_ptr<InMemoryPinStore> loginWindowPins_ = std::make_shared<InMemoryPinStore>();
    const std::shared_ptr<platform::LiveDispatchQueueFactory> queues_ =
        std::make_shared<platform::LiveDispatchQueueFactory>(3);
    std::shared_ptr<platform::LiveNetwork> network_;
    std::shared_ptr<PeerSessionManager> manager_;
    std::shared_ptr<PeerDiscovery> discovery_;
    mutable std::mutex mutex_;
    std::vector<DiscoveredPeer> browsed_;
    std::map<std::string, PeerStatus> statuses_;
    std::atomic<int> clipboardHeard_{0};
};

// The greeter's display as a client of it sees it: the user-name field of the test greeter's window.
class GreeterDisplayClient {
public:
    GreeterDisplayClient(const std::string& display, const std::string& authority) {
        testsupport::ScopedEnv cookie("XAUTHORITY", authority);
        c_ = xcb_connect(display.c_str(), nullptr);
    }
    ~GreeterDisplayClient() { xcb_disconnect(c_); }
    bool ready() const { return xcb_connection_has_error(c_) == 0; }
    // The field's text, once the greeter's window holds the field (mapped and focused).
    std::optional<std::string> userNameField() const {
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
        const std::string name = "FERROVEL_GREETER_USER_NAME";
        auto* atom = xcb_intern_atom_reply(
            c_, xcb_intern_atom(c_, 1, static_cast<uint16_t>(name.size()), name.c_str()), nullptr);
        const xcb_atom_t field = atom ? atom->atom : xcb_atom_t{XCB_ATOM_NONE};
        std::free(atom);
        if (field == XCB_ATOM_NONE)
            return std::nullopt;
        auto* tree = xcb_query_tree_reply(c_, xcb_query_tree(c_, root), nullptr);
        if (!tree)
            return std::nullopt;
        std::optional<std::string> text;
        const xcb_window_t* children = xcb_query_tree_children(tree);
        for (int i = 0; i < xcb_query_tree_children_length(tree) && !text; ++i) {
            auto* property = xcb_get_property_reply(
                c_, xcb_get_property(c_, 0, children[i], field, XCB_GET_PROPERTY_TYPE_ANY, 0, 1024), nullptr);
            if (property && property->type != XCB_ATOM_NONE)
                text = std::string(static_cast<const char*>(xcb_get_property_value(property)),
                                   static_cast<size_t>(xcb_get_property_value_length(property)));
            std::free(property);
        }
        std::free(tree);
        return text;
    }

private:
    xcb_connection_t* c_ = nullptr;
};

// One run of LightDM in its test mode over a scratch root the daemon installed the agent into and
// enrolled, with its X server and (when asked) a private mDNS daemon on the root's system bus.
// Everything started here is ended by the destructor, whatever the test got to.
class GreeterRun {
public:
    static constexpr const char* enrolledPeer = "mac-a";  // sorts before the agent's machine ID: it dials
    // The agent's Mac, named apart from any other test program's on the network (mDNS on the
    // loopback interface is shared by every daemon on it).
    static std::string agentMachineID() { return "mac-m-" + std::to_string(::getpid()); }

    // Why a run cannot be made here, when it cannot.
    static std::optional<std::string> unavailableBecause(bool mdns) {
        if (::access(lightdm, X_OK) != 0 || ::access(xvfb, X_OK) != 0)
            return "LightDM or Xvfb is not installed";
        if (::geteuid() != 0)
            return "LightDM runs the greeter's setup script as root";
        if (::access(testsupport::PrivateBus::program, X_OK) != 0)
            return "dbus-daemon is not installed";
        if (mdns)
            return testsupport::PrivateMdnsDaemon::unavailableBecause();
        return std::nullopt;
    }

    // `paired`: the Macs this Mac is paired with, as the application's pin store holds them.
    explicit GreeterRun(std::vector<PinnedPeer> paired, bool mdns)
        : folder_(rootOnlyFolder()), root_(folder_.path() / "root"), paths_(root_) {
        ::chmod(folder_.path().c_str(), 0755);
        fs::create_directories(root_ / "run/dbus");
        if (auto bus = testsupport::PrivateBus::start(PreLoginSystem::systemBusAddress(paths_)))
            bus_.emplace(std::move(*bus));
        if (!bus_) {
            problem_ = "dbus-daemon is not available";
            return;
        }
        std::string why;
        if (auto logind = testsupport::StandInLogind::start(bus_->address(), {}, true, &why))
            logind_.emplace(std::move(*logind));
        if (!logind_) {
            problem_ = "the stand-in logind did not start: " + why;
            return;
        }
        if (mdns) {
            if (auto daemon = testsupport::PrivateMdnsDaemon::start(bus_->address(), mdnsFolder_.path()))
                mdns_.emplace(std::move(*daemon));
            if (!mdns_) {
                problem_ = "the private mDNS daemon did not start";
                return;
            }
        }
        installAndEnroll(std::move(paired));
        // Then the login window shows: the greeter's session is the one at the screen.
        if (!problem_ &&
            (!logind_->addSession("7", "110", "lightdm", "greeter") || !logind_->setActiveSession("7")))
            problem_ = "the stand-in logind did not take the greeter's session: " + logind_->lastError();
        startLightDm();
    }
    ~GreeterRun() { cleanUp(); }

    const std::optional<std::string>& problem() const { return problem_; }
    const PreLoginPaths& paths() const { return paths_; }
    testsupport::StandInLogind& logind() { return *logind_; }
    const std::string& busAddress() const { return bus_->address(); }
    int displayNumber() const { return displayNumber_; }
    pid_t agent() const { return agent_; }
    bool lightDmAlive() const { return alive(lightdm_); }

    // The fingerprint of the login-window identity the agent presents, as the login-screen model
    // announced it for the session manager to pass on to the allowed Macs.
    TLSFingerprint loginWindowFingerprint() const { return loginWindowFingerprint_; }
    // The greeter's display, by the name its clients connect to (with LightDM's cookie, below).
    std::string displayName() const { return ":" + std::to_string(displayNumber_); }

    // Waits for the agent the hook started on the greeter's display (its start record and its host's
    // tap) and for the greeter's field; false, with what LightDM logged, when either is missing.
    bool waitForAgentAndGreeter(std::string& report) {
        const fs::path installed = paths_.installedHelper();
        const bool serving = testsupport::waitFor(
            [&] {
                agent_ = agentProcess(installed);
                return agent_ > 0 && fs::exists(paths_.agentStateFile()) &&
                       hasThread(agent_, "prelogin.host-tap");
            },
            60s);
        if (serving) {
            xserver_ = recordedPid(xPid());
            display_ =
                std::make_unique<GreeterDisplayClient>(":" + std::to_string(displayNumber_), xAuthority());
            if (display_->ready() &&
                testsupport::waitFor([&] { return display_->userNameField() == ""; }, 30s))
                return true;
        }
        report = std::string("the agent (pid ") + std::to_string(agent_) +
                 ") or the greeter did not start; LightDM " + (alive(lightdm_) ? "runs" : "has ended") +
                 ". LightDM's log:\n" + readAll(here() / "log/lightdm.log") + "\nthe greeter's log:\n" +
                 readAll(here() / "log/seat0-greeter.log");
        return false;
    }
    std::optional<std::string> userNameField() const { return display_->userNameField(); }
    // The cookie LightDM gave its X server, in the file named on the server's command line.
    std::string xAuthority() const {
        const std::string line = readAll("/proc/" + std::to_string(xserver_) + "/cmdline");
        std::vector<std::string> args;
        for (size_t start = 0; start < line.size();) {
            const auto end = line.find('\0', start);
            args.push_back(line.substr(start, end - start));
            start = end == std::string::npos ? line.size() : end + 1;
        }
        for (size_t i = 0; i + 1 < args.size(); ++i)
            if (args[i] == "-auth")
                return args[i + 1];
        return {};
    }
    // What the agent and the mDNS daemon logged, for a failure's message.
    std::string logs() const {
        return "the agent's log:\n" + testing::PrintToString(ferrovel::preloginTest::agentLogLines(paths_)) +
               "\nthe mDNS daemon's log:\n" + (mdns_ ? mdns_->log() : std::string("(none)"));
    }

    void cleanUp() {
        display_.reset();
        model_.reset();
        endProcess(lightdm_);
        if (lightdm_ > 0 && !alive(lightdm_))
            (void)::waitpid(lightdm_, nullptr, WNOHANG);
        // The wrapper may still be writing its pid (or never got to): read it once it is whole.
        if (!xserver_)
            xserver_ = recordedPid(xPid());
        endProcess(xserver_);
        // The hook's restart loop leads a session of its own; it and the agent go with it.
        if (agent_ > 0 && alive(agent_)) {
            const pid_t loop = ::getsid(agent_);
            if (loop > 0)
                ::kill(-loop, SIGKILL);
        }
        if (mdns_)
            mdns_->stop();
        endProcess(daemon_);
        if (daemon_ > 0 && !alive(daemon_))
            (void)::waitpid(daemon_, nullptr, WNOHANG);
    }
    bool ended() const { return !alive(lightdm_) && !(xserver_ > 0 && alive(xserver_)); }

private:
    // The daemon installs the agent only into folders that root alone may change, all the way up, so
    // the scratch folder is made in root's home rather than the world-writable temporary folder (and
    // not below /run, which the mDNS daemon sees afresh).
    static testsupport::TemporaryFolder rootOnlyFolder() {
        const testsupport::ScopedEnv below("TMPDIR", "/root");
        return testsupport::TemporaryFolder("prelogin-greeter");
    }
    fs::path here() const { return folder_.path() / "lightdm"; }
    fs::path xPid() const { return here() / "x.pid"; }

    // The daemon on a socket of the test's own, and the application's login-screen model over it as
    // the Lock & Login pane shows it: the user turns login-screen control on, and the model's sync has
    // the daemon install the agent into the scratch root and enrol the paired Macs; the model then
    // announces the login-window key. The application the agent was installed from is seen below that
    // root, so the agent does not take its installation for an orphan.
    void installAndEnroll(std::vector<PinnedPeer> paired) {
        const fs::path seen = root_ / fs::path(program).relative_path();
        fs::create_directories(seen.parent_path());
        fs::create_symlink(program, seen);
        const fs::path socket = folder_.path() / "prelogin.sock";
        daemon_ = testsupport::TestServerProcess::spawnChild(
            program, {program, "--socket", socket.string(), "--root", root_.string()}, nullptr, {});
        if (daemon_ <= 0 ||
            !testsupport::waitFor([&] { return testsupport::LocalSocketProbe(socket).connected(); })) {
            problem_ = "the daemon does not take connections on " + socket.string();
            return;
        }
        const auto client =
            std::make_shared<PreLoginDaemonClient>(socket, ::geteuid(), [](std::chrono::nanoseconds) {});
        rig_.paths = paths_;
        rig_.bundle = program;  // the helper beside the application
        rig_.machineID = agentMachineID();
        rig_.liveDaemon = [client](const PreLoginRequest& request, double timeout) {
            return client->send(request, timeout);
        };
        for (const auto& peer : paired)
            rig_.pins->add(peer);
        model_ = rig_.make();
        // What the application hands its session manager to announce to the allowed Macs.
        model_->setOnLoginWindowKeyChange([this](const std::optional<TLSFingerprint>& key,
                                                 const std::set<std::string>&) { announcedKey_ = key; });
        LockLoginPaneModel pane(LockLoginPaneModel::Services{
            preLoginPaneSource(model_), rig_.queues.makeQueue("main"), QLocale::c(), {}});
        pane.setEnabled(true);
        // The model's queues are the rig's manual ones: the daemon is asked from this thread, and the
        // sync's debounce and polls pass as the rig's clock is moved on.
        const bool synced = testsupport::waitFor([&] {
            rig_.run();
            const bool done = rig_.count("enroll") > 0 && !model_->busy() && !model_->syncInFlight();
            if (!done)
                rig_.queues.advance(PreLoginModel::waitPollNanos);
            return done;
        });
        const auto& daemon = model_->daemon();
        if (!synced || !daemon || !daemon->agentInstalled || !daemon->enrolledAt) {
            problem_ =
                "turning login-screen control on did not install and enrol the agent; the model's log:\n" +
                rig_.logText() + "\nits message: " + model_->message().value_or("(none)");
            return;
        }
        if (!announcedKey_) {
            problem_ = "the login-screen model announced no login-window key";
            return;
        }
        loginWindowFingerprint_ = *announcedKey_;
        // The agent as the hook starts it, with its log turned on for the test to read.
        const std::string hook = readAll(paths_.agentHookFile());
        const auto agentWord = hook.find(" 'agent' ");
        if (agentWord == std::string::npos) {
            problem_ = "the greeter hook does not start the agent as expected:\n" + hook;
            return;
        }
        writeFile(paths_.agentHookFile(), std::string(hook).insert(agentWord + 8, " '--log'"), 0755);
    }

    // The greeter's configuration: its folders here, the installed hook, an Xvfb wrapper that drops
    // the console arguments and records its pid, and the test greeter as the greeter session.
    void startLightDm() {
        if (problem_)
            return;
        writeFile(here() / "xserver",
                  "#!/bin/sh\nargs=\"\"\nskip=0\nfor a in \"$@\"; do\n"
                  "  if [ $skip = 1 ]; then skip=0; continue; fi\n"
                  "  case \"$a\" in vt*|-novtswitch) continue;; -seat) skip=1; continue;; esac\n"
                  "  args=\"$args $a\"\ndone\necho $$ > '" +
                      xPid().string() +
                      "'\n"
                      "exec " +
                      xvfb + " $args -screen 0 1024x768x24\n",
                  0755);
        writeFile(here() / "greeters/ferrovel-test-greeter.desktop",
                  std::string("[Desktop Entry]\nName=Test greeter\nExec=") + FERROVEL_TEST_GREETER +
                      "\nType=Application\n",
                  0644);
        // A display number no other test takes.
        displayNumber_ = 200 + static_cast<int>(::getpid() % 500);
        writeFile(here() / "lightdm.conf",
                  "[LightDM]\nrun-directory=" + (here() / "run").string() + "\nlog-directory=" +
                      (here() / "log").string() + "\ncache-directory=" + (here() / "cache").string() +
                      "\ngreeters-directory=" + (here() / "greeters").string() +
                      "\nsessions-directory=" + (here() / "sessions").string() +
                      "\nminimum-display-number=" + std::to_string(displayNumber_) +
                      "\n[Seat:*]\nxserver-command=" + (here() / "xserver").string() +
                      "\ngreeter-session=ferrovel-test-greeter\ngreeter-setup-script=" +
                      paths_.agentHookFile().string() + "\n",
                  0644);
        fs::create_directories(here() / "sessions");
        const std::vector<std::string> environment{"PATH=/usr/sbin:/usr/bin:/sbin:/bin",
                                                   "DBUS_SYSTEM_BUS_ADDRESS=" + bus_->address()};
        lightdm_ = testsupport::TestServerProcess::spawnChild(
            lightdm, {lightdm, "--test-mode", "-c", (here() / "lightdm.conf").string()}, &environment, {});
        if (lightdm_ <= 0)
            problem_ = std::string("cannot start ") + lightdm + ": " + std::strerror(errno);
    }

    testsupport::TemporaryFolder folder_;
    prelogintest::PreLoginRig rig_;
    std::shared_ptr<PreLoginModel> model_;
    std::optional<TLSFingerprint> announcedKey_;
    // The mDNS daemon's configuration and log, outside /run, which it sees as a fresh folder.
    testsupport::TemporaryFolder mdnsFolder_{"prelogin-greeter-mdns"};
    const fs::path root_;
    const PreLoginPaths paths_;
    std::optional<testsupport::PrivateBus> bus_;
    std::optional<testsupport::StandInLogind> logind_;
    std::optional<testsupport::PrivateMdnsDaemon> mdns_;
    std::optional<std::string> problem_;
    int displayNumber_ = 0;
    pid_t lightdm_ = 0;
    pid_t xserver_ = 0;
    pid_t agent_ = 0;
    pid_t daemon_ = 0;
    TLSFingerprint loginWindowFingerprint_;
    std::unique_ptr<GreeterDisplayClient> display_;
};

TEST(PreLoginGreeter, ARealGreeterStartsTheAgentOnItsDisplayAndALoginEndsIt) {
    if (const auto why = GreeterRun::unavailableBecause(false))
        GTEST_SKIP() << *why;
    GreeterRun run({{"mac-z", TLSFingerprint{Bytes(32, 0x5A)}, "Laptop"}}, false);
    ASSERT_FALSE(run.problem()) << *run.problem();
    std::string report;
    ASSERT_TRUE(run.waitForAgentAndGreeter(report)) << report;
    const std::string environ = readAll("/proc/" + std::to_string(run.agent()) + "/environ");
    EXPECT_NE(environ.find(std::string(1, '\0') + "DISPLAY=:" + std::to_string(run.displayNumber())),
              std::string::npos);

    // A user logs in: the agent hands off and ends, and is not started again.
    ASSERT_TRUE(run.logind().setActiveSession("1")) << run.logind().lastError();
    const pid_t agent = run.agent();
    EXPECT_TRUE(testsupport::waitFor(
        [&] { return !alive(agent) && agentProcess(run.paths().installedHelper()) == 0; }, 20s));
    run.cleanUp();
    EXPECT_TRUE(run.ended());
}

TEST(PreLoginGreeter, AnEnrolledMacTypesTheUserNameIntoTheGreeterAndALocalClickTakesControlBack) {
    if (const auto why = GreeterRun::unavailableBecause(true))
        GTEST_SKIP() << *why;
    platform::SystemClock clock;
    GreeterPeerMac laptop(GreeterRun::enrolledPeer, "Laptop", clock);
    GreeterRun run({{GreeterRun::enrolledPeer, laptop.fingerprint(), "Laptop"}}, true);
    ASSERT_FALSE(run.problem()) << *run.problem();
    std::string report;
    ASSERT_TRUE(run.waitForAgentAndGreeter(report)) << report;
    const std::string agent = GreeterRun::agentMachineID();
    const auto agentLog = [&] { return testing::PrintToString(ferrovel::preloginTest::agentLogLines(run.paths())); };

    // The Mac pins the agent's Mac and, beside it, the login-window key that Mac announced; it finds
    // the agent's advertisement through the mDNS daemon and links with the login-window identity.
    const GreeterPeerBusLink systemBus(run.busAddress());
    laptop.pin(agent, run.loginWindowFingerprint());
    laptop.start();
    std::optional<DiscoveredPeer> advertised;
    ASSERT_TRUE(testsupport::waitFor([&] { return (advertised = laptop.found(agent)).has_value(); }, 30s))
        << laptop.browsedNames() << "\n"
        << run.logs();
    laptop.manager().connect(agent, advertised->endpoint, advertised->directEndpoint);
    ASSERT_TRUE(testsupport::waitFor([&] { return laptop.status(agent) == PeerStatus::inputReady; }, 30s))
        << agentLog();
    EXPECT_TRUE(testsupport::waitFor([&] {
        return greeterLogHas(run.paths(), "net:status Laptop=inputReady");
    })) << agentLog();

    // It takes control and types the user name: the greeter's field holds it.
    ASSERT_TRUE(laptop.manager().claimControl(agent, Point{300, 300}, ControlFeedOrigin::ordinary()));
    ASSERT_TRUE(testsupport::waitFor([&] {
        return greeterLogHas(run.paths(), "control:controlled by mac-a");
    })) << agentLog();
    laptop.type(agent, {0, 37, 34, 8, 14, 51, 14});  // a l i c e, Backspace, e
    EXPECT_TRUE(testsupport::waitFor([&] { return run.userNameField() == "alice"; }))
        << "the field holds \"" << run.userNameField().value_or("(no field)") << "\"\n"
        << agentLog();

    // Only input crosses at the login window. A file dragged over, or copied, is refused before it
    // leaves the Mac; so is the Mac's clipboard, plain or rich. The greeter's display has a clipboard
    // of its own (a program there copied), which nothing may read or take from it.
    const testsupport::TemporaryFolder files("prelogin-greeter-files");
    writeFile(files.path() / "notes.txt", "not for the login window", 0644);
    for (const auto origin : {BulkOrigin::drag, BulkOrigin::clipboard})
        EXPECT_FALSE(laptop.manager().sendFiles({files.path() / "notes.txt"}, origin, agent))
            << static_cast<int>(origin);
    const std::string copied = "copied on the Mac";
    std::optional<x11test::XcbSelectionOwner> greeterClipboard;
    {
        testsupport::ScopedEnv cookie("XAUTHORITY", run.xAuthority());
        greeterClipboard.emplace(
            run.displayName(),
            x11test::XcbSelectionOwner::Targets{{"UTF8_STRING", "typed at the login window"}},
            x11test::XcbSelectionOwner::Options{"CLIPBOARD", 0, false});
    }
    ASSERT_TRUE(greeterClipboard->owning());
    laptop.manager().broadcastClipboard("public.utf8-plain-text", greeterBytes(copied), false,
                                        ClipboardDirection::twoWay);
    const ClipboardRepresentationBundle rich(
        {{ClipboardTextUTI::plainText, greeterBytes(copied)},
         {ClipboardTextUTI::html, greeterBytes("<b>" + copied + "</b>")}});
    laptop.manager().broadcastClipboardBundle(1, rich, {ClipboardBundleRoute::Kind::inlineMessage, rich},
                                              ClipboardDirection::twoWay, std::nullopt);
    for (const uint64_t flag :
         {CapabilityFlags::clipboard, CapabilityFlags::richClipboardText, CapabilityFlags::bulk})
        EXPECT_FALSE(laptop.manager().peerHasCapability(flag, agent)) << "capability " << flag;
    // A Mac that ignores what the agent advertises and sends its text anyway gets no further.
    const auto session = laptop.manager().session(agent);
    ASSERT_TRUE(session);
    EXPECT_TRUE(session->sendControl(
        ControlMessage(control::ClipboardUpdate{"public.utf8-plain-text", greeterBytes(copied), false})));

    // A click on the greeter's own display takes control back from the Mac.
    {
        testsupport::ScopedEnv cookie("XAUTHORITY", run.xAuthority());
        x11test::X11Hardware hardware(run.displayName());
        ASSERT_TRUE(hardware.ready());
        hardware.button(1, true);
        hardware.button(1, false);
        hardware.roundTrip();
    }
    EXPECT_TRUE(testsupport::waitFor([&] {
        return greeterLogHas(run.paths(), "control:reclaiming from mac-a for this Mac's own input");
    })) << agentLog();
    EXPECT_TRUE(testsupport::waitFor([&] { return laptop.status(agent) != PeerStatus::remote; }));

    // Claimed again at once, inside the agent's short debounce after the click, the claim is turned
    // away and the Mac stops driving, rather than drive a greeter that drops its input and take its
    // next claims for ones in force. Crossing over again until a claim takes, it types a new name.
    const auto controlled = [&] { return greeterLogCount(run.paths(), "control:controlled by mac-a"); };
    ASSERT_TRUE(testsupport::waitFor([&] {
        if (!laptop.manager().isDriving(agent))
            laptop.manager().claimControl(agent, Point{300, 300}, ControlFeedOrigin::ordinary());
        return controlled() == 2;
    })) << agentLog();
    laptop.type(agent, {51, 51, 51, 51, 51, 11, 31, 11});  // Backspace five times, b o b
    EXPECT_TRUE(testsupport::waitFor([&] { return run.userNameField() == "bob"; }))
        << "the field holds \"" << run.userNameField().value_or("(no field)") << "\"\n"
        << agentLog();

    // The claim went after the Mac's clipboard text on the one control stream, and the name after both:
    // nothing took or read the greeter's clipboard, and the Mac heard no clipboard from the agent.
    EXPECT_TRUE(greeterClipboard->ownsNow());
    EXPECT_EQ(greeterClipboard->heldCount(), 0u);
    EXPECT_EQ(laptop.clipboardHeard(), 0);
    greeterClipboard.reset();
    laptop.stop();
}

TEST(PreLoginGreeter, AMacThatIsNotEnrolledIsRefusedAtTheLoginWindow) {
    if (const auto why = GreeterRun::unavailableBecause(true))
        GTEST_SKIP() << *why;
    platform::SystemClock clock;
    GreeterPeerMac stranger("mac-b", "Stranger", clock);
    const std::string agent = GreeterRun::agentMachineID();
    GreeterRun run({{GreeterRun::enrolledPeer, TLSFingerprint{Bytes(32, 0x5A)}, "Laptop"}}, true);
    ASSERT_FALSE(run.problem()) << *run.problem();
    std::string report;
    ASSERT_TRUE(run.waitForAgentAndGreeter(report)) << report;

    // A Mac the agent's Mac never enrolled finds the agent and asks to pair: the agent refuses, and
    // says why in its log; the Mac never drives the greeter.
    const GreeterPeerBusLink systemBus(run.busAddress());
    stranger.start();
    std::optional<DiscoveredPeer> advertised;
    ASSERT_TRUE(testsupport::waitFor([&] { return (advertised = stranger.found(agent)).has_value(); }, 30s))
        << stranger.browsedNames() << "\n"
        << run.logs();
    stranger.manager().connect(agent, advertised->endpoint, advertised->directEndpoint);
    EXPECT_TRUE(testsupport::waitFor(
        [&] {
            return greeterLogHas(run.paths(),
                                 "net:refused pairing from Stranger: not allowed at the login window");
        },
        30s))
        << testing::PrintToString(ferrovel::preloginTest::agentLogLines(run.paths()));
    EXPECT_FALSE(stranger.pinned(agent));
    for (const auto status :
         {PeerStatus::paired, PeerStatus::connected, PeerStatus::inputReady, PeerStatus::remote})
        EXPECT_NE(stranger.status(agent), status);
    EXPECT_FALSE(greeterLogHas(run.paths(), "net:status Stranger="))
        << "the agent never took it for an enrolled Mac";
    stranger.stop();
}

}  // namespace
}  // namespace ferrovel
