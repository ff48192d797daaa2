#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-client/publish.h>
#include <avahi-common/error.h>
#include <avahi-common/alternative.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>
#include <avahi-common/timeval.h>
#include <net/if.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <pthread.h>

#include "platform/Dispatch/ThreadReaper.h"
#include "platform/Log/Logger.h"
#include "platform/Network/DnsSd.h"
#include "platform/Network/OwnerQueueState.h"

namespace ferrovel::platform {

namespace {

using detail::OwnerQueuePolicy;
using detail::OwnerQueueState;
using detail::ThreadReaper;

// The Avahi objects report from inside the poll's callbacks, with the poll's lock held: a report is
// posted with the handler set at that moment, and nothing is posted while there is none.
constexpr OwnerQueuePolicy avahiReports{.cancelledIsFinal = true,
                                        .startsAfterCancel = true,
                                        .handlerRead = OwnerQueuePolicy::HandlerRead::whenPosted};

const Logger& log() {
    static const Logger logger("app.ferrovel", "net");
    return logger;
}

// True while this thread runs one of our Avahi callbacks, which already hold the poll's lock.
thread_local bool insidePoll = false;

struct PollScope {
    PollScope() : previous(insidePoll) { insidePoll = true; }
    ~PollScope() { insidePoll = previous; }
    bool previous;
};

AvahiStringList* makeTxt(const TxtRecord& txt) {
    AvahiStringList* list = nullptr;
    for (const auto& [key, value] : txt)
        list = avahi_string_list_add_pair(list, key.c_str(), value.c_str());
    return list;
}

TxtRecord readTxt(AvahiStringList* list) {
    TxtRecord txt;
    for (AvahiStringList* entry = list; entry; entry = avahi_string_list_get_next(entry)) {
        char* key = nullptr;
        char* value = nullptr;
        if (avahi_string_list_get_pair(entry, &key, &value, nullptr) != 0)
            continue;
        if (key)
            txt[key] = value ? value : "";
        avahi_free(key);
        avahi_free(value);
    }
    return txt;
}

const char* domainArgument(const std::string& domain) {
    return (domain.empty() || domain == "local." || domain == "local") ? nullptr : domain.c_str();
}

std::string normalDomain(const std::string& domain) {
    if (domain.empty() || domain == "local")
        return "local.";
    return domain;
}

std::string interfaceName(AvahiIfIndex index) {
    char name[IF_NAMESIZE] = {};
    if (index >= 0 && if_indextoname(static_cast<unsigned>(index), name))
        return name;
    return std::to_string(index);
}

// How long to wait before making the client again when there is no system bus to wait on (with one,
// the client itself waits for the daemon to appear).
constexpr unsigned reconnectMs = 2000;

class ServiceUnavailableCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "dnssd"; }
    std::string message(int) const override { return "The mDNS service (avahi-daemon) is not running"; }
};

std::error_code avahiError(int code) {
    // Avahi's codes are its own; a daemon that is gone reads as "host unreachable" to our owners.
    (void)code;
    return std::make_error_code(std::errc::host_unreachable);
}

}  // namespace

std::error_code dnsSdServiceUnavailable() {
    static const ServiceUnavailableCategory category;
    return {1, category};
}

struct AvahiServiceDirectory::Core : std::enable_shared_from_this<AvahiServiceDirectory::Core> {
    struct Registration;
    struct Browser;

    AvahiThreadedPoll* poll = nullptr;
    AvahiClient* client = nullptr;
    bool running = false;
    // Armed while a client must be made again (none could be made, or the bus connection failed).
    AvahiTimeout* reconnect = nullptr;
    bool reportedUnreachable = false;
    // Owned here while live; the C callbacks get raw pointers to them.
    std::set<std::shared_ptr<Registration>> registrations;
    std::set<std::shared_ptr<Browser>> browsers;

    void lock() {
        if (!insidePoll && poll)
            avahi_threaded_poll_lock(poll);
    }
    void unlock() {
        if (!insidePoll && poll)
            avahi_threaded_poll_unlock(poll);
    }

    // Stops the poll, joining its thread, and frees everything made with it. Never on the poll's
    // own thread.
    void stop();

