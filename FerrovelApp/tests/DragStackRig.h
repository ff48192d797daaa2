/*
 * Builds a real DragStack whose collaborators are recording doubles, so a test can drive it and
 * read back what it did. The constructor fills DragStack::Parts with closures over the rig's own
 * fields and hands them to DragStack::make. When the stack calls the build closure, build()
 * creates a fresh set of doubles, appends it to built and returns it as components. One journal
 * and one queue factory serve all installations, so calls from successive ones land in a single
 * order.
 */
#pragma once
// A drag stack over the recording doubles: each installation's builder makes a fresh transport, payload
// host, seam committer, input authority, presenter and activity monitor (kept by the rig weakly, the
// newest also strongly for the test to drive), over the real deadline scheduler; the sink, the driver
// and the session manager are a few recorded cells.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "FerrovelApp/DragDetection/DragActivityMonitor.h"
#include "FerrovelApp/Model/DragStack.h"
#include "FerrovelApp/tests/DragStackDoubles.h"
#include "platform/Dispatch/DispatchQueue.h"

namespace ferrovel::drag_doubles {

// The closures given to the stack capture this, so the rig must stay at one address for as long as
// the stack can call them; don't copy or move it.
struct DragStackRig {
    // What one installation was built of.
    struct Built {
        std::shared_ptr<RecordingDragTransport> transport;
        std::shared_ptr<RecordingPayloadHost> payload;
        std::shared_ptr<RecordingInputAuthority> authority;
        std::shared_ptr<FakeDragActivityMonitor> monitor;
        std::shared_ptr<DispatchDragDeadlineScheduler> scheduler;
        // Neither flag is reset, so after an attach and a detach both are true.
        bool attached = false;
        bool detached = false;
    };

    std::shared_ptr<platform::DispatchQueueFactory> queues;
    std::shared_ptr<DragCallJournal> journal = std::make_shared<DragCallJournal>();
    std::shared_ptr<DragGestureTapGate> tapGate = std::make_shared<DragGestureTapGate>();
    MachineID self;
    std::set<MachineID> peers;

    // The newest installation's parts, and every installation's, in order.
    std::vector<std::shared_ptr<Built>> built;
    // Holds the wiring of the latest build only; each build overwrites it.
    std::optional<DragStackWiring> wiring;

    // The sink's cells.
    bool sinkPresent = true;
    std::optional<std::string> activePeer;
    // Both callbacks are empty until the stack sets them, and each setting replaces the pair.
    // Calling an empty one throws std::bad_function_call.
    std::function<void()> sinkMouseUp;
    std::function<void(const std::string&)> sinkControlLost;
    // What the driver and the session manager were told.
    std::vector<std::string> told;
    std::vector<std::string> notices;

    // Declared last so it is destroyed first, while the cells its closures use still exist.
    std::shared_ptr<DragStack> stack;

    DragStackRig(std::shared_ptr<platform::DispatchQueueFactory> factory, MachineID local,
                 std::set<MachineID> linked)
        : queues(std::move(factory)), self(std::move(local)), peers(std::move(linked)) {
        DragStack::Parts parts;
        parts.localMachineID = self;
        parts.mainQueue = queues->mainQueue();
        parts.tapGate = tapGate;
        parts.build = [this](const DragStackWiring& given) { return build(given); };
        // Read at each call, so a test can change sinkPresent or activePeer after construction.
        parts.hasSink = [this] { return sinkPresent; };
        parts.activePeer = [this] { return activePeer; };
        parts.setSinkDragCallbacks = [this](std::function<void()> up, std::function<void(const std::string&)> lost) {
            sinkMouseUp = std::move(up);
            sinkControlLost = std::move(lost);
        };
        // Generation 3 with dragging gives "driver.note(3,dragging)"; every other event is written
        // as ended.
        parts.noteTransferableDrag = [this](uint64_t generation, DragActivityEvent event) {
            told.push_back("driver.note(" + std::to_string(generation) +
                           (event == DragActivityEvent::dragging ? ",dragging)" : ",ended)"));
        };
        parts.setNativeDragProxyLive = [this](bool live, const std::string& peer) {
            told.push_back(std::string("manager.proxyLive(") + (live ? "true," : "false,") + peer + ")");
        };
        parts.peerName = [](const MachineID& m) { return "Mac " + m.raw; };
        parts.notifyDragNotice = [this](const std::string& sentence, const std::string& key) {
            notices.push_back(key + ": " + sentence);
        };
        // Stays null until make returns, so closures run during make can use the other fields but
        // not this one.
        stack = DragStack::make(std::move(parts));
    }

    DragStackComponents build(const DragStackWiring& given) {
        wiring = given;
        auto made = std::make_shared<Built>();
        made->transport = std::make_shared<RecordingDragTransport>(self, journal);
        // Peers are copied in here; changing the rig's set later affects only later builds.
        made->transport->setPeers(peers);
        made->payload = std::make_shared<RecordingPayloadHost>(self, journal);
        made->authority = std::make_shared<RecordingInputAuthority>(journal);
        made->monitor = std::make_shared<FakeDragActivityMonitor>();
        made->scheduler = std::make_shared<DispatchDragDeadlineScheduler>(*queues);
        built.push_back(made);
        DragStackComponents out;
        // The counter starts again with each build under the same default high word, so IDs can
        // repeat across installations.
        out.ids = std::make_shared<CountingDragIDs>();
        out.transport = made->transport;
        const std::weak_ptr<Built> weak = made;
        // The weak pointer keeps this closure from extending the Built's life. The journal line is
        // added even if the Built is gone.
        out.attachTransport = [weak, journal = journal] {
            journal->add("transport.attach()");
            if (const auto b = weak.lock())
                b->attached = true;
        };
        out.detachTransport = [weak, journal = journal] {
            journal->add("transport.detach()");
            if (const auto b = weak.lock())
                b->detached = true;
        };
        out.payload = made->payload;
        // Input and control are one object, so both sides share its committed gesture and call
        // list.
        out.input = made->authority;
        out.control = made->authority;
        out.seams = std::make_shared<RecordingSeamCommitter>(journal);
        out.scheduler = made->scheduler;
        out.feedback = std::make_shared<RecordingFeedbackPresenter>(journal);
        out.monitor = made->monitor;
        return out;
    }

    // Needs at least one build; back() on an empty vector is undefined.
    Built& latest() { return *built.back(); }
};

}  // namespace ferrovel::drag_doubles
