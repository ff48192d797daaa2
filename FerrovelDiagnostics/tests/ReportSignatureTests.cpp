/*
 * Checks how the text of a crash report becomes a signature. The builders put a report together as
 * a header line and a JSON body, ReportSignature::parse reduces that to an exception type and a
 * short list of frame strings, and compute turns these into a digest prefix. The digest is
 * compared with what the sha256sum program prints, so that program must be installed where the
 * tests run.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "FerrovelDiagnostics/Signature/ReportSignature.h"
#include "platform/Foundation/Process.h"

namespace ferrovel {
namespace {

using nlohmann::json;

// A null argument leaves its key out altogether, which lets a case tell a missing value from a
// wrong one: frame(nullptr, 3) gives an object with imageOffset alone.
json frame(json index, json offset) {
    json f = json::object();
    if (!index.is_null())
        f["imageIndex"] = index;
    if (!offset.is_null())
        f["imageOffset"] = offset;
    return f;
}

// The cases rely on this image order: index 0 is Ferrovel, 1 is libc.so.6, 2 is an image without a
// name, and 3 is already out of range.
json reportBody(json threads) {
    return {{"exception", {{"type", "EXC_BAD_ACCESS"}, {"signal", "SIGSEGV"}}},
            {"usedImages", json::array({{{"name", "Ferrovel"}}, {{"name", "libc.so.6"}}, json::object()})},
            {"threads", std::move(threads)}};
}

std::string ips(const json& document) {
    // The indented dump spreads the body over many lines, so only the first line feed may part
    // header from body.
    return "{\"app_name\":\"Ferrovel\",\"bug_type\":\"309\"}\n" + document.dump(2);
}

TEST(ReportSignatureDecoder, ReadsTheCrashingThread) {
    const json twoThreads =
        json::array({{{"frames", json::array({frame(0, 100)})}},
                     {{"triggered", true}, {"frames", json::array({frame(1, 200), frame(0, 300)})}}});
    // Offsets 0 to 7 make each frame distinct, so the expected list shows that the first five are
    // kept, in order.
    json eight = json::array();
    for (int i = 0; i < 8; ++i)
        eight.push_back(frame(0, i));
    // An image that cannot be resolved becomes "?" and the frame stays. An offset of 4096.0 counts
    // as an integer, while 1.5 is read like a missing one and gives +0.
    const struct {
        const char* what;
        json threads;
        std::vector<std::string> frames;
    } cases[] = {
        {"the triggered thread", twoThreads, {"libc.so.6+200", "Ferrovel+300"}},
        {"no thread triggered: the first",
         json::array({{{"triggered", false}, {"frames", json::array({frame(1, 7)})}},
                      {{"frames", json::array({frame(0, 8)})}}}),
         {"libc.so.6+7"}},
        {"eight frames give five",
         json::array({{{"triggered", true}, {"frames", eight}}}),
         {"Ferrovel+0", "Ferrovel+1", "Ferrovel+2", "Ferrovel+3", "Ferrovel+4"}},
        {"image index out of range, image without a name, index missing",
         json::array(
             {{{"frames", json::array({frame(3, 1), frame(2, 2), frame(nullptr, 3), frame(-1, 4)})}}}),
         {"?+1", "?+2", "?+3", "?+4"}},
        {"offset missing or not an integer",
         json::array({{{"frames", json::array({frame(0, nullptr), frame(0, 1.5)})}}}),
         {"Ferrovel+0", "Ferrovel+0"}},
        {"integral numbers and negative offsets",
         json::array({{{"frames", json::array({frame(1.0, -16), frame(0, 4096.0)})}}}),
         {"libc.so.6+-16", "Ferrovel+4096"}},
        {"triggered as a number does not count",
         json::array({{{"frames", json::array({frame(0, 1)})}},
                      {{"triggered", 1}, {"frames", json::array({frame(1, 2)})}}}),
         {"Ferrovel+1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto input = ReportSignature::parse(ips(reportBody(c.threads)));
        // An assertion and not an expectation, because the next checks dereference the optional.
        ASSERT_TRUE(input.has_value());
        EXPECT_EQ(input->exceptionType, "EXC_BAD_ACCESS");
        EXPECT_EQ(input->frames, c.frames);
    }
}

TEST(ReportSignatureDecoder, GivesNothingForWhatItCannotRead) {
    // Each variant below copies this readable body and spoils one thing, so a refusal can be put
    // down to that change.
    const json good = reportBody(json::array({{{"frames", json::array({frame(0, 1)})}}}));
    json noType = good;
    noType["exception"].erase("type");
    json typeNumber = good;
    typeNumber["exception"]["type"] = 11;
    json noFrames = good;
    noFrames["threads"][0].erase("frames");
    json framesNotObjects = good;
    framesNotObjects["threads"][0]["frames"] = json::array({1, 2});
    json noThreads = good;
    noThreads.erase("threads");
    // The first two cases hold a readable body and fail only for want of a line feed that ends the
    // header. In the UTF-8 case the byte C3 opens a two-byte character, but a quote follows it.
    const struct {
        const char* what;
        std::string text;
    } cases[] = {
        {"no line feed, valid JSON", good.dump()},
        {"a carriage return and line feed is no line feed", "{\"app_name\":\"Ferrovel\"}\r\n" + good.dump()},
        {"no exception type", ips(noType)},
        {"exception type not a string", ips(typeNumber)},
        {"thread without frames", ips(noFrames)},
        {"frames that are not objects", ips(framesNotObjects)},
        {"no threads", ips(noThreads)},
        {"body not JSON", "header\n{\"exception\":"},
        {"body a list", "header\n[]"},
        {"body deeply nested", "header\n" + std::string(100'000, '[') + std::string(100'000, ']')},
        {"body not UTF-8", "header\n{\"exception\":{\"type\":\"\xC3\"}}"},
        {"empty", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(ReportSignature::parse(c.text), std::nullopt);
    }
    // A line feed after a carriage return and line feed pair still starts the body.
    EXPECT_TRUE(ReportSignature::parse("header\r\nmore\n" + good.dump()).has_value());
}

TEST(ReportSignature, IsTheStartOfTheSHA256OfTheLines) {
    const CrashSignatureInput input{"EXC_BAD_ACCESS", {"Ferrovel+4242", "libc.so.6+-16", "?+0"}};
    platform::ProcessOptions options;
    // The hashed text is the type and then the frames, joined by line feeds with none at the end;
    // one more would change the digest.
    options.stdinBytes = "EXC_BAD_ACCESS\nFerrovel+4242\nlibc.so.6+-16\n?+0";
    const auto result = platform::runProcess({"sha256sum"}, options);
    ASSERT_TRUE(result.succeeded()) << result.standardError;
    // sha256sum prints the digest first, so 16 hex digits are its first 8 bytes.
    EXPECT_EQ(ReportSignature::compute(input), result.standardOutput.substr(0, 16));
    EXPECT_EQ(ReportSignature::compute(input), ReportSignature::compute(input));
    // One digit of one offset differs, 4243 for 4242.
    EXPECT_NE(ReportSignature::compute(input),
              ReportSignature::compute({"EXC_BAD_ACCESS", {"Ferrovel+4243", "libc.so.6+-16", "?+0"}}));
}

}  // namespace
}  // namespace ferrovel
