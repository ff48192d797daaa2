#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/error.h>
#include <avahi-common/thread-watch.h>

#include <array>
#include <cstdio>
#include <map>
#include <vector>

#include "NetworkTestSupport.h"
#include "platform/Dispatch/ThreadReaper.h"
#include "platform/Log/Logger.h"
#include "platform/Network/Network.h"
#include "testsupport/PrivateBus.h"
#include "testsupport/PrivateMdnsDaemon.h"
#include "testsupport/TemporaryFolder.h"
#include "testsupport/Wait.h"

using namespace ferrovel::platform;
using nettest::Recorder;
using namespace std::chrono_literals;

namespace {

using Results = std::vector<DnsSdBrowseResult>;

struct Browse {
    std::shared_ptr<DnsSdBrowser> browser;
    std::shared_ptr<Recorder<Results>> sets = std::make_shared<Recorder<Results>>();
    std::shared_ptr<Recorder<NetworkState>> states = std::make_shared<Recorder<NetworkState>>();

    Browse(ServiceDirectory& directory, std::shared_ptr<DispatchQueue> queue) {
        browser = directory.makeBrowser("_ferrovel._tcp", "");
        browser->setResultsHandler([sets = sets](const Results& r) { sets->add(r); });
        browser->setStateUpdateHandler([states = states](const NetworkState& s) { states->add(s); });
        browser->start(std::move(queue));
    }
    // Waits until the latest state reported is `state`.
    bool waitForState(const NetworkState& state, std::chrono::milliseconds bound = 5000ms) {
        return states->waitFor([&](const auto& all) { return !all.empty() && all.back() == state; }, bound);
    }
    ~Browse() { browser->cancel(); }

