// Two Macs as two processes of ferrovel_test_peer, each with a home of its own, talking over loopback
// TLS: A (whose ID sorts first, so it dials) reaches B through a TCP relay the test owns. Every wait
// is bounded; on a failed check both children are killed by their process IDs and their last lines
// go into the failure message.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "FerrovelCore/Input/EventCodec.h"
#include "FerrovelCore/Wire/CapabilityFlags.h"
#include "FerrovelNet/tests/MdnsDaemon.h"
#include "FerrovelNet/tests/PeerSessionInputEvents.h"
#include "FerrovelNet/tests/TestPeerProtocol.h"
#include "platform/Network/DnsSd.h"
#include "testsupport/ChildProcesses.h"
#include "testsupport/LineProcess.h"
#include "testsupport/TcpRelay.h"
#include "testsupport/TemporaryFolder.h"
#include "testsupport/Wait.h"

namespace ferrovel {
namespace {

using nlohmann::json;
namespace input = sessiontest::input;
namespace fs = std::filesystem;

constexpr std::chrono::milliseconds linkBound{20'000};

// Built beside this test program.
fs::path testPeerProgram() {
    return fs::read_symlink("/proc/self/exe").parent_path() / "ferrovel_test_peer";
}

// One child Mac: its home (kept across restarts) and its current process.
class PeerProcess {
public:
    PeerProcess(std::string machineID, const fs::path& root)
        : machineID_(std::move(machineID)), home_(root / machineID_) {
        for (const char* sub : {"", ".config", ".local/share", "run", "tmp"})
            fs::create_directories(home_ / sub);
        fs::permissions(home_ / "run", fs::perms::owner_all, fs::perm_options::replace);
    }

    const std::string& machineID() const { return machineID_; }
    uint16_t port() const { return port_; }
    testsupport::LineProcess* process() { return process_.get(); }

    // Starts the process and waits for its ready line.
    bool start(std::vector<std::string> extra = {}) {
        std::vector<std::string> args{testPeerProgram().string(), "--machine-id", machineID_, "--name",
                                      "Mac " + machineID_};
        args.insert(args.end(), extra.begin(), extra.end());
        std::vector<std::string> environment{
            "HOME=" + home_.string(),
            "XDG_CONFIG_HOME=" + (home_ / ".config").string(),
            "XDG_DATA_HOME=" + (home_ / ".local/share").string(),
            "XDG_RUNTIME_DIR=" + (home_ / "run").string(),
            "TMPDIR=" + (home_ / "tmp").string(),
        };
        for (const char* pass : {"PATH", "DBUS_SYSTEM_BUS_ADDRESS", "TSAN_OPTIONS"})
            if (const char* value = std::getenv(pass))
                environment.push_back(std::string(pass) + "=" + value);
        process_ = testsupport::LineProcess::start(args[0], args, environment);
        if (!process_)
            return false;
        auto ready = await([](const json& e) { return e["event"] == "ready"; }, 0);
        if (!ready)
            return false;
        port_ = (*ready)["port"].get<uint16_t>();
        return true;
    }

    void send(json command) {
        if (process_)
            process_->send(command.dump());
    }

    // The first event from line `from` on that matches, waited for; none past the bound.
    std::optional<json> await(const std::function<bool(const json&)>& matches, size_t from,
                              std::chrono::milliseconds bound = linkBound) {
        if (!process_)
            return std::nullopt;
        auto index = process_->waitForLine(
            [&](const std::string& line) {
                auto event = json::parse(line, nullptr, false);
                return !event.is_discarded() && matches(event);
            },
            from, bound);
        if (!index)
            return std::nullopt;
        return json::parse(process_->lines().at(*index));
    }
    size_t mark() { return process_ ? process_->lineCount() : 0; }
    std::vector<json> events(size_t from = 0) {
        std::vector<json> out;
        if (!process_)
            return out;
        auto lines = process_->lines();
        for (size_t i = from; i < lines.size(); ++i) {
            auto event = json::parse(lines[i], nullptr, false);
            if (!event.is_discarded())
                out.push_back(std::move(event));
        }
        return out;
    }
    std::string tail() {
        return process_ ? machineID_ + " said:\n" + process_->tail() : machineID_ + ": not running\n";
    }

    // The process as it ended; none when it had to be killed.
    std::optional<int> quit() {
        send({{"cmd", "quit"}});
        auto status = process_->waitExit(std::chrono::seconds(15));
        process_.reset();
        return status;
    }
    void kill() {
        if (process_) {
            process_->kill(SIGKILL);
            process_->waitExit(std::chrono::seconds(10));
        }
    }
    void drop() { process_.reset(); }

private:
    std::string machineID_;
    fs::path home_;
    std::unique_ptr<testsupport::LineProcess> process_;
    uint16_t port_ = 0;
};

bool isCall(const json& e, const std::string& prefix) {
    return e["event"] == "sink" && e.value("call", "").rfind(prefix, 0) == 0;
}

bool isStatus(const json& e, const std::string& peer, const std::string& status) {
    return e["event"] == "status" && e["peer"] == peer && e["status"] == status;
}

// Whether the Mac's one peer comes to advertise `flag` on its link, asked through summaries.
bool peerAdvertises(PeerProcess& mac, uint64_t flag) {
    return testsupport::waitFor(
        [&] {
            size_t from = mac.mark();
            mac.send({{"cmd", "summary"}});
            auto summary = mac.await([](const json& e) { return e["event"] == "summary"; }, from);
            if (!summary || (*summary)["peers"].size() != 1)
                return false;
            return CapabilityFlags::supports((*summary)["peers"][0].value("capabilities", uint64_t{0}), flag);
        },
        linkBound);
}

class TwoProcesses : public ::testing::Test {
protected:
    testsupport::TemporaryFolder root{"ferrovel-two-process"};
    PeerProcess a{"machine-a", root.path()};
    PeerProcess b{"machine-b", root.path()};

    const std::vector<pid_t> childrenBefore = testsupport::childProcesses();

    void TearDown() override {
        if (HasFailure())
            ADD_FAILURE() << a.tail() << b.tail();
        a.kill();
        b.kill();
        a.drop();
        b.drop();
        EXPECT_EQ(testsupport::childProcesses(), childrenBefore) << "a child was left unreaped";
    }
    std::string tails() { return a.tail() + b.tail(); }
    // What B's last held report says it holds for A.
    size_t heldOnB() {
        size_t held = 0;
        for (const auto& e : b.events())
            if (e["event"] == "held")
                held = e["held"].value(a.machineID(), size_t{0});
        return held;
    }
    std::string text(const json& e) {
        auto bytes = testpeer::fromHex(e.value("data", ""));
        return bytes ? std::string(bytes->begin(), bytes->end()) : std::string("<not hex>");
    }
};

TEST_F(TwoProcesses, PairClipboardKillRedialAndUnpairAcrossTwoProcesses) {
    ASSERT_TRUE(fs::exists(testPeerProgram())) << testPeerProgram();
    ASSERT_TRUE(a.start({"--lossy-udp"}));
    ASSERT_TRUE(b.start());
    auto relay = std::make_unique<testsupport::TcpRelay>(b.port());

    // Pairing: A dials B as a Mac it discovered and has not paired; both show one code and confirm it.
    a.send({{"cmd", "connect"}, {"peer", b.machineID()}, {"port", relay->port()}});
    auto sasA = a.await([](const json& e) { return e["event"] == "sas"; }, 0);
    auto sasB = b.await([](const json& e) { return e["event"] == "sas"; }, 0);
    ASSERT_TRUE(sasA && sasB) << tails();
    EXPECT_EQ((*sasA)["code"], (*sasB)["code"]);
    EXPECT_EQ((*sasA)["peer"], b.machineID());
    a.send({{"cmd", "confirm"}, {"peer", (*sasA)["peer"]}});
    b.send({{"cmd", "confirm"}, {"peer", (*sasB)["peer"]}});
    ASSERT_TRUE(a.await([&](const json& e) { return isStatus(e, b.machineID(), "inputReady"); }, 0))
        << tails();
    ASSERT_TRUE(b.await([&](const json& e) { return isStatus(e, a.machineID(), "inputReady"); }, 0))
        << tails();
    for (auto* mac : {&a, &b}) {
        size_t from = mac->mark();
        mac->send({{"cmd", "summary"}});
        auto summary = mac->await([](const json& e) { return e["event"] == "summary"; }, from);
        ASSERT_TRUE(summary) << tails();
        const std::string other = mac == &a ? b.machineID() : a.machineID();
        EXPECT_EQ((*summary)["pins"], json::array({other})) << summary->dump();
        for (const auto& peer : (*summary)["peers"])
            EXPECT_EQ(peer["peer"].get<std::string>().rfind("inbound-", 0), std::string::npos)
                << summary->dump();
    }
    // Input can be ready before the peer's capabilities have come over the new control channel,
    // and until they have, a session sends no clipboard: wait for them on both sides.
    for (auto* mac : {&a, &b})
        ASSERT_TRUE(peerAdvertises(*mac, CapabilityFlags::clipboard)) << tails();

    // Clipboard: UTF-8 text from A arrives byte-exact on B, and B's answer on A.
    const std::string there = "Grüße aus A \xF0\x9F\x93\x8B \u00e9t\u00e9 \u6f22\u5b57";
    a.send({{"cmd", "clipboard"}, {"text", there}});
    auto onB = b.await([](const json& e) { return e["event"] == "clipboard"; }, 0);
    ASSERT_TRUE(onB) << tails();
    EXPECT_EQ(text(*onB), there);
    EXPECT_EQ((*onB)["peer"], a.machineID());
    const std::string back = "and back from B \u2713";
    b.send({{"cmd", "clipboard"}, {"text", back}});
    auto onA = a.await([](const json& e) { return e["event"] == "clipboard"; }, 0);
    ASSERT_TRUE(onA) << tails();
    EXPECT_EQ(text(*onA), back);

    // Input, A's UDP through its lossy relay: A claims B, then types, clicks, scrolls and moves. B
    // injects every key and button once and in order, and lands on the totals A sent.
    size_t claimed = b.mark();
    a.send({{"cmd", "claim"}, {"peer", b.machineID()}});
    ASSERT_TRUE(a.await([](const json& e) { return e["event"] == "claimed" && e["claimed"] == true; }, 0))
        << tails();
    ASSERT_TRUE(
        b.await([&](const json& e) { return isCall(e, "setBeingControlled " + a.machineID()); }, claimed))
        << tails();
    auto input = [&](const Bytes& event, bool mustDeliver = false) {
        a.send({{"cmd", "input"},
                {"peer", b.machineID()},
                {"event", testpeer::hex(event)},
                {"mustDeliver", mustDeliver}});
    };
    // Each key, click and scroll is waited for on B before the motion goes on, as a typist slower than
    // the link would be.
    auto injectedOnB = [&](const Bytes& event, size_t from) {
        return b.await([&](const json& e) { return e.value("inject", "") == testpeer::hex(event); }, from);
    };
    std::vector<Bytes> script;
    for (uint8_t code = 1; code <= 12; ++code) {
        script.push_back(input::key(code, true));
        script.push_back(input::key(code, false));
        if (code % 4 == 0) {
            script.push_back(input::click(0, true));
            script.push_back(input::click(0, false));
        }
        if (code % 6 == 0) {
            script.push_back(input::scroll(true));
            script.push_back(input::scroll(false));
        }
    }
    constexpr int motions = 500;
    size_t next = 0;
    for (int m = 0; m < motions; ++m) {
        if (next < script.size() && m % (motions / static_cast<int>(script.size())) == 0) {
            size_t from = b.mark();
            input(script[next]);
            ASSERT_TRUE(injectedOnB(script[next], from)) << "event " << next << "\n" << tails();
            ++next;
        }
        input(input::motion(2, 1));
    }
    while (next < script.size())
        input(script[next++]);
    // A lets go of B with a key and a button still down.
    input(input::key(40, true));
    input(input::click(1, true), true);
    ASSERT_TRUE(
        b.await([&](const json& e) { return e.value("inject", "") == testpeer::hex(input::click(1, true)); },
                claimed))
        << tails();
    // Every datagram past the lossy start goes through, so the last cumulative frame lands: B ends on
    // the totals A's session sent.
    size_t asked = a.mark();
    a.send({{"cmd", "summary"}});
    auto sentSummary = a.await([](const json& e) { return e["event"] == "summary"; }, asked);
    ASSERT_TRUE(sentSummary) << tails();
    const json sent = (*sentSummary)["peers"][0]["motion"];
    ASSERT_GT(sent.value("dx", int64_t{0}), 0) << sentSummary->dump();
    auto landed = [&](const json& e) {
        return e.contains("dx") && e["epoch"] == sent["epoch"] && e["dx"] == sent["dx"] &&
               e["dy"] == sent["dy"];
    };
    ASSERT_TRUE(b.await(landed, claimed)) << tails();
    std::vector<Bytes> nonMotion;
    for (const auto& e : b.events(claimed))
        if (e.contains("inject")) {
            auto event = *testpeer::fromHex(e["inject"]);
            if (!EventCodec::isCompactMotion(event))
                nonMotion.push_back(event);
        }
    auto expected = script;
    expected.push_back(input::key(40, true));
    expected.push_back(input::click(1, true));
    EXPECT_EQ(nonMotion, expected);

    size_t released = b.mark();
    a.send({{"cmd", "release"}, {"peer", b.machineID()}});
    auto releases =
        b.await([](const json& e) { return e.contains("released") && !e["released"].empty(); }, released);
    ASSERT_TRUE(releases) << tails();
    auto undone = (*releases)["released"].get<std::vector<std::string>>();
    std::sort(undone.begin(), undone.end());
    EXPECT_EQ(undone, (std::vector<std::string>{"button 1", "key 40"}));
    ASSERT_TRUE(
        b.await([&](const json& e) { return isCall(e, "clearBeingControlled " + a.machineID()); }, released))
        << tails();
    EXPECT_EQ(heldOnB(), 0u);

    // A claims again and the relay cuts every connection while a key is down: B lets go of it by
    // itself, and once A has redialed nothing is pressed again.
    a.send({{"cmd", "claim"}, {"peer", b.machineID()}});
    size_t reclaimed = b.mark();
    ASSERT_TRUE(
        b.await([&](const json& e) { return isCall(e, "setBeingControlled " + a.machineID()); }, released))
        << tails();
    input(input::key(50, true));
    ASSERT_TRUE(injectedOnB(input::key(50, true), reclaimed)) << tails();
    size_t cut = b.mark();
    size_t cutOnA = a.mark();
    relay->cutAll();
    auto lost = b.await([](const json& e) { return e.contains("released") && !e["released"].empty(); }, cut);
    ASSERT_TRUE(lost) << tails();
    EXPECT_EQ((*lost)["released"], json::array({"key 50"}));
    ASSERT_TRUE(a.await([&](const json& e) { return isStatus(e, b.machineID(), "inputReady"); }, cutOnA,
                        std::chrono::seconds(30)))
        << tails();
    ASSERT_TRUE(b.await([&](const json& e) { return isStatus(e, a.machineID(), "inputReady"); }, cut,
                        std::chrono::seconds(30)))
        << tails();
    for (const auto& e : b.events(cut))
        EXPECT_NE(e.value("inject", ""), testpeer::hex(input::key(50, true)))
            << "pressed again after the cut";
    EXPECT_EQ(heldOnB(), 0u);

    // Kill: B dies at once. A sees the link drop without waiting for the liveness window (the relay
    // passes B's end of the connections on), and B restarted on its home and port is redialed with
    // no new pairing.
    auto dropsOf = [](const json& e) { return e["drops"].get<uint64_t>(); };
    uint64_t dropsBefore = 0, redialsBefore = 0;
    for (const auto& e : a.events())
        if (e["event"] == "linkHealth" && e["peer"] == b.machineID()) {
            dropsBefore = dropsOf(e);
            redialsBefore = e["redials"].get<uint64_t>();
        }
    size_t beforeKill = a.mark();
    const uint16_t portB = b.port();
    b.kill();
    auto left = a.await(
        [&](const json& e) {
            return e["event"] == "status" && e["peer"] == b.machineID() && e["status"] != "inputReady" &&
                   e["status"] != "remote";
        },
        beforeKill, std::chrono::seconds(8));
    ASSERT_TRUE(left) << "A never saw B go; " << tails();
    ASSERT_TRUE(a.await(
        [&](const json& e) {
            return e["event"] == "linkHealth" && e["peer"] == b.machineID() && dropsOf(e) == dropsBefore + 1;
        },
        beforeKill, std::chrono::seconds(8)))
        << tails();
    b.drop();
    size_t beforeRedial = a.mark();
    ASSERT_TRUE(b.start({"--port", std::to_string(portB)})) << tails();
    ASSERT_EQ(b.port(), portB);
    ASSERT_TRUE(a.await([&](const json& e) { return isStatus(e, b.machineID(), "inputReady"); }, beforeRedial,
                        std::chrono::seconds(30)))
        << tails();
    ASSERT_TRUE(b.await([&](const json& e) { return isStatus(e, a.machineID(), "inputReady"); }, 0))
        << tails();
    for (const auto& e : a.events(beforeRedial))
        EXPECT_NE(e["event"], "sas") << e.dump();
    for (const auto& e : b.events())
        EXPECT_NE(e["event"], "sas") << e.dump();
    size_t askedAgain = a.mark();
    a.send({{"cmd", "summary"}});
    auto summary = a.await([](const json& e) { return e["event"] == "summary"; }, askedAgain);
    ASSERT_TRUE(summary) << tails();
    ASSERT_EQ((*summary)["peers"].size(), 1u) << summary->dump();
    EXPECT_GT((*summary)["peers"][0]["redials"].get<uint64_t>(), redialsBefore) << summary->dump();

    // Unpair and farewell: B quits cleanly; A unpairs it while it is away. B, restarted, still pins A
    // and dials it: A answers with one unpair, and B forgets A and retires the session.
    ASSERT_EQ(b.quit(), std::optional<int>(0)) << tails();
    size_t beforeUnpair = a.mark();
    a.send({{"cmd", "unpair"}, {"peer", b.machineID()}});
    ASSERT_TRUE(a.await([&](const json& e) { return e["event"] == "retired" && e["peer"] == b.machineID(); },
                        beforeUnpair))
        << tails();
    relay.reset();
    ASSERT_TRUE(b.start({"--port", std::to_string(portB)})) << tails();
    b.send({{"cmd", "connect"}, {"peer", a.machineID()}, {"port", a.port()}});
    ASSERT_TRUE(
        b.await([&](const json& e) { return e["event"] == "unpaired" && e["peer"] == a.machineID(); }, 0))
        << tails();
    ASSERT_TRUE(
        b.await([&](const json& e) { return e["event"] == "retired" && e["peer"] == a.machineID(); }, 0))
        << tails();
    size_t asking = b.mark();
    b.send({{"cmd", "summary"}});
    auto after = b.await([](const json& e) { return e["event"] == "summary"; }, asking);
    ASSERT_TRUE(after) << tails();
    EXPECT_EQ((*after)["pins"], json::array()) << after->dump();
    EXPECT_EQ(b.quit(), std::optional<int>(0)) << tails();
    EXPECT_EQ(a.quit(), std::optional<int>(0)) << tails();
}

// Three Macs: A drives B with a key held and claims C straight away. B lets go of the key at once and
// is driven by nobody; C is driven by A; nothing is held anywhere at the end.
TEST_F(TwoProcesses, AClaimOfAThirdMacFirstReleasesTheOneItLeaves) {
    ASSERT_TRUE(fs::exists(testPeerProgram())) << testPeerProgram();
    PeerProcess c{"machine-c", root.path()};
    struct KillAtEnd {
        PeerProcess& mac;
        ~KillAtEnd() {
            mac.kill();
            mac.drop();
        }
    } endC{c};
    ASSERT_TRUE(a.start());
    ASSERT_TRUE(b.start());
    ASSERT_TRUE(c.start());
    auto all = [&] { return tails() + c.tail(); };
    for (PeerProcess* other : {&b, &c}) {
        const size_t fromA = a.mark();
        a.send({{"cmd", "connect"}, {"peer", other->machineID()}, {"port", other->port()}});
        auto sasA = a.await([&](const json& e) { return e["event"] == "sas" && e["peer"] == other->machineID(); },
                            fromA);
        auto sasOther = other->await([](const json& e) { return e["event"] == "sas"; }, 0);
        ASSERT_TRUE(sasA && sasOther) << all();
        a.send({{"cmd", "confirm"}, {"peer", other->machineID()}});
        other->send({{"cmd", "confirm"}, {"peer", (*sasOther)["peer"]}});
        ASSERT_TRUE(a.await([&](const json& e) { return isStatus(e, other->machineID(), "inputReady"); }, fromA))
            << all();
        ASSERT_TRUE(other->await([&](const json& e) { return isStatus(e, a.machineID(), "inputReady"); }, 0))
            << all();
    }

    a.send({{"cmd", "claim"}, {"peer", b.machineID()}});
    ASSERT_TRUE(b.await([&](const json& e) { return isCall(e, "setBeingControlled " + a.machineID()); }, 0))
        << all();
    const Bytes held = input::key(40, true);
    a.send({{"cmd", "input"}, {"peer", b.machineID()}, {"event", testpeer::hex(held)}, {"mustDeliver", true}});
    ASSERT_TRUE(b.await([&](const json& e) { return e.value("inject", "") == testpeer::hex(held); }, 0)) << all();

    const size_t switched = b.mark();
    const size_t switchedOnC = c.mark();
    const size_t switchedOnA = a.mark();
    const auto claimedAt = std::chrono::steady_clock::now();
    a.send({{"cmd", "claim"}, {"peer", c.machineID()}});
    auto releases =
        b.await([](const json& e) { return e.contains("released") && !e["released"].empty(); }, switched,
                std::chrono::seconds(5));
    const auto releasedAfter =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - claimedAt);
    ASSERT_TRUE(releases) << "B kept the key down after A switched to C\n" << all();
    std::cout << "B let go " << releasedAfter.count() << " ms after the claim of C\n";
    EXPECT_EQ((*releases)["released"], json::array({"key 40"}));
    EXPECT_TRUE(
        b.await([&](const json& e) { return isCall(e, "clearBeingControlled " + a.machineID()); }, switched))
        << all();
    EXPECT_TRUE(
        c.await([&](const json& e) { return isCall(e, "setBeingControlled " + a.machineID()); }, switchedOnC))
        << all();
    EXPECT_TRUE(a.await([&](const json& e) { return isStatus(e, b.machineID(), "inputReady"); }, switchedOnA))
        << all();
    EXPECT_EQ(heldOnB(), 0u);
    // C got nothing pressed by the switch.
    for (const auto& e : c.events(switchedOnC))
        EXPECT_FALSE(e.contains("inject")) << e.dump();
}

// A drives B with a key held and B stops (SIGSTOP): A takes its own keyboard and pointer back within
// 2.5 s, long before the link's liveness window ends. Once B goes on, it lets go of the key, nothing
// is held, and A can drive it again over the link.
TEST_F(TwoProcesses, AStoppedDrivenMacGivesControlBackWithinTwoAndAHalfSeconds) {
    ASSERT_TRUE(fs::exists(testPeerProgram())) << testPeerProgram();
    ASSERT_TRUE(a.start());
    ASSERT_TRUE(b.start());
    a.send({{"cmd", "connect"}, {"peer", b.machineID()}, {"port", b.port()}});
    auto sasA = a.await([](const json& e) { return e["event"] == "sas"; }, 0);
    auto sasB = b.await([](const json& e) { return e["event"] == "sas"; }, 0);
    ASSERT_TRUE(sasA && sasB) << tails();
    a.send({{"cmd", "confirm"}, {"peer", b.machineID()}});
    b.send({{"cmd", "confirm"}, {"peer", (*sasB)["peer"]}});
    ASSERT_TRUE(a.await([&](const json& e) { return isStatus(e, b.machineID(), "inputReady"); }, 0)) << tails();
    ASSERT_TRUE(b.await([&](const json& e) { return isStatus(e, a.machineID(), "inputReady"); }, 0)) << tails();

    a.send({{"cmd", "claim"}, {"peer", b.machineID()}});
    ASSERT_TRUE(a.await([&](const json& e) { return isStatus(e, b.machineID(), "remote"); }, 0)) << tails();
    ASSERT_TRUE(b.await([&](const json& e) { return isCall(e, "setBeingControlled " + a.machineID()); }, 0))
        << tails();
    const Bytes held = input::key(40, true);
    a.send({{"cmd", "input"}, {"peer", b.machineID()}, {"event", testpeer::hex(held)}, {"mustDeliver", true}});
    ASSERT_TRUE(b.await([&](const json& e) { return e.value("inject", "") == testpeer::hex(held); }, 0)) << tails();

    const size_t stoppedOnA = a.mark();
    const auto stoppedAt = std::chrono::steady_clock::now();
    b.process()->kill(SIGSTOP);
    auto home = a.await([&](const json& e) { return isStatus(e, b.machineID(), "inputReady"); }, stoppedOnA,
                        std::chrono::seconds(6));
    const auto after =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - stoppedAt);
    b.process()->kill(SIGCONT);
    ASSERT_TRUE(home) << "A stayed captured by the stopped B\n" << tails();
    std::cout << "A's own input came back " << after.count() << " ms after B stopped\n";
    EXPECT_LT(after, std::chrono::milliseconds(2500));
    for (const auto& e : a.events(stoppedOnA))
        EXPECT_FALSE(e["event"] == "linkHealth" && e.value("drops", uint64_t{0}) > 0)
            << "the link was declared dead: " << e.dump();