    static void clientCallback(AvahiClient* client, AvahiClientState state, void* userdata);
    void clientStateChanged(AvahiClient* client, AvahiClientState state);
    // With the poll locked: frees a failed client and makes a new one, which waits for the daemon;
    // when none can be made (no system bus), tries again later.
    void connect();
    void scheduleReconnect();
    static void reconnectCallback(AvahiTimeout*, void* userdata);
    // With the poll locked: the daemon is gone; every registration and started browser waits for it.
    void daemonLost();
};

// One advertised instance. Guarded by the poll's lock except the state box, which has its own.
struct AvahiServiceDirectory::Core::Registration : std::enable_shared_from_this<Registration> {
    // A name held by another registration on this host is tried again this many times, 250 ms
    // apart, before another is taken: a listener being replaced withdraws its own registration
    // just after the new one asks for the name.
    static constexpr int sameNameTries = 4;
    // Alternative names are tried at once this many times in a row; after that each try waits
    // twice as long as the one before, up to the cap, and trying never stops.
    static constexpr int quickRenames = 8;
    static constexpr unsigned renameBackoffCapMs = 30000;

    std::weak_ptr<Core> core;
    DnsSdService service;
    // The name it is published under: the service's own, or the alternative taken after a collision.
    std::string name;
    uint16_t port = 0;
    AvahiEntryGroup* group = nullptr;
    // The group's entries are published; a TXT update can be applied to them.
    bool established = false;
    // A TXT update came while the group was committed but not yet established.
    bool txtPending = false;
    int collisions = 0;
    int renames = 0;
    AvahiTimeout* retry = nullptr;
    bool cancelled = false;

    // The handler, the state and the queue the registration was made with.
    OwnerQueueState<NetworkState> box{avahiReports, NetworkState::setup()};

    void setState(NetworkState next) { box.setState(std::move(next), nullptr); }

    // With the poll locked and the client running.
    void publish(AvahiClient* client) {
        if (cancelled)
            return;
        if (!group)
            group = avahi_entry_group_new(client, &Registration::groupCallback, this);
        if (!group) {
            setState(NetworkState::failed(avahiError(avahi_client_errno(client))));
            return;
        }
        // Already published (a retry due when the client came back, say): nothing to add.
        if (!avahi_entry_group_is_empty(group))
            return;
        established = false;
        // What is added now carries the latest TXT record.
        txtPending = false;
        AvahiStringList* txt = makeTxt(service.txt);
        int error = avahi_entry_group_add_service_strlst(
            group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0), name.c_str(),
            service.type.c_str(), domainArgument(service.domain), nullptr, port, txt);
        avahi_string_list_free(txt);
        if (error == AVAHI_ERR_COLLISION) {
            nameTaken(/*onThisHost=*/true);
            return;
        }
        if (error == 0)
            error = avahi_entry_group_commit(group);
        if (error != 0) {
            log().error("DNS-SD: cannot advertise {}: {}", name, avahi_strerror(error));
            setState(NetworkState::failed(avahiError(error)));
        }
    }

    // With the poll locked: replaces the published TXT record with the service's.
    void applyTxt() {
        txtPending = false;
        AvahiStringList* list = makeTxt(service.txt);
        int error = avahi_entry_group_update_service_txt_strlst(group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                                                AvahiPublishFlags(0), name.c_str(),
                                                                service.type.c_str(),
                                                                domainArgument(service.domain), list);
        avahi_string_list_free(list);
        if (error != 0)
            log().error("DNS-SD: cannot update the TXT record of {}: {}", name, avahi_strerror(error));
    }

    // With the poll locked: the name is held by another registration, on this host (refused when
    // added) or on the network (a conflict found while probing). Another registration here may be
    // ours going away, so that name is tried again a few times first; otherwise, as mDNS responders
    // do, the next alternative name is taken ("name #2", "name #3", …) and published.
    void nameTaken(bool onThisHost) {
        if (group)
            avahi_entry_group_reset(group);
        established = false;
        unsigned delayMs = 250;
        if (!onThisHost || ++collisions > sameNameTries) {
            char* next = avahi_alternative_service_name(name.c_str());
            if (next) {
                log().notice("DNS-SD: the name {} is taken — advertising as {}", name, next);
                name = next;
                avahi_free(next);
            }
            collisions = 0;
            ++renames;
            delayMs = renames <= quickRenames
                          ? 0
                          : std::min(renameBackoffCapMs, 250u << std::min(renames - quickRenames, 7));
        }
        scheduleRetry(delayMs);
    }

    void scheduleRetry(unsigned delayMs) {
        auto core = this->core.lock();
        if (!core)
            return;
        const AvahiPoll* api = avahi_threaded_poll_get(core->poll);
        timeval when{};
        avahi_elapse_time(&when, delayMs, 0);
        if (retry)
            api->timeout_update(retry, &when);
        else
            retry = api->timeout_new(api, &when, &Registration::retryCallback, this);
    }

    static void retryCallback(AvahiTimeout*, void* userdata) {
        PollScope scope;
        auto* self = static_cast<Registration*>(userdata);
        auto core = self->core.lock();
        if (!core || !core->running || self->cancelled)
            return;
        self->publish(core->client);
    }

    static void groupCallback(AvahiEntryGroup* group, AvahiEntryGroupState state, void* userdata) {
        PollScope scope;
        auto* self = static_cast<Registration*>(userdata);
        if (self->group && group != self->group)
            return;
        switch (state) {
            case AVAHI_ENTRY_GROUP_ESTABLISHED:
                self->collisions = 0;
                self->renames = 0;
                self->established = true;
                if (self->txtPending)
                    self->applyTxt();
                self->setState(NetworkState::ready());
                break;
            case AVAHI_ENTRY_GROUP_COLLISION:
                self->nameTaken(/*onThisHost=*/false);
                break;
            case AVAHI_ENTRY_GROUP_FAILURE:
                self->established = false;
                self->setState(NetworkState::failed(
                    avahiError(avahi_client_errno(avahi_entry_group_get_client(group)))));
                break;
            default:
                break;
        }
    }

    // With the poll locked.
    void release(const AvahiPoll* api) {
        cancelled = true;
        if (retry && api)
            api->timeout_free(retry);
        retry = nullptr;
        if (group)
            avahi_entry_group_free(group);
        group = nullptr;
    }
};

