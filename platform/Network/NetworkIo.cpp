/*
 * Keeps the I/O threads of a live network running, rations how much its connections read ahead,
 * and prepares sockets with options, markings and interface checks. A runtime starts its threads
 * on a shared context, and they serve handlers until the runtime's destructor lets the work run
 * out or stops it. The threads share the context and a running count with the runtime, not the
 * runtime itself, so either side may finish first. The read-ahead room has its own mutex and never
 * runs a waiter's callback while holding it.
 */
#include "platform/Network/NetworkIo.h"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/Dispatch/SchedulerSlice.h"
#include "platform/Dispatch/ThreadReaper.h"
#include "platform/Log/Logger.h"
#include "platform/Network/Interfaces.h"

namespace ferrovel::platform::detail {

// A partial grant counts as success: with capacity 100, 70 taken and 50 wanted, the caller gets 30
// and no ticket. Only a full room queues `resume`, and asking for zero bytes never waits. The
// caller must later give back the granted amount, not the wanted one.
ReadAheadRoom::Take ReadAheadRoom::take(size_t wanted, std::function<void()> resume) {
    std::lock_guard lock(mutex_);
    const size_t free = capacity_ - std::min(taken_, capacity_);
    if (free > 0 || wanted == 0) {
        const size_t granted = std::min(wanted, free);
        taken_ += granted;
        return {granted, 0};
    }
    // Counting starts at 1, so ticket 0 can mean that nothing is waiting.
    const uint64_t ticket = ++lastTicket_;
    waiting_.emplace(ticket, std::move(resume));
    return {0, ticket};
}

void ReadAheadRoom::give(size_t bytes) {
    if (bytes == 0)
        return;
    std::map<uint64_t, std::function<void()>> woken;
    {
        std::lock_guard lock(mutex_);
        // Clamped so that giving back more than is taken stops at zero; the unsigned count would
        // otherwise wrap and leave the room looking full.
        taken_ -= std::min(bytes, taken_);
        // Taking the whole map empties the wait list before any callback runs. A resume can then
        // call take() again without deadlock, and if it finds no room it is queued for the next
        // give() instead of being run again in this loop.
        woken.swap(waiting_);
    }
    for (auto& [ticket, resume] : woken)
        if (resume)
            resume();
}

// This cannot stop a resume that give() has already moved out of the map, so a callback may still
// run shortly after its ticket is withdrawn.
void ReadAheadRoom::withdraw(uint64_t ticket) {
    std::function<void()> dropped;  // let go of after the lock
    std::lock_guard lock(mutex_);
    if (auto found = waiting_.find(ticket); found != waiting_.end()) {
        dropped = std::move(found->second);
        waiting_.erase(found);
    }
}

size_t ReadAheadRoom::taken() const {
    std::lock_guard lock(mutex_);
    return taken_;
}

std::shared_ptr<NetworkRuntime> NetworkRuntime::make(size_t threads, size_t readAheadBytes,
                                                     uint64_t sliceNanos) {
    std::shared_ptr<NetworkRuntime> runtime(new NetworkRuntime(readAheadBytes));
    // The work guard must exist before the threads start, or io.run() would return at once for
    // lack of work.
    runtime->work_.emplace(runtime->context_->io.get_executor());
    size_t count = std::max<size_t>(1, threads);
    // Set before the first thread starts, because each thread decrements it on leaving.
    runtime->progress_->running = count;
    runtime->threads_.reserve(count);
    for (size_t i = 0; i < count; ++i)
        runtime->threads_.emplace_back([context = runtime->context_, progress = runtime->progress_,
                                        sliceNanos] { run(*context, *progress, sliceNanos); });
    return runtime;
}

void NetworkRuntime::run(NetworkContext& context, Progress& progress, uint64_t sliceNanos) {
    // Named apart from the dispatch pool's threads, so a profile tells the two apart.
    pthread_setname_np(pthread_self(), "ferrovel.net");
    // A kernel without the setting keeps its own turns: the thread only wakes later under load.
    if (sliceNanos != 0)
        (void)requestSchedulerSlice(sliceNanos);
    for (;;) {
        try {
            // run() returns normally only when the context is stopped or out of work. After a
            // handler throws, it may be called again without a restart.
            context.io.run();
            break;
        } catch (...) {
            // A handler threw; the context keeps serving the others.
        }
    }
    {
        std::lock_guard lock(progress.mutex);
        --progress.running;
    }
    progress.finished.notify_all();
}

namespace {
std::atomic<size_t>& stoppedUnfinished() {
    static std::atomic<size_t> count{0};
    return count;
}
}  // namespace

size_t NetworkRuntime::stoppedUnfinishedCount() {
    return stoppedUnfinished().load();
}

// Reads the thread list without a lock, which relies on the list staying unchanged from the end of
// make() until the destructor joins.
bool NetworkRuntime::isRuntimeThread() const {
    auto self = std::this_thread::get_id();
    return std::any_of(threads_.begin(), threads_.end(), [self](const std::thread& t) { return t.get_id() == self; });
}

NetworkRuntime::~NetworkRuntime() {
    // Every object handed out has been let go of, and letting go cancelled it: what is left is the
    // cancellation finishing (sockets closing, handlers hearing operation_aborted). Give it a moment,
    // then stop whatever still runs.
    work_.reset();
    bool onOwnThread = isRuntimeThread();
    // On one of our own threads the count cannot reach zero, since this very handler is still on
    // the stack; waiting would only spend the full two seconds.
    if (!onOwnThread) {
        std::unique_lock lock(progress_->mutex);
        if (!progress_->finished.wait_for(lock, std::chrono::seconds(2),
                                          [this] { return progress_->running == 0; }))
            ++stoppedUnfinished();
    }
    context_->io.stop();
    for (auto& thread : threads_) {
        if (thread.get_id() == std::this_thread::get_id()) {
            // The last owner went away inside one of our own handlers: this thread cannot join itself.
            // It leaves its loop as soon as the handler returns (the context is stopped; the thread
            // holds the context and its progress), and the reaper joins it then.
            ThreadReaper::process().adopt(std::move(thread));
            continue;
        }
        thread.join();
    }
}

std::error_code normalizeError(const std::error_code& error) {
    if (!error)
        return error;
    // Both categories carry plain errno values here, so the number is kept and only the category
    // changes.
    if (error.category() == asio::system_category() || error.category() == std::generic_category())
        return std::error_code(error.value(), std::system_category());
    // End of stream has no errno value of its own, so owners see it as a connection reset.
    if (error == asio::error::eof)
        return std::error_code(ECONNRESET, std::system_category());
    return error;
}

std::optional<ServiceClassMarking> markingFor(ServiceClass serviceClass) {
    switch (serviceClass) {
        case ServiceClass::bestEffort:
            return std::nullopt;
        case ServiceClass::interactiveVoice:
            return ServiceClassMarking{46, 6};
        case ServiceClass::responsiveData:
            return ServiceClassMarking{18, 4};
        case ServiceClass::background:
            return ServiceClassMarking{8, 1};
    }
    return std::nullopt;
}

namespace {
std::error_code setInt(int fd, int level, int name, int value) {
    if (::setsockopt(fd, level, name, &value, sizeof value) != 0)
        return {errno, std::system_category()};
    return {};
}
}  // namespace

// A failing option does not stop the later ones: each is still tried, and the first error is what
// the caller hears.
std::error_code applySocketOptions(int fd, int family, const NetworkParameters& parameters, bool tcp) {
    std::error_code first;
    auto keep = [&first](std::error_code ec) {
        if (ec && !first)
            first = ec;
    };
    if (tcp) {
        if (parameters.noDelay)
            keep(setInt(fd, IPPROTO_TCP, TCP_NODELAY, 1));
        if (parameters.keepAlive.enabled) {
            keep(setInt(fd, SOL_SOCKET, SO_KEEPALIVE, 1));
            keep(setInt(fd, IPPROTO_TCP, TCP_KEEPIDLE, static_cast<int>(parameters.keepAlive.idleSeconds)));
            keep(setInt(fd, IPPROTO_TCP, TCP_KEEPINTVL,
                        static_cast<int>(parameters.keepAlive.intervalSeconds)));
            keep(setInt(fd, IPPROTO_TCP, TCP_KEEPCNT, static_cast<int>(parameters.keepAlive.probeCount)));
        }
        if (parameters.userTimeoutMs != 0)
            keep(setInt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, static_cast<int>(parameters.userTimeoutMs)));
    }
    if (auto marking = markingFor(parameters.serviceClass)) {
        // The code point fills the upper six bits of the byte and the lower two belong to ECN, so
        // 46 becomes 184.
        int tos = marking->dscp << 2;
        if (family == AF_INET6) {
            keep(setInt(fd, IPPROTO_IPV6, IPV6_TCLASS, tos));
            // A dual-stack socket may carry IPv4 too; the IPv4 mark is best effort there.
            (void)setInt(fd, IPPROTO_IP, IP_TOS, tos);
        } else {
            keep(setInt(fd, IPPROTO_IP, IP_TOS, tos));
        }
        // Comes after IP_TOS because Linux derives a new socket priority from that option and
        // would overwrite this one.
        keep(setInt(fd, SOL_SOCKET, SO_PRIORITY, marking->priority));
    }
    return first;
}

