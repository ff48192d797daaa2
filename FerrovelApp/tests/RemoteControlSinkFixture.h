// A remote control sink over the simulated event system, the manual queue factory and the real tap and
// capture, with everything it sends and posts recorded in one ordered journal.
#pragma once
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "FerrovelApp/PointerSharing/RemoteControlSink.h"
#include "FerrovelCore/Input/EventCodec.h"
#include "platform/Environment/Environment.h"
#include "testsupport/Condition.h"

namespace ferrovel::sinktest {

using platform::InputEvent;
using platform::InputEventField;
using platform::InputEventType;

// One thing the sink did: posted an event here, routed one to a peer, or told a peer of a reclaim.
struct Entry {
    enum class Kind { posted, routed, reclaim };
    Kind kind = Kind::posted;
    std::string peer;
    InputEvent event;
    bool mustDeliver = false;
};

// Entries in the order they happened, from any thread.
class Journal {
public:
    void add(Entry entry) {
        condition_.change([&] { entries_.push_back(std::move(entry)); });
    }
    std::vector<Entry> entries() {
        std::lock_guard lock(condition_.mutex());
        return entries_;
    }
    std::vector<Entry> of(Entry::Kind kind) {
        std::vector<Entry> out;
        for (auto& e : entries())
            if (e.kind == kind)
                out.push_back(e);
        return out;
    }
    bool waitForCount(Entry::Kind kind, size_t count) {
        return condition_.waitFor([&] {
            size_t n = 0;
            for (const auto& e : entries_)
                n += e.kind == kind ? 1 : 0;
            return n >= count;
        });
    }
    void clear() {
        std::lock_guard lock(condition_.mutex());
        entries_.clear();
    }

private:
    testsupport::Condition condition_;
    std::vector<Entry> entries_;
};

class RecordingPoster final : public EventPoster {
public:
    explicit RecordingPoster(std::shared_ptr<Journal> journal) : journal_(std::move(journal)) {}
    void post(const InputEvent& event) override { journal_->add({Entry::Kind::posted, "", event, false}); }

private:
    std::shared_ptr<Journal> journal_;
};

class RecordingRouting final : public RemoteInputRouting {
public:
    explicit RecordingRouting(std::shared_ptr<Journal> journal) : journal_(std::move(journal)) {}
    void routeOutgoingInput(const std::string& peer, const Bytes& event, bool mustDeliver) override {
        journal_->add({Entry::Kind::routed, peer, EventCodec::decode(event), mustDeliver});
    }
    void localInputReclaim(const std::string& peer) override {
        journal_->add({Entry::Kind::reclaim, peer, {}, false});
    }

private:
    std::shared_ptr<Journal> journal_;
};

// A routing that holds the capture's worker inside the sink until the test lets it go; what it is
// then handed goes on to the journal, if one is given.
class HeldRouting final : public RemoteInputRouting {
public:
    explicit HeldRouting(std::shared_ptr<Journal> journal = nullptr) : journal_(std::move(journal)) {}
    void routeOutgoingInput(const std::string& peer, const Bytes& event, bool mustDeliver) override {
        condition_.change([&] { ++entered_; });
        condition_.waitFor([&] { return released_; }, std::chrono::seconds(30));
        if (journal_)
            journal_->add({Entry::Kind::routed, peer, EventCodec::decode(event), mustDeliver});
    }
    void localInputReclaim(const std::string&) override {}
    bool waitUntilEntered() {
        return condition_.waitFor([&] { return entered_ > 0; });
    }
    void release() {
        condition_.change([&] { released_ = true; });
    }

private:
    std::shared_ptr<Journal> journal_;
    testsupport::Condition condition_;
    int entered_ = 0;
    bool released_ = false;
};

inline constexpr const char* selfID = "mac-self";
inline constexpr const char* peerB = "mac-b";
inline constexpr const char* peerC = "mac-c";

inline Machine machineWith(std::vector<Rect> frames) {
    Machine machine{MachineID(selfID), {}};
    uint32_t id = 1;
    for (const auto& frame : frames)
        machine.displays.push_back(Display{DisplayID(id++), frame, 1.0});
    return machine;
}

inline InputEvent keyEvent(InputEventType type, uint16_t keycode, uint64_t flags = 0) {
    InputEvent e(type);
    e.setIntegerField(InputEventField::keyboardKeycode, keycode);
    e.setFlags(flags);
    return e;
}

inline InputEvent mouseEvent(InputEventType type, double x, double y, uint32_t button = 0) {
    return *InputEvent::makeMouseEvent(type, {x, y}, button);
}

// The keys and left-button presses among the events, as "10 k0" (key down, key code 0), "1 b0", ...
inline std::vector<std::string> keysAndButtons(const std::vector<InputEvent>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) {
        const auto type = e.type();
        if (type == InputEventType::keyDown || type == InputEventType::keyUp)
            out.push_back(std::to_string(platform::rawValue(type)) + " k" +
                          std::to_string(e.integerField(InputEventField::keyboardKeycode)));
        else if (type == InputEventType::leftMouseDown || type == InputEventType::leftMouseUp)
            out.push_back(std::to_string(platform::rawValue(type)) + " b0");
    }
    return out;
}

struct SinkFixture {
    platform::TestEnvironment env = platform::makeTestEnvironment();
    std::shared_ptr<Journal> journal = std::make_shared<Journal>();
    std::shared_ptr<RecordingRouting> routing = std::make_shared<RecordingRouting>(journal);
    std::shared_ptr<DragGestureTapGate> gate = std::make_shared<DragGestureTapGate>();
    std::shared_ptr<MockDisplayTopology> topology;
    std::shared_ptr<RemoteControlSink> sink;

    explicit SinkFixture(std::vector<Rect> frames = {Rect(0, 0, 1920, 1080)}, bool start = true)
        : topology(std::make_shared<MockDisplayTopology>(machineWith(std::move(frames)))) {
        if (start)
            make();
    }
    ~SinkFixture() {
        sink.reset();
        env.events->waitUntilIdle(5'000'000'000);
    }

    RemoteControlSink::Parts parts() {
        RemoteControlSink::Parts p;
        p.queues = env.queues;
        p.events = env.events;
        p.power = env.power;
        p.defaults = env.defaults;
        p.selfMachineID = selfID;
        p.dragTapGate = gate;
        p.poster = std::make_shared<RecordingPoster>(journal);
        p.topology = topology;
        return p;
    }
    void make(RemoteControlSink::Parts p) {
        sink = RemoteControlSink::make(std::move(p));
        sink->setManager(routing);
    }
    void make() { make(parts()); }

    // Plays hardware input and waits until the taps have seen it.
    void play(const InputEvent& event) {
        env.events->injectHardwareEvent(event);
        ASSERT_TRUE(env.events->waitUntilIdle(5'000'000'000));
    }
    // Plays input and waits until the capture's worker has handed everything queued to the sink.
    void playAndDrain(const std::vector<InputEvent>& events) {
        for (const auto& e : events)
            play(e);
        sink->capture()->drainForTest();
    }
    platform::InputEventLocation cursor() const { return env.events->cursorLocation(); }
};

}  // namespace ferrovel::sinktest