// One browse of a service type and the resolvers of what it found. Guarded by the poll's lock.
struct AvahiServiceDirectory::Core::Browser : std::enable_shared_from_this<Browser> {
    struct Key {
        AvahiIfIndex interface;
        AvahiProtocol protocol;
        std::string name;
        auto operator<=>(const Key&) const = default;
    };
    struct Found {
        AvahiServiceResolver* resolver = nullptr;
        std::optional<TxtRecord> txt;
        uint64_t order = 0;
    };

    // Kept under the state box's lock: the results handler and the set last delivered.
    struct Delivery {
        DnsSdBrowser::ResultsHandler onResults;
        std::optional<std::vector<DnsSdBrowseResult>> delivered;
    };
    using Box = OwnerQueueState<NetworkState, Delivery>;

    std::weak_ptr<Core> core;
    std::string type;
    std::string domain;
    AvahiServiceBrowser* browser = nullptr;
    std::map<Key, Found> found;
    uint64_t nextOrder = 0;
    // When each listed name was first seen: the list keeps that order, so a Mac that appears later
    // joins the end instead of pushing the others down, and one that goes leaves the rest in place.
    std::map<std::string, uint64_t> firstSeen;
    uint64_t nextSeen = 0;
    bool cancelled = false;
    bool started = false;

    // The handlers and the queue given to start(). A browser keeps no state of its own: each report
    // is posted as it comes, repeated or not.
    Box box{avahiReports};

    void create(AvahiClient* client) {
        if (cancelled || browser)
            return;
        browser = avahi_service_browser_new(client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, type.c_str(),
                                            domainArgument(domain), AvahiLookupFlags(0),
                                            &Browser::browseCallback, this);
        if (!browser) {
            log().error("DNS-SD: cannot browse {}: {}", type, avahi_strerror(avahi_client_errno(client)));
            post(NetworkState::failed(avahiError(avahi_client_errno(client))));
            return;
        }
        post(NetworkState::ready());
    }

    void post(NetworkState state) { box.post(std::move(state), nullptr); }