    // Waits until the latest set holds `name` with `txt` (or, with txt absent, lacks `name`).
    bool waitFor(const std::string& name, std::optional<TxtRecord> txt,
                 std::chrono::milliseconds bound = 5000ms) {
        return sets->waitFor(
            [&](const std::vector<Results>& all) {
                if (all.empty())
                    return false;
                for (const auto& r : all.back())
                    if (r.endpoint.serviceName == name)
                        return txt && r.txt == txt;
                return !txt;
            },
            bound);
    }
};

// `expectedHosts`: the addresses the instance may resolve to (the first answer is taken).
void exerciseDirectory(ServiceDirectory& directory, DispatchQueueFactory& queues, const std::string& name,
                       const std::vector<std::string>& expectedHosts) {
    auto queue = queues.makeQueue("app.ferrovel.peerdiscovery");
    Browse browse(directory, queue);
    TxtRecord first{{"h", name}, {"v", "3"}, {"n", "Studio Mac"}};
    auto registration =
        directory.advertise(DnsSdService{name, "_ferrovel._tcp", "local.", first}, 50123, queue);
    ASSERT_TRUE(browse.waitFor(name, first));
    auto found = browse.sets->values().back();
    auto it =
        std::find_if(found.begin(), found.end(), [&](auto& r) { return r.endpoint.serviceName == name; });
    ASSERT_NE(it, found.end());
    EXPECT_EQ(it->endpoint, NetworkEndpoint::service(name, "_ferrovel._tcp", "local."));

    TxtRecord second = first;
    second["a"] = "10.0.0.7";
    second["p"] = "50123";
    registration->updateTxt(second);
    ASSERT_TRUE(browse.waitFor(name, second));

    auto resolved = std::make_shared<Recorder<std::vector<NetworkEndpoint>>>();
    directory.resolve(it->endpoint, queue,
                      [resolved](std::vector<NetworkEndpoint> e) { resolved->add(std::move(e)); });
    ASSERT_TRUE(resolved->waitForCount(1));
    ASSERT_FALSE(resolved->values()[0].empty());
    std::vector<NetworkEndpoint> expected;
    for (const auto& host : expectedHosts)
        expected.push_back(NetworkEndpoint::hostPort(host, 50123));
    EXPECT_THAT(resolved->values()[0][0], ::testing::AnyOfArray(expected));

    registration->cancel();
    registration->cancel();
    ASSERT_TRUE(browse.waitFor(name, std::nullopt, 10000ms));
}

TEST(DnsSdInProcess, AdvertisesBrowsesUpdatesAndWithdraws) {
    LiveDispatchQueueFactory queues{1};
    InProcessServiceDirectory directory;
    exerciseDirectory(directory, queues, "0123456789abcdef", {"127.0.0.1"});
}

TEST(DnsSdInProcess, ABrowserSaysNothingUntilSomethingIsFound) {
    LiveDispatchQueueFactory queues{1};
    InProcessServiceDirectory directory;
    auto queue = queues.makeQueue("q");
    Browse browse(directory, queue);
    auto other = directory.advertise(DnsSdService{"x", "_other._tcp", "", {}}, 1, queue);
    // Drain the queue: anything the browser posted has run by now.
    queue->sync([] {});
    EXPECT_EQ(browse.sets->size(), 0u);
    auto mine = directory.advertise(DnsSdService{"y", "_ferrovel._tcp", "", {{"v", "3"}}}, 2, queue);
    ASSERT_TRUE(browse.waitFor("y", TxtRecord{{"v", "3"}}));
    EXPECT_EQ(browse.sets->values().back().size(), 1u);
}

// The real mDNS daemon, started by scripts/start-avahi (CI runs it before the tests).
TEST(DnsSdAvahi, AdvertisedInstanceIsFoundByOurBrowserAndByAvahiBrowse) {
    LiveDispatchQueueFactory queues{1};
    auto directory = AvahiServiceDirectory::make();
    for (int i = 0; i < 50 && !directory->isDaemonReachable(); ++i)
        std::this_thread::sleep_for(20ms);
    if (!directory->isDaemonReachable())
        GTEST_SKIP() << "no avahi-daemon reachable over the system D-Bus; run scripts/start-avahi first";

    std::string name = "ferrovel-test-" + std::to_string(::getpid());
    // The daemon publishes this host on the loopback interface under both its addresses.
    exerciseDirectory(*directory, queues, name, {"127.0.0.1", "::1"});

    // And once more for the daemon's own client tool, which must see name and TXT.
    auto queue = queues.makeQueue("q");
    auto registration = directory->advertise(
        DnsSdService{name, "_ferrovel._tcp", "local.", {{"h", "feedfacecafebeef"}, {"v", "3"}}}, 50124,
        queue);
    Browse browse(*directory, queue);
    ASSERT_TRUE(browse.waitFor(name, TxtRecord{{"h", "feedfacecafebeef"}, {"v", "3"}}));
    std::string output;
    FILE* pipe = ::popen("timeout 15 avahi-browse -rpt _ferrovel._tcp 2>/dev/null", "r");
    ASSERT_NE(pipe, nullptr);
    std::array<char, 4096> chunk{};
    while (fgets(chunk.data(), chunk.size(), pipe))
        output += chunk.data();
    ::pclose(pipe);
    bool resolvedLine = false;
    size_t start = 0;
    while (start < output.size()) {
        size_t end = output.find('\n', start);
        std::string line = output.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (line.rfind("=;", 0) == 0 && line.find(";" + name + ";") != std::string::npos &&
            line.find(";50124;") != std::string::npos &&
            line.find("\"h=feedfacecafebeef\"") != std::string::npos &&
            line.find("\"v=3\"") != std::string::npos)
            resolvedLine = true;
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    EXPECT_TRUE(resolvedLine) << output;
    registration->cancel();
}

// The list of what was found keeps its order as instances come and go: a newcomer joins the end
// whatever its name, and one that goes leaves the others where they were. A list that re-sorts by
// name would move the row under a person's pointer each time another Mac appears.
TEST(DnsSdAvahi, NewcomersJoinTheEndAndOneThatGoesLeavesTheOthersInPlace) {
    LiveDispatchQueueFactory queues{1};
    auto directory = AvahiServiceDirectory::make();
    ferrovel::testsupport::waitFor([&] { return directory->isDaemonReachable(); }, 1000ms);
    if (!directory->isDaemonReachable())
        GTEST_SKIP() << "no avahi-daemon reachable over the system D-Bus; run scripts/start-avahi first";
    auto queue = queues.makeQueue("q");
    Browse browse(*directory, queue);
    const std::string run = std::to_string(::getpid());
    const auto ours = [&](const Results& results) {
        std::vector<std::string> names;
        for (const auto& r : results)
            if (r.endpoint.serviceName.size() > run.size() &&
                r.endpoint.serviceName.compare(r.endpoint.serviceName.size() - run.size(), run.size(), run) ==
                    0)
                names.push_back(r.endpoint.serviceName.substr(0, 1));
        return names;
    };
    const auto listed = [&](const std::vector<std::string>& expected) {
        return browse.sets->waitFor(
            [&](const std::vector<Results>& all) { return !all.empty() && ours(all.back()) == expected; },
            10000ms);
    };
    const auto last = [&] {
        const auto all = browse.sets->values();
        return all.empty() ? std::vector<std::string>{} : ours(all.back());
    };
    std::map<std::string, std::shared_ptr<DnsSdRegistration>> registered;
    const auto advertise = [&](const std::string& letter) {
        registered[letter] = directory->advertise(
            DnsSdService{letter + "-order-" + run, "_ferrovel._tcp", "local.", {{"v", "3"}}}, 50127, queue);
    };
    advertise("m");
    ASSERT_TRUE(listed({"m"})) << testing::PrintToString(last());
    advertise("z");
    ASSERT_TRUE(listed({"m", "z"})) << testing::PrintToString(last());
    advertise("a");
    ASSERT_TRUE(listed({"m", "z", "a"})) << testing::PrintToString(last());
    registered["z"]->cancel();
    ASSERT_TRUE(listed({"m", "a"})) << testing::PrintToString(last());
    advertise("z");
    EXPECT_TRUE(listed({"m", "a", "z"})) << testing::PrintToString(last());
    for (auto& [_, registration] : registered)
        registration->cancel();
}

// An instance the daemon still names (its pointer record stays, as a departed Mac's does in the cache
// until it expires) but whose service record has gone cannot be dialed: it leaves the list. Published
// here as raw records through a client of the test's own, the pointer and the service apart.
TEST(DnsSdAvahi, AnInstanceWhoseServiceRecordGoesLeavesTheListThoughItsNameStays) {
    LiveDispatchQueueFactory queues{1};
    auto directory = AvahiServiceDirectory::make();
    ferrovel::testsupport::waitFor([&] { return directory->isDaemonReachable(); }, 1000ms);
    if (!directory->isDaemonReachable())
        GTEST_SKIP() << "no avahi-daemon reachable over the system D-Bus; run scripts/start-avahi first";

    AvahiThreadedPoll* poll = avahi_threaded_poll_new();
    ASSERT_NE(poll, nullptr);
    int error = 0;
    AvahiClient* client = avahi_client_new(
        avahi_threaded_poll_get(poll), AvahiClientFlags(0), [](AvahiClient*, AvahiClientState, void*) {},
        nullptr, &error);
    ASSERT_NE(client, nullptr) << avahi_strerror(error);
    ASSERT_EQ(avahi_threaded_poll_start(poll), 0);

    const std::string name = "ferrovel-srv-" + std::to_string(::getpid());
    const std::string instance = name + "._ferrovel._tcp.local";
    const auto wireName = [](const std::string& dotted) {
        std::vector<uint8_t> wire;
        size_t start = 0;
        while (start <= dotted.size()) {
            const size_t end = std::min(dotted.find('.', start), dotted.size());
            wire.push_back(static_cast<uint8_t>(end - start));
            wire.insert(wire.end(), dotted.begin() + static_cast<long>(start),
                        dotted.begin() + static_cast<long>(end));
            start = end + 1;
        }
        wire.push_back(0);
        return wire;
    };
    std::vector<uint8_t> service{0, 0, 0, 0, 50128 >> 8, 50128 & 0xff};
    const auto host = wireName(avahi_client_get_host_name_fqdn(client));
    service.insert(service.end(), host.begin(), host.end());
    const std::vector<uint8_t> text{3, 'v', '=', '3'};
    const auto pointer = wireName(instance);

    avahi_threaded_poll_lock(poll);
    AvahiEntryGroup* pointerGroup = avahi_entry_group_new(client, nullptr, nullptr);
    AvahiEntryGroup* serviceGroup = avahi_entry_group_new(client, nullptr, nullptr);
    const bool published =
        pointerGroup && serviceGroup &&
        avahi_entry_group_add_record(pointerGroup, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0),
                                     "_ferrovel._tcp.local", AVAHI_DNS_CLASS_IN, AVAHI_DNS_TYPE_PTR, 120,
                                     pointer.data(), pointer.size()) == 0 &&
        avahi_entry_group_add_record(serviceGroup, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0),
                                     instance.c_str(), AVAHI_DNS_CLASS_IN, AVAHI_DNS_TYPE_SRV, 120,
                                     service.data(), service.size()) == 0 &&
        avahi_entry_group_add_record(serviceGroup, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0),
                                     instance.c_str(), AVAHI_DNS_CLASS_IN, AVAHI_DNS_TYPE_TXT, 120,
                                     text.data(), text.size()) == 0 &&
        avahi_entry_group_commit(pointerGroup) == 0 && avahi_entry_group_commit(serviceGroup) == 0;
    const std::string why = published ? "" : avahi_strerror(avahi_client_errno(client));
    avahi_threaded_poll_unlock(poll);
    const auto finish = [&] {
        avahi_threaded_poll_stop(poll);
        avahi_client_free(client);  // and the groups it made
        avahi_threaded_poll_free(poll);
    };
    if (!published) {
        finish();
        FAIL() << "cannot publish the raw records: " << why;
    }

    auto queue = queues.makeQueue("q");
    Browse browse(*directory, queue);
    const bool listed = browse.waitFor(name, TxtRecord{{"v", "3"}}, 10000ms);
    // The service and text records go; the pointer stays.
    avahi_threaded_poll_lock(poll);
    avahi_entry_group_free(serviceGroup);
    avahi_threaded_poll_unlock(poll);
    const bool left = listed && browse.waitFor(name, std::nullopt, 15000ms);
    finish();
    EXPECT_TRUE(listed) << "the raw records never made a listed instance";
    EXPECT_TRUE(left) << "an instance with no service record any more is still listed";
}