    ASSERT_TRUE(b.await([](const json& e) { return e.contains("released") && !e["released"].empty(); }, 0))
        << tails();
    ASSERT_TRUE(b.await([&](const json& e) { return isCall(e, "clearBeingControlled " + a.machineID()); }, 0))
        << tails();
    EXPECT_EQ(heldOnB(), 0u);
    const size_t again = b.mark();
    a.send({{"cmd", "claim"}, {"peer", b.machineID()}});
    EXPECT_TRUE(b.await([&](const json& e) { return isCall(e, "setBeingControlled " + a.machineID()); }, again))
        << tails();
}

// Through the system's mDNS daemon (scripts/start-avahi starts one on the loopback interface).
TEST_F(TwoProcesses, OverMdnsEachAdvertisesBrowsesAndSeesTheOtherWithItsPort) {
    // A directory is made whether or not a daemon answers; it is the answer that counts.
    if (auto directory = platform::AvahiServiceDirectory::make();
        !directory || !discoverytest::awaitMdnsDaemon(*directory))
        GTEST_SKIP() << "no avahi-daemon reachable over the system D-Bus; run scripts/start-avahi first";
    ASSERT_TRUE(a.start({"--mdns"})) << tails();
    ASSERT_TRUE(b.start({"--mdns"})) << tails();
    auto sees = [](PeerProcess& mac, const std::string& name, uint16_t port) {
        return mac
            .await(
                [&](const json& e) {
                    return e["event"] == "resolved" && e["name"] == name && e["port"] == port;
                },
                0)
            .has_value();
    };
    EXPECT_TRUE(sees(a, "Mac " + b.machineID(), b.port())) << tails();
    EXPECT_TRUE(sees(b, "Mac " + a.machineID(), a.port())) << tails();
    EXPECT_EQ(a.quit(), std::optional<int>(0)) << tails();
    EXPECT_EQ(b.quit(), std::optional<int>(0)) << tails();
}

}  // namespace
}  // namespace ferrovel