    // Delivers the resolved instances, one per name, when they differ from the last delivery.
    void publishResults() {
        std::map<std::string, DnsSdBrowseResult> byName;
        std::map<std::string, uint64_t> newest;
        for (const auto& [key, entry] : found) {
            if (!entry.txt)
                continue;
            auto& result = byName[key.name];
            result.endpoint = NetworkEndpoint::service(key.name, type, normalDomain(domain));
            std::string ifname = interfaceName(key.interface);
            if (std::find(result.interfaces.begin(), result.interfaces.end(), ifname) ==
                result.interfaces.end())
                result.interfaces.push_back(ifname);
            if (!newest.count(key.name) || newest[key.name] <= entry.order) {
                newest[key.name] = entry.order;
                result.txt = entry.txt;
            }
        }
        std::vector<std::pair<uint64_t, DnsSdBrowseResult>> seen;
        for (auto& [name, result] : byName) {
            std::sort(result.interfaces.begin(), result.interfaces.end());
            const auto first = firstSeen.find(name);
            seen.emplace_back(first == firstSeen.end() ? 0 : first->second, std::move(result));
        }
        std::sort(seen.begin(), seen.end(), [](const auto& l, const auto& r) { return l.first < r.first; });
        std::vector<DnsSdBrowseResult> results;
        for (auto& [_, result] : seen)
            results.push_back(std::move(result));
        if (cancelled)
            return;
        bool changed = box.withLock([&](Box::Locked locked) {
            auto& delivered = locked.fields.delivered;
            if (locked.cancelRequested || (delivered ? *delivered == results : results.empty()))
                return false;
            delivered = results;
            return true;
        });
        if (!changed)
            return;
        // Read when the owner's queue runs it, so a browser cancelled by then says nothing more.
        box.deliver([self = shared_from_this(), results] {
            auto handler = self->box.withLock([](Box::Locked locked) {
                return locked.cancelRequested ? DnsSdBrowser::ResultsHandler{} : locked.fields.onResults;
            });
            if (handler)
                handler(results);
        });
    }

    static void browseCallback(AvahiServiceBrowser*, AvahiIfIndex interface, AvahiProtocol protocol,
                               AvahiBrowserEvent event, const char* name, const char* type,
                               const char* domain, AvahiLookupResultFlags, void* userdata) {
        PollScope scope;
        auto* self = static_cast<Browser*>(userdata);
        if (self->cancelled)
            return;
        auto core = self->core.lock();
        if (!core)
            return;
        switch (event) {
            case AVAHI_BROWSER_NEW: {
                Key key{interface, protocol, name ? name : ""};
                if (self->found.count(key))
                    break;
                self->firstSeen.try_emplace(key.name, ++self->nextSeen);
                Found entry;
                entry.resolver = avahi_service_resolver_new(core->client, interface, protocol, name, type,
                                                            domain, AVAHI_PROTO_UNSPEC, AvahiLookupFlags(0),
                                                            &Browser::resolveCallback, self);
                self->found.emplace(key, entry);
                break;
            }
            case AVAHI_BROWSER_REMOVE: {
                Key key{interface, protocol, name ? name : ""};
                auto it = self->found.find(key);
                if (it == self->found.end())
                    break;
                if (it->second.resolver)
                    avahi_service_resolver_free(it->second.resolver);
                self->found.erase(it);
                self->forgetIfGone(key.name);
                self->publishResults();
                break;
            }
            case AVAHI_BROWSER_FAILURE:
                self->post(NetworkState::failed(avahiError(avahi_client_errno(core->client))));
                break;
            default:
                break;
        }
    }

    static void resolveCallback(AvahiServiceResolver* resolver, AvahiIfIndex interface,
                                AvahiProtocol protocol, AvahiResolverEvent event, const char* name,
                                const char*, const char*, const char*, const AvahiAddress*, uint16_t,
                                AvahiStringList* txt, AvahiLookupResultFlags, void* userdata) {
        PollScope scope;
        auto* self = static_cast<Browser*>(userdata);
        if (self->cancelled)
            return;
        auto it = self->found.find(Key{interface, protocol, name ? name : ""});
        if (it == self->found.end() || it->second.resolver != resolver)
            return;
        if (event == AVAHI_RESOLVER_FOUND) {
            it->second.txt = readTxt(txt);
            it->second.order = ++self->nextOrder;
            self->publishResults();
        } else if (event == AVAHI_RESOLVER_FAILURE && it->second.txt) {
            // Its service record went (it expired, or was withdrawn while the name lingers in the
            // daemon's cache): nothing can be dialed there, so it leaves the list until it is
            // found again. The resolver goes on watching.
            it->second.txt.reset();
            self->publishResults();
        }
    }

