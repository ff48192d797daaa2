/*
 * Pins the exact text and timing of the lines that trace drive traffic, by calling the static
 * functions of DriveObservationTrace and comparing what they return. Sizes are reported between
 * beginObservation and endObservation, writes until endWriteProgress. These functions remember
 * earlier calls, so the order of calls within a test matters. Times are passed in as plain
 * numbers, so no test has to sleep.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "FerrovelDrive/Client/DriveObservationTrace.h"
#include "testsupport/Nanoseconds.h"
#include "testsupport/TraceCapture.h"

namespace ferrovel {
namespace {

// Traced lines show the first eight hex digits in upper case, so this ID appears as E621E1F8
// below.
const UUID traceShare = *UUID::parse("e621e1f8-c36c-495a-93fc-0c247a3e6e5f");
using ferrovel::nanoseconds::second;

class DriveObservationTraceTest : public ::testing::Test {
protected:
    // The trace state is static and outlives the fixture. Without a reset, a handle left over from
    // one test could turn another test's first write into a follow-on.
    void SetUp() override { DriveObservationTrace::resetForTests(); }
    void TearDown() override { DriveObservationTrace::resetForTests(); }
};

TEST_F(DriveObservationTraceTest, DescribesEachRequestThatChangesTheShare) {
    const DriveOperationID id{1};
    struct Row {
        DriveMessage message;
        std::optional<std::string> line;
    };
    // An empty optional means the request must give no line, as for a read-only open. A
    // set-attributes request gets a line even when it sets nothing, with empty brackets. Its last
    // field adds no word to the list: the first such row passes 0 there and still shows just size,
    // created and modified.
    const Row rows[] = {
        {DriveOpenRequest{id, traceShare, 42, DriveOpenModeBits::read | DriveOpenModeBits::write},
         "open(write) share=E621E1F8 node=42"},
        {DriveOpenRequest{id, traceShare, 42, DriveOpenModeBits::read}, std::nullopt},
        {DriveWriteRequest{id, traceShare, 3, 9, 8192, Bytes(4096)},
         "write share=E621E1F8 handle=3 off=8192 len=4096"},
        {DriveCreateFileRequest{id, traceShare, 1, "a.txt"}, "createFile share=E621E1F8 name=a.txt dir=1"},
        {DriveCreateDirectoryRequest{id, traceShare, 1, "d"}, "createDirectory share=E621E1F8 name=d dir=1"},
        {DriveRemoveRequest{id, traceShare, 5, "old"}, "remove share=E621E1F8 name=old dir=5"},
        {DriveRenameRequest{id, traceShare, 5, "a", 6, "b"}, "rename share=E621E1F8 a@5 \u2192 b@6"},
        {DriveSetAttributesRequest{id, traceShare, 9, 100, 1.0, 2.0, 0},
         "setAttributes share=E621E1F8 node=9 [size=100 created modified]"},
        {DriveSetAttributesRequest{id, traceShare, 9, std::nullopt, std::nullopt, 2.0, std::nullopt},
         "setAttributes share=E621E1F8 node=9 [modified]"},
        {DriveSetAttributesRequest{id, traceShare, 9}, "setAttributes share=E621E1F8 node=9 []"},
        {DriveSetXattrRequest{id, traceShare, 9, "user.x", Bytes(3)},
         "setXattr share=E621E1F8 node=9 name=user.x bytes=3"},
        {DriveRemoveXattrRequest{id, traceShare, 9, "user.x"},
         "removeXattr share=E621E1F8 node=9 name=user.x"},
        {DriveStatRequest{id, traceShare, 9}, std::nullopt},
        {DriveReadRequest{id, traceShare, 3, 9, 0, 10}, std::nullopt},
        {DriveManifestRequest{0}, std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(int(row.message.tag()));
        EXPECT_EQ(DriveObservationTrace::describeMutation(row.message), row.line);
    }
}

TEST_F(DriveObservationTraceTest, ThrottlesSizeAndWriteProgressLinesOnTheClock) {
    // The calls are built with the table but run in the loop, so building the table touches no
    // trace state.
    struct Step {
        const char* what;
        uint64_t now;
        std::function<std::optional<std::string>(uint64_t)> call;
        std::optional<std::string> expected;
    };
    const auto size = [](uint64_t node, uint64_t bytes) {
        return [=](uint64_t now) { return DriveObservationTrace::observeSize(traceShare, node, bytes, now); };
    };
    const auto write = [](uint64_t offset, uint64_t length) {
        return [=](uint64_t now) {
            return DriveObservationTrace::noteWriteProgress(traceShare, 3, length, now, offset);
        };
    };
    DriveObservationTrace::beginObservation(traceShare, 42, 0);
    // A repeated size stays silent until 2 s after the last line: that was at 10, so 10 + 2 s - 1
    // gives nothing and 10 + 2 s gives a line. Writes that follow on are held back but still
    // counted. The jump back is the fourth write, so its total is 4 * 4096 = 16384, and one second
    // later the fifth makes 20480.
    const Step steps[] = {
        {"a node never begun", 0, size(43, 100), std::nullopt},
        {"the first size", 10, size(42, 100), "size=100"},
        {"the same size soon after", 10 + 2 * second - 1, size(42, 100), std::nullopt},
        {"the same size 2 s on", 10 + 2 * second, size(42, 100), "size=100 (unchanged)"},
        {"a new size at once", 10 + 2 * second + 1, size(42, 200), "size=200"},
        {"the first write", 0, write(0, 4096), "first off=0 len=4096"},
        {"following on within the second", 100, write(4096, 4096), std::nullopt},
        {"following on again", 200, write(8192, 4096), std::nullopt},
        {"a jump back", 300, write(0, 4096), "RESTART off=0 len=4096 total=16384"},
        {"following on a second later", 300 + second, write(4096, 4096), "off=4096 len=4096 total=20480"},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        EXPECT_EQ(step.call(step.now), step.expected);
    }
    // A new size long past the 2 s would give a line if the node were still observed, so the
    // silence comes from the ended observation and not from the throttle.
    DriveObservationTrace::endObservation(traceShare, 42);
    EXPECT_EQ(DriveObservationTrace::observeSize(traceShare, 42, 300, 100 * second), std::nullopt);
}

TEST_F(DriveObservationTraceTest, ClosingAHandleTracesItsTotalOnlyWhileTracing) {
    DriveObservationTrace::noteWriteProgress(traceShare, 3, 4096, 0, 0);
    DriveObservationTrace::noteWriteProgress(traceShare, 3, 4096, 1, 4096);
    DriveObservationTrace::noteWriteProgress(traceShare, 3, 4096, 2, 8192);
    {
        // Three writes of 4096 bytes, the last at offset 8192, make both total and end 12288.
        // Comparing the whole list also shows that the second close adds no line.
        testsupport::TraceCapture trace;
        DriveObservationTrace::endWriteProgress(traceShare, 3);
        DriveObservationTrace::endWriteProgress(traceShare, 3);  // nothing left to close
        EXPECT_EQ(trace.lines(),
                  std::vector<std::string>{
                      "drive: serve write closed share=E621E1F8 handle=3 total=12288 end=12288"});
    }
    DriveObservationTrace::noteWriteProgress(traceShare, 4, 10, 0, 0);
    DebugTrace::setEnabled(false);
    DriveObservationTrace::endWriteProgress(traceShare, 4);  // forgotten although nothing is traced
    // Offset 10 continues the earlier 10 bytes at 0, and time 5 is within the same second, so a
    // remembered handle would stay silent here.
    EXPECT_EQ(DriveObservationTrace::noteWriteProgress(traceShare, 4, 10, 5, 10), "first off=10 len=10");

    EXPECT_EQ(DriveObservationTrace::statLine("client", traceShare, 7, "size=5"),
              "client stat share=E621E1F8 node=7 size=5");
    EXPECT_EQ(DriveObservationTrace::serveWriteLine(traceShare, 3, "first off=0 len=1"),
              "serve write share=E621E1F8 handle=3 first off=0 len=1");
}

}  // namespace
}  // namespace ferrovel
