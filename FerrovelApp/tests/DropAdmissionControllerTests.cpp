/*
 * Checks whether a declared drop may start, given the free space a test sets and the tickets
 * already held. AdmissionRig turns a thrown refusal into a value, so tests can compare both
 * outcomes, and it counts how often the space is read. Two tests leave the space unset at first,
 * which lets tickets of any size through, and set a figure once the load is built up. The last
 * test reads a real volume instead of using the rig.
 */
#include <gtest/gtest.h>

#include <sys/statvfs.h>

#include <atomic>
#include <cerrno>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "FerrovelApp/CrossedDrop/DropAdmissionController.h"
#include "testsupport/TemporaryFolder.h"
#include "testsupport/TraceCapture.h"

using namespace ferrovel;
using Refusal = DropAdmissionRefusal::Kind;
using Ticket = DropAdmissionController::Ticket;

namespace {

// A controller over a free space the test sets, counting how often it is read.
struct AdmissionRig {
    // Empty means the free space could not be read, in which case the controller does not refuse
    // for lack of it.
    std::optional<uint64_t> available;
    std::atomic<int> reads{0};
    // Declared after the fields its callback reaches through `this`, so the rig must also stay
    // where it was built.
    DropAdmissionController controller{[this] {
        ++reads;
        return available;
    }};

    // The ticket, or the refusal.
    std::variant<Ticket, Refusal> admit(uint64_t declared, bool isDirectory = false) {
        try {
            return controller.admit(declared, isDirectory);
        } catch (const DropAdmissionRefusal& refusal) {
            return refusal.kind();
        }
    }
};

bool refusedAs(const std::variant<Ticket, Refusal>& outcome, Refusal kind) {
    // The kind of alternative is tested first because std::get throws when the outcome is a
    // ticket.
    return std::holds_alternative<Refusal>(outcome) && std::get<Refusal>(outcome) == kind;
}

}  // namespace

