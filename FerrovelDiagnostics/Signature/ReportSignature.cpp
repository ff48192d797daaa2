/*
 * Turns a crash report's text into a short fingerprint in two steps. The first skips the header
 * line, parses the rest as JSON and picks out the exception type and the leading frames of one
 * thread; the second hashes those strings. Missing parts that would leave nothing to identify the
 * crash give none, while a missing image name or offset gets a placeholder so the frame still
 * counts. The steps share no state beyond the input struct passed between them.
 */
#include "FerrovelDiagnostics/Signature/ReportSignature.h"

#include <cmath>
#include <cstdint>
#include <nlohmann/json.hpp>

#include "platform/CryptoKit/Crypto.h"

namespace ferrovel {

using nlohmann::json;

namespace {

// Part of what the signature means: a different limit gives crashes with longer stacks a new
// signature, which no longer matches one computed before.
constexpr size_t maxFrames = 5;

// A number with an exact integer value that fits 64 bits.
std::optional<int64_t> integerValue(const json& value) {
    // Tested first because the library also reports unsigned values as integers; a value above
    // INT64_MAX would otherwise turn negative in the signed branch.
    if (value.is_number_unsigned()) {
        const auto u = value.get<uint64_t>();
        if (u > uint64_t(INT64_MAX))
            return std::nullopt;
        return static_cast<int64_t>(u);
    }
    if (value.is_number_integer())
        return value.get<int64_t>();
    if (value.is_number_float()) {
        const double d = value.get<double>();
        // The upper bound is strict because 2^63 is a valid double but one more than int64_t
        // holds, and casting it would be undefined. So 4242.0 gives 4242, while 4242.5, NaN and
        // infinity give none.
        if (std::trunc(d) == d && d >= -9223372036854775808.0 && d < 9223372036854775808.0)
            return static_cast<int64_t>(d);
    }
    return std::nullopt;
}

// The member as a list of objects; empty when it is missing, not a list, or holds anything else.
std::vector<const json*> objectList(const json& object, const char* key) {
    // The pointers refer into the parsed document, so it must outlive the list and stay unchanged.
    std::vector<const json*> out;
    const auto it = object.find(key);
    if (it == object.end() || !it->is_array())
        return out;
    for (const auto& item : *it) {
        // One bad item empties the whole list: skipping it would shift the later items, and frames
        // address images by position.
        if (!item.is_object())
            return {};
        out.push_back(&item);
    }
    return out;
}

// Where the body starts: after the first line feed that is not the end of a carriage return and line
// feed pair (that pair is one character, not a line feed).
std::optional<size_t> bodyStart(std::string_view text) {
    // In "a\r\nb\n{}" the feed at 2 belongs to a pair and is passed over; the one at 4 counts, so
    // the body starts at 5.
    for (size_t i = 0; i < text.size(); ++i)
        if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r'))
            return i + 1;
    return std::nullopt;
}

}  // namespace

namespace ReportSignature {

std::optional<CrashSignatureInput> parse(std::string_view ips) {
    const auto start = bodyStart(ips);
    if (!start)
        return std::nullopt;
    const std::string_view body = ips.substr(*start);
    // The last argument turns exceptions off, so malformed JSON comes back as a discarded value.
    const json document = json::parse(body.begin(), body.end(), nullptr, false);
    if (document.is_discarded() || !document.is_object())
        return std::nullopt;
    const auto exception = document.find("exception");
    if (exception == document.end() || !exception->is_object())
        return std::nullopt;
    const auto type = exception->find("type");
    if (type == exception->end() || !type->is_string())
        return std::nullopt;

    // An absent or malformed image list is not a failure; every frame is then named "?".
    const auto images = objectList(document, "usedImages");
    const auto threads = objectList(document, "threads");
    if (threads.empty())
        return std::nullopt;
    // The first thread stands in when none is marked. A mark counts only as a JSON true, so a 1 is
    // ignored.
    const json* chosen = threads.front();
    for (const json* thread : threads) {
        const auto triggered = thread->find("triggered");
        if (triggered != thread->end() && triggered->is_boolean() && triggered->get<bool>()) {
            chosen = thread;
            break;
        }
    }
    CrashSignatureInput input{type->get<std::string>(), {}};
    for (const json* frame : objectList(*chosen, "frames")) {
        if (input.frames.size() == maxFrames)
            break;
        const auto indexValue = frame->find("imageIndex");
        const auto offsetValue = frame->find("imageOffset");
        // -1 stands for a missing or non-integer index and fails the range check below.
        const int64_t index =
            indexValue != frame->end() ? integerValue(*indexValue).value_or(-1) : int64_t{-1};
        const int64_t offset =
            offsetValue != frame->end() ? integerValue(*offsetValue).value_or(0) : int64_t{0};
        std::string name = "?";
        if (index >= 0 && uint64_t(index) < images.size()) {
            const auto n = images[size_t(index)]->find("name");
            if (n != images[size_t(index)]->end() && n->is_string())
                name = n->get<std::string>();
        }
        // With "Ferrovel" as image 0, index 0 and offset 4242 give "Ferrovel+4242"; index 7 in a
        // list of three images gives "?+4242".
        input.frames.push_back(name + "+" + std::to_string(offset));
    }
    if (input.frames.empty())
        return std::nullopt;
    return input;
}

std::string compute(const CrashSignatureInput& input) {
    // The line feed keeps neighbours apart: without it "A+1", "2+3" and "A+12", "+3" would join to
    // the same text.
    std::string joined = input.exceptionType;
    for (const auto& frame : input.frames)
        joined += "\n" + frame;
    const auto digest = platform::SHA256::hash(
        platform::CryptoView(reinterpret_cast<const uint8_t*>(joined.data()), joined.size()));
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    // Eight bytes at two digits each make 16 digits, high half first: 0x4F gives "4", then "f".
    for (size_t i = 0; i < 8; ++i) {
        out.push_back(hex[digest[i] >> 4]);
        out.push_back(hex[digest[i] & 0xF]);
    }
    return out;
}

}  // namespace ReportSignature

}  // namespace ferrovel