std::error_code checkInterfacePolicy(const asio::ip::address& local, const NetworkParameters& parameters) {
    if (parameters.prohibitedInterfaceTypes.empty())
        return {};
    // Loopback addresses pass even when the loopback type is on the prohibited list.
    if (local.is_loopback())
        return {};
    auto snapshot = readInterfaceSnapshot();
    for (const auto& entry : snapshot.addresses) {
        bool same = false;
        if (entry.family == AF_INET && local.is_v4()) {
            auto bytes = local.to_v4().to_bytes();
            same = std::equal(bytes.begin(), bytes.end(), entry.bytes.begin());
        } else if (entry.family == AF_INET6 && local.is_v6()) {
            auto bytes = local.to_v6().to_bytes();
            same = std::equal(bytes.begin(), bytes.end(), entry.bytes.begin());
        }
        if (!same)
            continue;
        const NetworkInterface* interface = snapshot.interfaceNamed(entry.interfaceName);
        // An address whose interface is not in the snapshot is judged as type `other`.
        InterfaceType type = interface ? interface->type : InterfaceType::other;
        const auto& prohibited = parameters.prohibitedInterfaceTypes;
        if (std::find(prohibited.begin(), prohibited.end(), type) != prohibited.end())
            return std::make_error_code(std::errc::network_unreachable);
        // The first entry with the same address settles the answer; later ones are not looked at.
        return {};
    }
    return {};
}

std::string sourceAddressGroup(const asio::ip::address& address) {
    // Without this step every IPv4-mapped address would fall into one group, as their first eight
    // bytes are all zero. The recursion goes one level deep, since the converted address is IPv4.
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        return sourceAddressGroup(asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()));
    if (address.is_v4()) {
        auto bytes = address.to_v4().to_bytes();
        bytes[3] = 0;
        return asio::ip::address_v4(bytes).to_string() + "/24";
    }
    auto bytes = address.to_v6().to_bytes();
    // Clears the lower 64 bits, so 2001:db8::1 and 2001:db8::2 both give "2001:db8::/64".
    std::fill(bytes.begin() + 8, bytes.end(), 0);
    return asio::ip::address_v6(bytes).to_string() + "/64";
}

}  // namespace ferrovel::platform::detail
