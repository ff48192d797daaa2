#include "platform/Network/NetworkIo.h"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/Network/Interfaces.h"

namespace ferrovel::platform::detail {

asio::io_context& networkIoContext(size_t threadsOnFirstUse) {
    // Left running for the life of the process: sockets may be held by objects that outlive any
    // owner we could name, and an io_context must outlive its sockets.
    static asio::io_context* io = [threadsOnFirstUse] {
        auto* context = new asio::io_context();
        // Held in a static so that it stays reachable (and leak checkers stay quiet) until exit.
        static auto* guard = new asio::executor_work_guard<asio::io_context::executor_type>(context->get_executor());
        (void)guard;
        size_t count = std::max<size_t>(1, threadsOnFirstUse);
        for (size_t i = 0; i < count; ++i) {
            std::thread([context] {
                for (;;) {
                    try {
                        context->run();
                        return;
                    } catch (...) {
                        // A handler threw; the context keeps serving the others.
                    }
                }
            }).detach();
        }
        return context;
    }();
    return *io;
}

std::error_code normalizeError(const std::error_code& error) {
    if (!error)
        return error;
    if (error.category() == asio::system_category() || error.category() == std::generic_category())
        return std::error_code(error.value(), std::system_category());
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
    }
    if (auto marking = markingFor(parameters.serviceClass)) {
        int tos = marking->dscp << 2;
        if (family == AF_INET6) {
            keep(setInt(fd, IPPROTO_IPV6, IPV6_TCLASS, tos));
            // A dual-stack socket may carry IPv4 too; the IPv4 mark is best effort there.
            (void)setInt(fd, IPPROTO_IP, IP_TOS, tos);
        } else {
            keep(setInt(fd, IPPROTO_IP, IP_TOS, tos));
        }
        keep(setInt(fd, SOL_SOCKET, SO_PRIORITY, marking->priority));
    }
    return first;
}

std::error_code checkInterfacePolicy(const asio::ip::address& local, const NetworkParameters& parameters) {
    if (parameters.prohibitedInterfaceTypes.empty())
        return {};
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
        InterfaceType type = interface ? interface->type : InterfaceType::other;
        const auto& prohibited = parameters.prohibitedInterfaceTypes;
        if (std::find(prohibited.begin(), prohibited.end(), type) != prohibited.end())
            return std::make_error_code(std::errc::network_unreachable);
        return {};
    }
    return {};
}

}  // namespace ferrovel::platform::detail