// A report from inside the poll that its queue drops (that queue's pool has shut down, as at the
// program's exit) destroys what it carries on the poll's thread; when that is the directory's last
// owner, the directory must still stop its poll, from a thread that can join it, rather than abort.
TEST(DnsSdAvahi, LastOwnerLettingGoOnThePollThreadStopsThePollElsewhere) {
    LiveDispatchQueueFactory queues{1};
    auto directory = AvahiServiceDirectory::make();
    ferrovel::testsupport::waitFor([&] { return directory->isDaemonReachable(); }, 1000ms);
    if (!directory->isDaemonReachable())
        GTEST_SKIP() << "no avahi-daemon reachable over the system D-Bus; run scripts/start-avahi first";

    std::string name = "ferrovel-last-" + std::to_string(::getpid());
    auto registration = directory->advertise(DnsSdService{name, "_ferrovel._tcp", "local.", {{"v", "3"}}},
                                             50125, queues.makeQueue("advertise"));
    ASSERT_TRUE(
        ferrovel::testsupport::waitFor([&] { return registration->state() == NetworkState::ready(); }));

    LiveDispatchQueueFactory gone{1};
    auto goneQueue = gone.makeQueue("gone");
    gone.shutDown();

    // Set where the answer's closure, the directory's only owner, is destroyed.
    struct Marker {
        std::shared_ptr<std::atomic<std::thread::id>> where;
        ~Marker() {
            if (where)
                *where = std::this_thread::get_id();
        }
    };
    auto where = std::make_shared<std::atomic<std::thread::id>>();
    const size_t joinedBefore = detail::ThreadReaper::process().joinedCount();
    auto* raw = directory.get();
    auto marker = std::make_shared<Marker>(where);
    raw->resolve(NetworkEndpoint::service(name, "_ferrovel._tcp", "local."), goneQueue,
                 [owner = std::move(directory), marker = std::move(marker)](std::vector<NetworkEndpoint>) {});

    ASSERT_TRUE(ferrovel::testsupport::waitFor([&] { return where->load() != std::thread::id{}; }))
        << "the resolve never answered";
    EXPECT_NE(where->load(), std::this_thread::get_id());
    // The thread that stopped the poll has ended and been joined.
    EXPECT_TRUE(ferrovel::testsupport::waitFor(
        [&] { return detail::ThreadReaper::process().joinedCount() > joinedBefore; }));
    registration->cancel();
}

