/*
 * Checks that the client turns down a bad URL or header before it opens a socket. Each case posts
 * to a live loopback port, so an attempted connection would complete in the kernel and leave a
 * trace there. A case passes when the result says refused, carries no status, and the listener has
 * seen nothing.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/Network/HttpsClient.h"

namespace ferrovel::platform {
namespace {

// A loopback listener that never accepts; a connection shows as a pending one in its backlog.
struct Backlog {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int port = 0;
    Backlog() {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        // The address still holds port 0 at bind, so the kernel picks a free one, and getsockname
        // then writes it back for the URLs.
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(fd, 8) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            ADD_FAILURE() << "no loopback listener";
        port = ntohs(address.sin_port);
    }
    ~Backlog() { ::close(fd); }
    bool connected() const {
        // A listening socket polls readable once a handshake has finished, even without accept;
        // the zero timeout makes this a snapshot.
        pollfd p{fd, POLLIN, 0};
        return ::poll(&p, 1, 0) > 0;
    }
};

TEST(HttpsClient, RefusesWithoutConnecting) {
    Backlog backlog;
    const std::string host = "127.0.0.1:" + std::to_string(backlog.port);
    LiveHttpsClient client;
    const HttpsPostOptions options{std::chrono::milliseconds(2000), std::nullopt};
    const struct {
        const char* what;
        std::string url;
        HttpsHeaders headers;
    } cases[] = {
        {"plain http", "http://" + host + "/report", {}},
        {"another scheme", "gopher://" + host + "/report", {}},
        {"a header that starts another",
         "https://" + host + "/report",
         {{"content-type", "a\r\nX-Injected: 1"}}},
        {"a header name with a colon", "https://" + host + "/report", {{"a:b", "c"}}},
        {"an empty header name", "https://" + host + "/report", {{"", "c"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto result = client.post(c.url, c.headers, "{}", options);
        EXPECT_EQ(result.status, std::nullopt);
        EXPECT_EQ(result.failure, HttpsResult::Failure::refused);
        EXPECT_FALSE(backlog.connected());
    }
}

}  // namespace
}  // namespace ferrovel::platform
