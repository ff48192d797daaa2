/*
 * Keeps advertised services in an in-memory table and answers DNS-SD style browsing and resolving
 * from it. advertise() adds an entry under State::mutex and hands back a registration that can
 * withdraw it; each change to the entries is followed by notifyBrowsers(), which has the live
 * browsers recompute their result set and post it on their own queue if it differs. Registrations
 * and browsers share the State by shared_ptr, so they keep working after the directory object is
 * gone, while State holds browsers weakly. State::mutex is released before a browser's own mutex
 * is taken, and handlers run as queue tasks with neither held.
 */
#include <algorithm>
#include <list>
#include <mutex>

#include "platform/Network/DnsSd.h"

namespace ferrovel::platform {

namespace {

// An empty domain and "local." have to compare equal, so stored entries, browsers and lookups pass
// through here before domains are matched.
std::string normalDomain(const std::string& domain) {
    return domain.empty() ? std::string("local.") : domain;
}

class InProcessRegistration;
class InProcessBrowser;

}  // namespace

struct InProcessServiceDirectory::State : std::enable_shared_from_this<InProcessServiceDirectory::State> {
    struct Entry {
        uint64_t id;
        DnsSdService service;
        uint16_t port;
    };
    std::mutex mutex;
    std::string host;
    bool daemonRunning = true;
    // Ids are handed out once and not reused, so a registration finds exactly its own entry even
    // when several share a name.
    uint64_t nextID = 1;
    // In registration order; a later registration of the same name hides an earlier one.
    std::list<Entry> entries;
    std::vector<std::weak_ptr<InProcessBrowser>> browsers;

    // The visible instances of a type, one per name, sorted by name. Called with the lock held.
    std::vector<DnsSdBrowseResult> resultsLocked(const std::string& type, const std::string& domain) const {
        std::map<std::string, DnsSdBrowseResult> byName;
        for (const auto& entry : entries) {
            if (entry.service.type != type || normalDomain(entry.service.domain) != domain)
                continue;
            DnsSdBrowseResult result;
            result.endpoint = NetworkEndpoint::service(entry.service.name, type, domain);
            result.txt = entry.service.txt;
            result.interfaces = {"lo"};
            // Assigning lets the later entry win: with "A" registered first with one TXT record
            // and again with another, the single result for "A" carries the second.
            byName[entry.service.name] = std::move(result);
        }
        std::vector<DnsSdBrowseResult> out;
        for (auto& [_, result] : byName)
            out.push_back(std::move(result));
        return out;
    }

    void notifyBrowsers();
};

namespace {

class InProcessRegistration final : public DnsSdRegistration {
public:
    InProcessRegistration(std::shared_ptr<InProcessServiceDirectory::State> state, uint64_t id,
                          std::shared_ptr<DispatchQueue> queue)
        : state_(std::move(state)), id_(id), queue_(std::move(queue)) {}
    ~InProcessRegistration() override { cancel(); }

    void updateTxt(const TxtRecord& txt) override {
        {
            // After cancel() the entry is gone, so the loop matches nothing and the browsers,
            // finding the same set, post nothing.
            std::lock_guard lock(state_->mutex);
            for (auto& entry : state_->entries)
                if (entry.id == id_)
                    entry.service.txt = txt;
        }
        state_->notifyBrowsers();
    }
    void setStateUpdateHandler(StateHandler handler) override {
        NetworkState current;
        {
            std::lock_guard lock(mutex_);
            handler_ = handler;
            current = stateValue_;
        }
        // The registration is published the moment it is made; a handler set afterwards still hears it.
        if (handler && queue_ && current.kind == NetworkState::Kind::ready)
            queue_->async([handler, current] { handler(current); });
    }
    NetworkState state() const override {
        std::lock_guard lock(mutex_);
        return stateValue_;
    }
    void cancel() override {
        {
            std::lock_guard lock(mutex_);
            if (stateValue_.kind == NetworkState::Kind::cancelled)
                return;
            // Marked first, so a second cancel(), such as the one from the destructor, returns
            // above without notifying the browsers again.
            stateValue_ = NetworkState::cancelled();
        }
        {
            std::lock_guard lock(state_->mutex);
            // Removing by id can bring back an older entry of the same name: with ids 1 and 2 both
            // named "A", cancelling 2 makes browsers and resolve() see 1 again.
            state_->entries.remove_if([this](const auto& entry) { return entry.id == id_; });
        }
        state_->notifyBrowsers();
    }

private:
    std::shared_ptr<InProcessServiceDirectory::State> state_;
    uint64_t id_;
    std::shared_ptr<DispatchQueue> queue_;
    mutable std::mutex mutex_;
    StateHandler handler_;
    NetworkState stateValue_ = NetworkState::ready();
};

class InProcessBrowser final : public DnsSdBrowser, public std::enable_shared_from_this<InProcessBrowser> {
public:
    InProcessBrowser(std::shared_ptr<InProcessServiceDirectory::State> state, std::string type,
                     std::string domain)
        : state_(std::move(state)), type_(std::move(type)), domain_(normalDomain(domain)) {}