    // Drops the name's place in the list once no interface or protocol holds it any more.
    void forgetIfGone(const std::string& name) {
        for (const auto& [key, _] : found)
            if (key.name == name)
                return;
        firstSeen.erase(name);
    }

    // With the poll locked.
    void release() {
        cancelled = true;
        for (auto& [_, entry] : found)
            if (entry.resolver)
                avahi_service_resolver_free(entry.resolver);
        found.clear();
        firstSeen.clear();
        if (browser)
            avahi_service_browser_free(browser);
        browser = nullptr;
    }
};

void AvahiServiceDirectory::Core::clientCallback(AvahiClient* client, AvahiClientState state,
                                                 void* userdata) {
    PollScope scope;
    static_cast<Core*>(userdata)->clientStateChanged(client, state);
}

void AvahiServiceDirectory::Core::clientStateChanged(AvahiClient* c, AvahiClientState state) {
    if (!client)
        client = c;  // the first call comes from inside avahi_client_new
    switch (state) {
        case AVAHI_CLIENT_S_RUNNING:
            running = true;
            for (const auto& registration : registrations)
                registration->publish(client);
            for (const auto& browser : browsers)
                if (browser->started)
                    browser->create(client);
            break;
        case AVAHI_CLIENT_S_COLLISION:
        case AVAHI_CLIENT_S_REGISTERING:
            // The host name changed: everything is published again once the client runs.
            for (const auto& registration : registrations) {
                if (registration->group)
                    avahi_entry_group_reset(registration->group);
                registration->established = false;
            }
            break;
        case AVAHI_CLIENT_CONNECTING:
            // The client waits on the bus for the daemon to appear.
            daemonLost();
            break;
        case AVAHI_CLIENT_FAILURE:
            // The bus connection itself is gone: this client is finished; a new one is made shortly.
            daemonLost();
            scheduleReconnect();
            break;
    }
}

void AvahiServiceDirectory::Core::daemonLost() {
    if (running)
        log().error("DNS-SD: lost the mDNS daemon — waiting for it to return");
    running = false;
    for (const auto& registration : registrations) {
        registration->group = nullptr;  // died with the connection
        registration->established = false;
        registration->setState(NetworkState::waiting(dnsSdServiceUnavailable()));
    }
    for (const auto& browser : browsers) {
        browser->browser = nullptr;
        for (auto& [_, entry] : browser->found)
            entry.resolver = nullptr;
        browser->found.clear();
        browser->firstSeen.clear();
        browser->publishResults();
        if (browser->started && !browser->cancelled)
            browser->post(NetworkState::waiting(dnsSdServiceUnavailable()));
    }
}

void AvahiServiceDirectory::Core::connect() {
    PollScope scope;
    if (client) {
        // What it made (groups, browsers, resolvers) goes with it; ours no longer point there.
        avahi_client_free(client);
        client = nullptr;
    }
    int error = 0;
    AvahiClient* made = avahi_client_new(avahi_threaded_poll_get(poll), AVAHI_CLIENT_NO_FAIL,
                                         &Core::clientCallback, this, &error);
    // The callbacks from inside avahi_client_new already used it; a client that failed there is gone.
    client = made;
    if (client) {
        reportedUnreachable = false;
        return;
    }
    if (!reportedUnreachable)
        log().error("DNS-SD: no Avahi client: {} — trying again every {} s", avahi_strerror(error),
                    reconnectMs / 1000);
    reportedUnreachable = true;
    scheduleReconnect();
}

void AvahiServiceDirectory::Core::scheduleReconnect() {
    const AvahiPoll* api = avahi_threaded_poll_get(poll);
    timeval when{};
    avahi_elapse_time(&when, reconnectMs, 0);
    if (reconnect)
        api->timeout_update(reconnect, &when);
    else
        reconnect = api->timeout_new(api, &when, &Core::reconnectCallback, this);
}

void AvahiServiceDirectory::Core::reconnectCallback(AvahiTimeout*, void* userdata) {
    PollScope scope;
    auto* self = static_cast<Core*>(userdata);
    // A one-shot: disarmed until the next failure arms it again.
    avahi_threaded_poll_get(self->poll)->timeout_update(self->reconnect, nullptr);
    self->connect();
}