TEST(DropAdmissionController, AdmitsWhatFitsBesideWhatIsInFlight) {
    constexpr uint64_t max = std::numeric_limits<uint64_t>::max();
    struct Case {
        const char* what;
        std::optional<uint64_t> available;
        std::vector<uint64_t> inFlight;
        uint64_t declared;
        bool admitted;
    };
    // In the overflow case 2 + (2^64 - 2) is 2^64, which wraps to 0 in 64 bits and would then seem
    // to fit.
    const Case cases[] = {
        {"exactly the free space", 1'000, {}, 1'000, true},
        {"one byte more", 1'000, {}, 1'001, false},
        {"one more than what is left beside 600 in flight", 1'000, {600}, 401, false},
        {"what is left beside 600 in flight", 1'000, {600}, 400, true},
        {"a sum that overflows", max, {2}, max - 1, false},
        {"a volume of 2^64 bytes", max, {}, max, true},
        {"no reading: any size", std::nullopt, {max, max}, max, true},
        {"nothing free", 0, {}, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        AdmissionRig rig;
        // The space is still unset here, so these tickets are granted whatever their size.
        for (uint64_t bytes : c.inFlight)
            ASSERT_TRUE(std::holds_alternative<Ticket>(rig.admit(bytes)));
        rig.available = c.available;
        // Forgets the reads made for the tickets above, so the check below shows one read for one
        // admission.
        rig.reads = 0;
        const auto outcome = rig.admit(c.declared);
        EXPECT_EQ(rig.reads, 1);
        if (c.admitted)
            EXPECT_TRUE(std::holds_alternative<Ticket>(outcome));
        else
            EXPECT_TRUE(refusedAs(outcome, Refusal::notEnoughFreeSpace));
    }
}

TEST(DropAdmissionController, InFlightBeyondSixtyFourBitsIsRefused) {
    // Admitted while the free space could not be read, the tickets in flight add up past 2^64 bytes.
    AdmissionRig rig;
    constexpr uint64_t max = std::numeric_limits<uint64_t>::max();
    ASSERT_TRUE(std::holds_alternative<Ticket>(rig.admit(max)));
    ASSERT_TRUE(std::holds_alternative<Ticket>(rig.admit(max)));
    rig.available = max;
    testsupport::TraceCapture trace;
    // Two tickets of 2^64 - 1 bytes would wrap to 2^64 - 2 and seem to leave room for a drop of 0
    // bytes. The refusal must come all the same, and the trace shows the total held at the 64-bit
    // maximum.
    EXPECT_TRUE(refusedAs(rig.admit(0), Refusal::notEnoughFreeSpace));
    EXPECT_EQ(
        trace.messages("drag-proxy"),
        std::vector<std::string>{"drop admission refused — 0 B declared, 18446744073709551615 B already in "
                                 "flight, 18446744073709551615 B available"});
}

TEST(DropAdmissionController, AFifthItemIsRefusedBeforeSpaceIsWeighed) {
    AdmissionRig rig;
    rig.available = 1'000;
    std::vector<Ticket> tickets;
    for (int i = 0; i < 4; ++i)
        tickets.push_back(std::get<Ticket>(rig.admit(100)));
    EXPECT_EQ(tickets[0], (Ticket{1, 100}));
    EXPECT_EQ(tickets[3], (Ticket{4, 100}));

    testsupport::TraceCapture trace;
    EXPECT_TRUE(refusedAs(rig.admit(100), Refusal::tooManyConcurrentTransfers));
    // Short of space as well: the cap still decides.
    EXPECT_TRUE(refusedAs(rig.admit(10'000), Refusal::tooManyConcurrentTransfers));
    const std::string capLine = "drop admission refused — 4 transfers already in flight, cap is 4";
    EXPECT_EQ(trace.messages("drag-proxy"), (std::vector<std::string>{capLine, capLine}));

    // A refusal took nothing: one release makes room, and ids go on from 5, never reused.
    rig.controller.release(tickets[1]);
    rig.controller.release(tickets[1]);  // a second release changes nothing
    // 300 B remain in flight after the release, so 600 more fit within 1,000 and fill the fourth
    // place again. Had the second release freed another place, the next admission would not meet
    // the cap.
    EXPECT_EQ(std::get<Ticket>(rig.admit(600)), (Ticket{5, 600}));
    EXPECT_TRUE(refusedAs(rig.admit(100), Refusal::tooManyConcurrentTransfers));
    trace.clear();
    // In flight now: 100 + 100 + 100 + 600 of 1,000.
    rig.controller.release(tickets[0]);
    // 800 + 201 is one byte over 1,000. The 200 admitted below lands exactly on it and takes id 6,
    // so the refusals in between used no ids.
    EXPECT_TRUE(refusedAs(rig.admit(201), Refusal::notEnoughFreeSpace));
    EXPECT_EQ(trace.messages("drag-proxy"),
              std::vector<std::string>{
                  "drop admission refused — 201 B declared, 800 B already in flight, 1000 B available"});
    EXPECT_EQ(std::get<Ticket>(rig.admit(200)), (Ticket{6, 200}));
}

TEST(DropAdmissionController, AFolderIsRefusedWithoutReadingTheSpace) {
    AdmissionRig rig;
    rig.available = std::numeric_limits<uint64_t>::max();
    testsupport::TraceCapture trace;
    // One byte would fit in this space, so only the folder flag can cause the refusal. It comes
    // before any read and leaves no trace line.
    EXPECT_TRUE(refusedAs(rig.admit(1, true), Refusal::directoryPayload));
    EXPECT_EQ(rig.reads, 0);
    EXPECT_TRUE(trace.lines().empty());
    EXPECT_EQ(std::get<Ticket>(rig.admit(1)).id, 1u);  // the refusal used no id
    EXPECT_STREQ(DropAdmissionRefusal(Refusal::directoryPayload).what(), "directoryPayload");
    EXPECT_STREQ(DropAdmissionRefusal(Refusal::notEnoughFreeSpace).what(), "notEnoughFreeSpace");
    EXPECT_STREQ(DropAdmissionRefusal(Refusal::tooManyConcurrentTransfers).what(),
                 "tooManyConcurrentTransfers");
}

TEST(DropAdmissionController, ReadsTheReceivingVolume) {
    testsupport::TemporaryFolder folder;
    auto files = std::make_shared<platform::FaultyFileCalls>();
    const auto available = DropAdmissionController::volumeAvailableBytes(*files, folder.path());
    struct statvfs info {};
    ASSERT_EQ(::statvfs(folder.path().c_str(), &info), 0);
    ASSERT_TRUE(available);
    // The volume is shared with the rest of the machine: its free space moves, but not by much.
    const uint64_t expected = static_cast<uint64_t>(info.f_bavail) * info.f_frsize;
    EXPECT_NEAR(static_cast<double>(*available), static_cast<double>(expected), 64.0 * 1'048'576);

    files->failCall(platform::FileCalls::Call::fstatvfs, EIO);
    EXPECT_FALSE(DropAdmissionController::volumeAvailableBytes(*files, folder.path()));
    EXPECT_FALSE(DropAdmissionController::volumeAvailableBytes(*files, folder.path() / "missing"));
    // The missing folder accounts for the one open without a close. The call whose fstatvfs failed
    // must still have closed its descriptor, or the difference would be larger.
    EXPECT_EQ(files->count(platform::FileCalls::Call::close),
              files->count(platform::FileCalls::Call::openAt) - 1);
}