    void setResultsHandler(ResultsHandler handler) override {
        std::lock_guard lock(mutex_);
        results_ = std::move(handler);
    }
    void setStateUpdateHandler(StateHandler handler) override {
        std::lock_guard lock(mutex_);
        stateHandler_ = std::move(handler);
    }
    void start(std::shared_ptr<DispatchQueue> queue) override {
        {
            std::lock_guard lock(mutex_);
            // A browser starts once. A null queue leaves queue_ unset, so a later start with a
            // real queue still works; after cancel() none does.
            if (queue_ || !queue || cancelled_)
                return;
            queue_ = std::move(queue);
        }
        {
            std::lock_guard lock(state_->mutex);
            // Listed before the first refresh() below, so a service advertised between the two
            // steps is not missed.
            state_->browsers.push_back(weak_from_this());
        }
        // Posted ahead of refresh(), so ready enters the queue before the first results. The
        // handler is looked up when the task runs, so one set shortly after start() can still be
        // used.
        queue_->async([self = shared_from_this()] {
            StateHandler handler;
            {
                std::lock_guard lock(self->mutex_);
                if (self->cancelled_)
                    return;
                handler = self->stateHandler_;
            }
            if (handler)
                handler(NetworkState::ready());
        });
        // Like a real browser it speaks only once something is found.
        refresh();
    }
    void cancel() override {
        std::lock_guard lock(mutex_);
        // The flag stops new posts and silences tasks already queued; the weak entry in
        // State::browsers stays until the object is gone.
        cancelled_ = true;
    }

    // Posts the current set when it differs from the last one posted.
    void refresh() {
        std::vector<DnsSdBrowseResult> results;
        {
            std::lock_guard lock(state_->mutex);
            results = state_->resultsLocked(type_, domain_);
        }
        std::shared_ptr<DispatchQueue> queue;
        {
            std::lock_guard lock(mutex_);
            if (cancelled_ || !queue_)
                return;
            // Before the first post delivered_ is unset and an empty set is held back. Afterwards
            // any difference counts: going from {A} to nothing posts an empty set, which tells the
            // owner that A is gone.
            if (delivered_ ? *delivered_ == results : results.empty())
                return;
            delivered_ = results;
            queue = queue_;
        }
        queue->async([self = shared_from_this(), results] {
            ResultsHandler handler;
            {
                std::lock_guard lock(self->mutex_);
                if (self->cancelled_)
                    return;
                handler = self->results_;
            }
            if (handler)
                handler(results);
        });
    }

private:
    std::shared_ptr<InProcessServiceDirectory::State> state_;
    std::string type_;
    std::string domain_;
    std::mutex mutex_;
    ResultsHandler results_;
    StateHandler stateHandler_;
    std::shared_ptr<DispatchQueue> queue_;
    std::optional<std::vector<DnsSdBrowseResult>> delivered_;
    bool cancelled_ = false;
};

}  // namespace

void InProcessServiceDirectory::State::notifyBrowsers() {
    // Strong references keep the browsers alive through the last loop, which runs unlocked because
    // refresh() takes State::mutex itself and would deadlock otherwise.
    std::vector<std::shared_ptr<InProcessBrowser>> live;
    {
        std::lock_guard lock(mutex);
        std::erase_if(browsers, [](const auto& weak) { return weak.expired(); });
        for (const auto& weak : browsers)
            if (auto browser = weak.lock())
                live.push_back(browser);
    }
    for (const auto& browser : live)
        browser->refresh();
}

InProcessServiceDirectory::InProcessServiceDirectory(std::string host) : state_(std::make_shared<State>()) {
    state_->host = std::move(host);
}

InProcessServiceDirectory::~InProcessServiceDirectory() = default;

bool InProcessServiceDirectory::daemonRunning() const {
    std::lock_guard lock(state_->mutex);
    return state_->daemonRunning;
}

void InProcessServiceDirectory::setDaemonRunning(bool running) {
    std::lock_guard lock(state_->mutex);
    state_->daemonRunning = running;
}

std::shared_ptr<DnsSdRegistration> InProcessServiceDirectory::advertise(
    const DnsSdService& service, uint16_t port, std::shared_ptr<DispatchQueue> queue) {
    uint64_t id;
    {
        std::lock_guard lock(state_->mutex);
        id = state_->nextID++;
        DnsSdService stored = service;
        stored.domain = normalDomain(service.domain);
        state_->entries.push_back({id, std::move(stored), port});
    }
    state_->notifyBrowsers();
    return std::make_shared<InProcessRegistration>(state_, id, std::move(queue));
}

std::shared_ptr<DnsSdBrowser> InProcessServiceDirectory::makeBrowser(const std::string& type,
                                                                     const std::string& domain) {
    return std::make_shared<InProcessBrowser>(state_, type, domain);
}

void InProcessServiceDirectory::resolve(const NetworkEndpoint& service, std::shared_ptr<DispatchQueue> queue,
                                        std::function<void(std::vector<NetworkEndpoint>)> done) {
    std::vector<NetworkEndpoint> found;
    {
        std::lock_guard lock(state_->mutex);
        // The search does not stop at a match: entries are in registration order, so the last
        // match is the newest. With "A" on port 5000 and then on 5001, the answer is 5001.
        const State::Entry* latest = nullptr;
        for (const auto& entry : state_->entries) {
            if (entry.service.name == service.serviceName && entry.service.type == service.serviceType &&
                entry.service.domain == normalDomain(service.serviceDomain))
                latest = &entry;
        }
        // The entry pointer is good only under the lock. An unknown name leaves the list empty,
        // and the callback still hears that empty list.
        if (latest)
            found.push_back(NetworkEndpoint::hostPort(state_->host, latest->port));
    }
    if (!queue || !done)
        return;
    queue->async([done = std::move(done), found = std::move(found)]() mutable { done(std::move(found)); });
}

}  // namespace ferrovel::platform