namespace {

class AvahiRegistrationHandle final : public DnsSdRegistration {
public:
    AvahiRegistrationHandle(std::shared_ptr<AvahiServiceDirectory::Core> core,
                            std::shared_ptr<AvahiServiceDirectory::Core::Registration> registration)
        : core_(std::move(core)), registration_(std::move(registration)) {}
    ~AvahiRegistrationHandle() override { cancel(); }

    void updateTxt(const TxtRecord& txt) override {
        core_->lock();
        auto& r = *registration_;
        if (!r.cancelled) {
            r.service.txt = txt;
            // Entries still being published (or withdrawn for a retry) take it once they are: the
            // next publish adds it, an established group has it applied.
            if (r.group && core_->running) {
                if (r.established)
                    r.applyTxt();
                else
                    r.txtPending = true;
            }
        }
        core_->unlock();
    }
    void setStateUpdateHandler(StateHandler handler) override {
        registration_->box.setHandler(std::move(handler));
    }
    NetworkState state() const override { return registration_->box.state(); }
    void cancel() override {
        core_->lock();
        if (!registration_->cancelled) {
            registration_->release(core_->poll ? avahi_threaded_poll_get(core_->poll) : nullptr);
            core_->registrations.erase(registration_);
        }
        core_->unlock();
        // Withdrawn on the owner's word: nobody is told.
        registration_->box.settle(NetworkState::cancelled());
    }

private:
    std::shared_ptr<AvahiServiceDirectory::Core> core_;
    std::shared_ptr<AvahiServiceDirectory::Core::Registration> registration_;
};

class AvahiBrowserHandle final : public DnsSdBrowser {
public:
    AvahiBrowserHandle(std::shared_ptr<AvahiServiceDirectory::Core> core,
                       std::shared_ptr<AvahiServiceDirectory::Core::Browser> browser)
        : core_(std::move(core)), browser_(std::move(browser)) {}
    ~AvahiBrowserHandle() override { cancel(); }

    void setResultsHandler(ResultsHandler handler) override {
        ResultsHandler previous;  // let go of after the lock
        browser_->box.withLock([&](AvahiServiceDirectory::Core::Browser::Box::Locked locked) {
            previous = std::exchange(locked.fields.onResults, std::move(handler));
        });
    }
    void setStateUpdateHandler(StateHandler handler) override {
        browser_->box.setHandler(std::move(handler));
    }
    void start(std::shared_ptr<DispatchQueue> queue) override {
        // A cancelled browser may still claim its queue; the poll's own flag keeps it from browsing.
        if (!browser_->box.claimStart(std::move(queue)))
            return;
        core_->lock();
        if (!browser_->cancelled) {
            browser_->started = true;
            core_->browsers.insert(browser_);
            if (core_->running)
                browser_->create(core_->client);
            else
                browser_->post(NetworkState::waiting(dnsSdServiceUnavailable()));
        }
        core_->unlock();
    }
    void cancel() override {
        core_->lock();
        if (!browser_->cancelled) {
            browser_->release();
            core_->browsers.erase(browser_);
        }
        core_->unlock();
        browser_->box.claimCancel();
    }

private:
    std::shared_ptr<AvahiServiceDirectory::Core> core_;
    std::shared_ptr<AvahiServiceDirectory::Core::Browser> browser_;
};

// One resolution; frees itself after its answer.
struct PendingResolve {
    std::shared_ptr<DispatchQueue> queue;
    std::function<void(std::vector<NetworkEndpoint>)> done;
    AvahiServiceResolver* resolver = nullptr;

    static void callback(AvahiServiceResolver* resolver, AvahiIfIndex interface, AvahiProtocol,
                         AvahiResolverEvent event, const char*, const char*, const char*, const char*,
                         const AvahiAddress* address, uint16_t port, AvahiStringList*, AvahiLookupResultFlags,
                         void* userdata) {
        PollScope scope;
        auto* self = static_cast<PendingResolve*>(userdata);
        std::vector<NetworkEndpoint> endpoints;
        if (event == AVAHI_RESOLVER_FOUND && address) {
            char text[AVAHI_ADDRESS_STR_MAX] = {};
            avahi_address_snprint(text, sizeof text, address);
            std::string host = text;
            bool linkLocal = address->proto == AVAHI_PROTO_INET6 && address->data.ipv6.address[0] == 0xfe &&
                             (address->data.ipv6.address[1] & 0xc0) == 0x80;
            if (linkLocal)
                host += "%" + interfaceName(interface);
            endpoints.push_back(NetworkEndpoint::hostPort(host, port));
        }
        avahi_service_resolver_free(resolver);
        if (self->queue && self->done)
            self->queue->async([done = std::move(self->done), endpoints = std::move(endpoints)]() mutable {
                done(std::move(endpoints));
            });
        delete self;
    }
};

}  // namespace

