/*
 * Runs a RemoteControlSink on simulated input and displays and records what comes out of it. The
 * poster and the routing write to a journal, and when they share one it shows posted events,
 * routed events and reclaims in a single order. Entries may arrive from other threads, so the
 * journal is read under its condition's mutex or waited on. A test plays hardware events, lets the
 * capture drain, then reads the journal.
 */
#include "FerrovelApp/tests/RemoteControlSinkFixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>

#include "FerrovelCore/Input/EventCodec.h"

namespace ferrovel::sinktest {

void Journal::add(Entry entry) {
    condition_.change([&] { entries_.push_back(std::move(entry)); });
}

std::vector<Entry> Journal::entries() {
    std::lock_guard lock(condition_.mutex());
    return entries_;
}

// Filters a copy taken by entries(), so the lock is not held while the matches are collected.
std::vector<Entry> Journal::of(Entry::Kind kind) {
    std::vector<Entry> out;
    for (auto& e : entries())
        if (e.kind == kind)
            out.push_back(e);
    return out;
}

// Satisfied by count or more entries of the kind since the last clear(). It reads the list
// directly because entries() would lock the condition's mutex itself.
bool Journal::waitForCount(Entry::Kind kind, size_t count) {
    return condition_.waitFor([&] {
        size_t n = 0;
        for (const auto& e : entries_)
            n += e.kind == kind ? 1 : 0;
        return n >= count;
    });
}

void Journal::clear() {
    std::lock_guard lock(condition_.mutex());
    entries_.clear();
}

RecordingPoster::RecordingPoster(std::shared_ptr<Journal> journal) : journal_(std::move(journal)) {}

void RecordingPoster::post(const InputEvent& event) {
    journal_->add({Entry::Kind::posted, "", event, false});
}

RecordingRouting::RecordingRouting(std::shared_ptr<Journal> journal) : journal_(std::move(journal)) {}

void RecordingRouting::routeOutgoingInput(const std::string& peer, const Bytes& event, bool mustDeliver) {
    // Decoded back into an event, so tests compare fields instead of encoded bytes.
    journal_->add({Entry::Kind::routed, peer, EventCodec::decode(event), mustDeliver});
}

void RecordingRouting::localInputReclaim(const std::string& peer) {
    journal_->add({Entry::Kind::reclaim, peer, {}, false});
}

HeldRouting::HeldRouting(std::shared_ptr<Journal> journal) : journal_(std::move(journal)) {}

// Holds the calling thread inside the sink's forwarding until release(), or for 30 seconds at most
// so that a test that stops early can't hang forever. Entry is counted before the wait, which is
// what waitUntilEntered() looks for, and the journal is written only after it. The journal may be
// null.
void HeldRouting::routeOutgoingInput(const std::string& peer, const Bytes& event, bool mustDeliver) {
    condition_.change([&] { ++entered_; });
    condition_.waitFor([&] { return released_; }, std::chrono::seconds(30));
    if (journal_)
        journal_->add({Entry::Kind::routed, peer, EventCodec::decode(event), mustDeliver});
}

void HeldRouting::localInputReclaim(const std::string&) {}

bool HeldRouting::waitUntilEntered() {
    return condition_.waitFor([&] { return entered_ > 0; });
}

void HeldRouting::release() {
    // Never reset, so later calls pass straight through.
    condition_.change([&] { released_ = true; });
}

// Displays are numbered from 1 in the order of the frames: two frames give displays 1 and 2.
Machine machineWith(std::vector<Rect> frames) {
    Machine machine{MachineID(selfID), {}};
    uint32_t id = 1;
    for (const auto& frame : frames)
        machine.displays.push_back(Display{DisplayID(id++), frame, 1.0});
    return machine;
}

InputEvent keyEvent(InputEventType type, uint16_t keycode, uint64_t flags) {
    InputEvent e(type);
    e.setIntegerField(InputEventField::keyboardKeycode, keycode);
    e.setFlags(flags);
    return e;
}

InputEvent mouseEvent(InputEventType type, double x, double y, uint32_t button) {
    return *InputEvent::makeMouseEvent(type, {x, y}, button);
}

// Reduces events to type and key or button, so a key 3 event ends in "k3". Moves and other buttons
// are left out.
std::vector<std::string> keysAndButtons(const std::vector<InputEvent>& events) {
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

// With start false the sink stays null, so a test can adjust parts() and pass them to make()
// itself.
SinkFixture::SinkFixture(std::vector<Rect> frames, bool start)
    : topology(std::make_shared<MockDisplayTopology>(machineWith(std::move(frames)))) {
    if (start)
        make();
}

SinkFixture::~SinkFixture() {
    // The sink goes first, while the environment it uses still exists; then the event system gets
    // time to finish.
    sink.reset();
    env.events->waitUntilIdle(5'000'000'000);
}

RemoteControlSink::Parts SinkFixture::parts() {
    RemoteControlSink::Parts p;
    p.queues = env.queues;
    p.events = env.events;
    p.power = env.power;
    p.defaults = env.defaults;
    p.selfMachineID = selfID;
    p.dragTapGate = gate;
    // A new poster on each call, but always on the fixture's one journal.
    p.poster = std::make_shared<RecordingPoster>(journal);
    p.topology = topology;
    return p;
}

void SinkFixture::make(RemoteControlSink::Parts p) {
    sink = RemoteControlSink::make(std::move(p));
    sink->setManager(routing);
}

void SinkFixture::make() {
    make(parts());
}

void SinkFixture::play(const InputEvent& event) {
    env.events->injectHardwareEvent(event);
    // On failure this returns from play() only, so playAndDrain() would go on to its next event.
    ASSERT_TRUE(env.events->waitUntilIdle(5'000'000'000));
}

void SinkFixture::playAndDrain(const std::vector<InputEvent>& events) {
    for (const auto& e : events)
        play(e);
    // An idle event system doesn't mean the capture has forwarded everything, so it is drained
    // before a test reads the journal. The sink must exist by now.
    sink->capture()->drainForTest();
}

platform::InputEventLocation SinkFixture::cursor() const {
    return env.events->cursorLocation();
}

}  // namespace ferrovel::sinktest