// The names our browser lists for instances whose TXT record is `txt`, in the latest set.
std::vector<std::string> dnsSdNamesCarrying(const Browse& browse, const TxtRecord& txt) {
    std::vector<std::string> names;
    auto sets = browse.sets->values();
    if (sets.empty())
        return names;
    for (const auto& r : sets.back())
        if (r.txt == txt)
            names.push_back(r.endpoint.serviceName);
    return names;
}

// A name another program holds on this host (a second client of the daemon): ours is published under
// the next alternative name and stays there, however long the other keeps its name; a TXT update
// sent while ours waits for a name is what a browser finally reads, and nothing is logged as an error.
TEST(DnsSdAvahi, ANameTakenByAnotherRegistrationIsAdvertisedUnderAnAlternativeName) {
    LiveDispatchQueueFactory queues{1};
    auto directory = AvahiServiceDirectory::make();
    auto holderDirectory = AvahiServiceDirectory::make();
    ferrovel::testsupport::waitFor(
        [&] { return directory->isDaemonReachable() && holderDirectory->isDaemonReachable(); }, 1000ms);
    if (!directory->isDaemonReachable() || !holderDirectory->isDaemonReachable())
        GTEST_SKIP() << "no avahi-daemon reachable over the system D-Bus; run scripts/start-avahi first";

    const std::string name = "ferrovel-taken-" + std::to_string(::getpid());
    auto queue = queues.makeQueue("q");
    const TxtRecord holderTxt{{"v", "3"}, {"who", "holder"}};
    auto holder = holderDirectory->advertise(DnsSdService{name, "_ferrovel._tcp", "local.", holderTxt}, 50130,
                                             queue);
    ASSERT_TRUE(ferrovel::testsupport::waitFor([&] { return holder->state() == NetworkState::ready(); }));

    LogCapture logged;
    Browse browse(*directory, queue);
    auto states = std::make_shared<Recorder<NetworkState>>();
    auto mine = directory->advertise(
        DnsSdService{name, "_ferrovel._tcp", "local.", {{"v", "3"}, {"who", "mine"}}}, 50131, queue);
    mine->setStateUpdateHandler([states](const NetworkState& s) { states->add(s); });
    const TxtRecord updated{{"v", "3"}, {"who", "mine"}, {"n", "Studio"}};
    mine->updateTxt(updated);

    ASSERT_TRUE(ferrovel::testsupport::waitFor([&] { return !dnsSdNamesCarrying(browse, updated).empty(); },
                                               15000ms))
        << "ours was never listed with its updated TXT record";
    EXPECT_THAT(dnsSdNamesCarrying(browse, updated), ::testing::ElementsAre(name + " #2"));
    EXPECT_THAT(dnsSdNamesCarrying(browse, holderTxt), ::testing::ElementsAre(name));
    ASSERT_TRUE(ferrovel::testsupport::waitFor([&] { return mine->state() == NetworkState::ready(); }));
    for (const auto& state : states->values())
        EXPECT_NE(state.kind, NetworkState::Kind::failed);
    EXPECT_FALSE(logged.contains("cannot update the TXT record"));
    EXPECT_FALSE(logged.contains("stays taken"));

    // Once the other lets its name go, ours keeps the one it has: a browser sees no flapping.
    holder->cancel();
    ASSERT_TRUE(browse.waitFor(name, std::nullopt, 10000ms));
    EXPECT_THAT(dnsSdNamesCarrying(browse, updated), ::testing::ElementsAre(name + " #2"));
    mine->cancel();
}