std::shared_ptr<AvahiServiceDirectory> AvahiServiceDirectory::make() {
    std::shared_ptr<AvahiServiceDirectory> directory(new AvahiServiceDirectory());
    auto core = std::make_shared<Core>();
    core->poll = avahi_threaded_poll_new();
    if (core->poll) {
        avahi_threaded_poll_lock(core->poll);
        core->connect();
        avahi_threaded_poll_unlock(core->poll);
        avahi_threaded_poll_start(core->poll);
    }
    directory->core_ = core;
    return directory;
}

void AvahiServiceDirectory::Core::stop() {
    if (!poll)
        return;
    avahi_threaded_poll_stop(poll);
    for (const auto& registration : registrations)
        registration->release(nullptr);
    for (const auto& browser : browsers)
        browser->release();
    registrations.clear();
    browsers.clear();
    if (client)
        avahi_client_free(client);
    client = nullptr;
    // Freed with the poll.
    reconnect = nullptr;
    avahi_threaded_poll_free(poll);
    poll = nullptr;
}

AvahiServiceDirectory::~AvahiServiceDirectory() {
    if (!core_ || !core_->poll)
        return;
    if (!insidePoll) {
        core_->stop();
        return;
    }
    // The last owner let go inside one of our callbacks: a report its queue dropped (a queue whose
    // pool has shut down drops what it is given, on the poster's thread) held it. The poll cannot be
    // stopped from its own thread, so a thread of its own stops it once this callback has returned,
    // and the process's reaper joins that thread.
    ThreadReaper::process().adopt(std::thread([core = core_] {
        pthread_setname_np(pthread_self(), "ferrovel.mdns");
        core->stop();
    }));
}

bool AvahiServiceDirectory::isDaemonReachable() const {
    if (!core_->poll)
        return false;
    core_->lock();
    bool running = core_->running;
    core_->unlock();
    return running;
}

std::shared_ptr<DnsSdRegistration> AvahiServiceDirectory::advertise(const DnsSdService& service,
                                                                    uint16_t port,
                                                                    std::shared_ptr<DispatchQueue> queue) {
    auto registration = std::make_shared<Core::Registration>();
    registration->core = core_;
    registration->service = service;
    registration->name = service.name;
    registration->port = port;
    // Made with its queue: it reports there from the start.
    registration->box.claimStart(std::move(queue));
    core_->lock();
    core_->registrations.insert(registration);
    if (core_->running)
        registration->publish(core_->client);
    else
        registration->setState(NetworkState::waiting(dnsSdServiceUnavailable()));
    core_->unlock();
    return std::make_shared<AvahiRegistrationHandle>(core_, registration);
}

std::shared_ptr<DnsSdBrowser> AvahiServiceDirectory::makeBrowser(const std::string& type,
                                                                 const std::string& domain) {
    auto browser = std::make_shared<Core::Browser>();
    browser->core = core_;
    browser->type = type;
    browser->domain = domain;
    return std::make_shared<AvahiBrowserHandle>(core_, browser);
}

void AvahiServiceDirectory::resolve(const NetworkEndpoint& service, std::shared_ptr<DispatchQueue> queue,
                                    std::function<void(std::vector<NetworkEndpoint>)> done) {
    auto* pending = new PendingResolve{queue, std::move(done), nullptr};
    bool created = false;
    core_->lock();
    if (core_->running) {
        pending->resolver = avahi_service_resolver_new(
            core_->client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, service.serviceName.c_str(),
            service.serviceType.c_str(), domainArgument(service.serviceDomain), AVAHI_PROTO_UNSPEC,
            AvahiLookupFlags(0), &PendingResolve::callback, pending);
        created = pending->resolver != nullptr;
    }
    core_->unlock();
    // Once the lock is released the callback may already have answered and freed `pending`.
    if (!created) {
        if (queue && pending->done)
            queue->async([done = std::move(pending->done)] { done({}); });
        delete pending;
    }
}

}  // namespace ferrovel::platform
