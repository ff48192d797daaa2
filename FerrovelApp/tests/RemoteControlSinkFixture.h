// A remote control sink over the simulated event system, the manual queue factory and the real tap and
// capture, with everything it sends and posts recorded in one ordered journal. The bodies are in
// RemoteControlSinkFixture.cpp: every sink test batch includes this.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "FerrovelApp/PointerSharing/RemoteControlSink.h"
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
    void add(Entry entry);
    std::vector<Entry> entries();
    std::vector<Entry> of(Entry::Kind kind);
    bool waitForCount(Entry::Kind kind, size_t count);
    void clear();

private:
    testsupport::Condition condition_;
    std::vector<Entry> entries_;
};

class RecordingPoster final : public EventPoster {
public:
    explicit RecordingPoster(std::shared_ptr<Journal> journal);
    void post(const InputEvent& event) override;

private:
    std::shared_ptr<Journal> journal_;
};

class RecordingRouting final : public RemoteInputRouting {
public:
    explicit RecordingRouting(std::shared_ptr<Journal> journal);
    void routeOutgoingInput(const std::string& peer, const Bytes& event, bool mustDeliver) override;
    void localInputReclaim(const std::string& peer) override;

private:
    std::shared_ptr<Journal> journal_;
};

// A routing that holds the capture's worker inside the sink until the test lets it go; what it is
// then handed goes on to the journal, if one is given.
class HeldRouting final : public RemoteInputRouting {
public:
    explicit HeldRouting(std::shared_ptr<Journal> journal = nullptr);
    void routeOutgoingInput(const std::string& peer, const Bytes& event, bool mustDeliver) override;
    void localInputReclaim(const std::string&) override;
    bool waitUntilEntered();
    void release();

private:
    std::shared_ptr<Journal> journal_;
    testsupport::Condition condition_;
    int entered_ = 0;
    bool released_ = false;
};

inline constexpr const char* selfID = "mac-self";
inline constexpr const char* peerB = "mac-b";
inline constexpr const char* peerC = "mac-c";

Machine machineWith(std::vector<Rect> frames);
InputEvent keyEvent(InputEventType type, uint16_t keycode, uint64_t flags = 0);
InputEvent mouseEvent(InputEventType type, double x, double y, uint32_t button = 0);
// The keys and left-button presses among the events, as "10 k0" (key down, key code 0), "1 b0", ...
std::vector<std::string> keysAndButtons(const std::vector<InputEvent>& events);

struct SinkFixture {
    platform::TestEnvironment env = platform::makeTestEnvironment();
    std::shared_ptr<Journal> journal = std::make_shared<Journal>();
    std::shared_ptr<RecordingRouting> routing = std::make_shared<RecordingRouting>(journal);
    std::shared_ptr<DragGestureTapGate> gate = std::make_shared<DragGestureTapGate>();
    std::shared_ptr<MockDisplayTopology> topology;
    std::shared_ptr<RemoteControlSink> sink;

    explicit SinkFixture(std::vector<Rect> frames = {Rect(0, 0, 1920, 1080)}, bool start = true);
    ~SinkFixture();

    RemoteControlSink::Parts parts();
    void make(RemoteControlSink::Parts p);
    void make();

    // Plays hardware input and waits until the taps have seen it.
    void play(const InputEvent& event);
    // Plays input and waits until the capture's worker has handed everything queued to the sink.
    void playAndDrain(const std::vector<InputEvent>& events);
    platform::InputEventLocation cursor() const;
};

}  // namespace ferrovel::sinktest