// An update sent at once after advertising, before the daemon has published the instance, is held and
// applied once it has: no error, and a browser reads the new record.
TEST(DnsSdAvahi, ATxtUpdateRightAfterAdvertisingIsAppliedOncePublished) {
    LiveDispatchQueueFactory queues{1};
    auto directory = AvahiServiceDirectory::make();
    ferrovel::testsupport::waitFor([&] { return directory->isDaemonReachable(); }, 1000ms);
    if (!directory->isDaemonReachable())
        GTEST_SKIP() << "no avahi-daemon reachable over the system D-Bus; run scripts/start-avahi first";

    const std::string name = "ferrovel-early-txt-" + std::to_string(::getpid());
    auto queue = queues.makeQueue("q");
    LogCapture logged;
    Browse browse(*directory, queue);
    auto registration =
        directory->advertise(DnsSdService{name, "_ferrovel._tcp", "local.", {{"v", "3"}}}, 50132, queue);
    const TxtRecord second{{"v", "3"}, {"a", "10.0.0.7"}, {"p", "50132"}};
    registration->updateTxt(second);
    const TxtRecord third{{"v", "3"}, {"a", "10.0.0.8"}, {"p", "50132"}};
    registration->updateTxt(third);
    ASSERT_TRUE(browse.waitFor(name, third, 10000ms));
    ASSERT_TRUE(
        ferrovel::testsupport::waitFor([&] { return registration->state() == NetworkState::ready(); }));
    EXPECT_FALSE(logged.contains("cannot update the TXT record")) << ::testing::PrintToString(logged.lines());
    registration->cancel();
}

// The directory before and after its daemon, on a bus of the test's own: first no system bus at all,
// then a bus without the daemon, then a daemon of the test's own there, then that daemon gone and back.
// Browsers and registrations wait, saying why, and carry on by themselves each time it answers.
TEST(DnsSdAvahiPrivateBus, BrowsersWaitForTheDaemonAndBrowseOnceItAnswers) {
    using ferrovel::testsupport::PrivateMdnsDaemon;
    if (const auto why = PrivateMdnsDaemon::unavailableBecause())
        GTEST_SKIP() << *why;
    ferrovel::testsupport::TemporaryFolder folder("ferrovel-mdns");
    const std::string address = "unix:path=" + (folder.path() / "bus").string();
    ferrovel::testsupport::ScopedEnv bus("DBUS_SYSTEM_BUS_ADDRESS", address);

    LiveDispatchQueueFactory queues{1};
    auto directory = AvahiServiceDirectory::make();
    auto queue = queues.makeQueue("q");
    Browse browse(*directory, queue);
    const std::string name = "ferrovel-private-" + std::to_string(::getpid());
    const TxtRecord txt{{"h", "0123456789abcdef"}, {"v", "3"}};
    auto registration =
        directory->advertise(DnsSdService{name, "_ferrovel._tcp", "local.", txt}, 50126, queue);
    const NetworkState unavailable = NetworkState::waiting(dnsSdServiceUnavailable());
    ASSERT_TRUE(browse.waitForState(unavailable));
    EXPECT_EQ(browse.states->values().back().error.message(),
              "The mDNS service (avahi-daemon) is not running");
    EXPECT_EQ(registration->state(), unavailable);
    EXPECT_FALSE(directory->isDaemonReachable());

    auto server = ferrovel::testsupport::TestServerProcess::start(
        ferrovel::testsupport::PrivateBus::program,
        {ferrovel::testsupport::PrivateBus::program, "--session", "--nofork", "--nopidfile",
         "--address=" + address, "--print-address=3"});
    ASSERT_TRUE(server);
    auto daemon = PrivateMdnsDaemon::start(address, folder.path());
    ASSERT_TRUE(daemon);
    // The client is made again once the bus is there, waits on it, and publishes once the daemon runs.
    ASSERT_TRUE(browse.waitFor(name, txt, 30000ms)) << daemon->log();
    EXPECT_TRUE(directory->isDaemonReachable());
    EXPECT_EQ(browse.states->values().back(), NetworkState::ready());
    EXPECT_TRUE(
        ferrovel::testsupport::waitFor([&] { return registration->state() == NetworkState::ready(); }));

    daemon->stop();
    ASSERT_TRUE(browse.waitForState(unavailable));
    ASSERT_TRUE(browse.waitFor(name, std::nullopt));
    EXPECT_EQ(registration->state(), unavailable);

    daemon = PrivateMdnsDaemon::start(address, folder.path());
    ASSERT_TRUE(daemon);
    ASSERT_TRUE(browse.waitFor(name, txt, 30000ms)) << daemon->log();
    EXPECT_EQ(browse.states->values().back(), NetworkState::ready());
    registration->cancel();
}

}  // namespace
