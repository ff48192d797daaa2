/*
 * Tests the property list reader and writer against Python's plistlib, through stored hex and by
 * running python3. The stored table is the expected output of the writer, the input of the reader,
 * the base for damaged samples and a set of scalars that the string array reader has to turn down.
 * On input it cannot accept, the reader returns an empty optional and does not throw, so the fuzz
 * tests feed it damaged bytes and check only what it still accepts. Two of the tests need a
 * python3 program that can be started.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "platform/Foundation/Process.h"
#include "platform/Foundation/PropertyList.h"

namespace ferrovel::platform {
namespace {

std::vector<uint8_t> fromHex(std::string_view hex) {
    std::vector<uint8_t> out;
    // The test is i + 1 < size, not i < size - 1, because the unsigned subtraction would wrap
    // around for an empty string. A last odd digit is left out.
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return out;
}

std::string toHex(const std::vector<uint8_t>& bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (uint8_t b : bytes) {
        // The high half comes first, so 0xe9 gives "e9". The digits are lower case because the
        // results are compared with the output of Python's hex().
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

// Expected bytes made outside our code, by Python's standard library:
//   python3 -c 'import plistlib; print(plistlib.dumps(VALUE, fmt=plistlib.FMT_BINARY).hex())'
struct Fixture {
    const char* what;
    // The type held matters as much as the value: the round trip compares variants, and those
    // differ when one holds an integer and the other a double. That is why integers are spelled
    // int64_t{...}.
    PropertyListScalar value;
    const char* hex;
};
// Order matters: a test below picks "abc" by its index, 13, so a new row belongs after that one.
// The values sit at the format's size steps: 255 is the last integer of one byte, 256 needs two,
// 65536 four and 2^32 eight, and negative ones take eight. A string of 15 characters is the first
// whose length no longer fits beside the type in the marker byte.
const Fixture fixtures[] = {
    {"true", true, "62706c697374303009080000000000000101000000000000000100000000000000000000000000000009"},
    {"false", false, "62706c697374303008080000000000000101000000000000000100000000000000000000000000000009"},
    {"0", int64_t{0}, "62706c6973743030100008000000000000010100000000000000010000000000000000000000000000000a"},
    {"255", int64_t{255}, "62706c697374303010ff08000000000000010100000000000000010000000000000000000000000000000a"},
    {"256", int64_t{256}, "62706c697374303011010008000000000000010100000000000000010000000000000000000000000000000b"},
    {"65536", int64_t{65536},
     "62706c6973743030120001000008000000000000010100000000000000010000000000000000000000000000000d"},
    {"2^32", int64_t{4294967296},
     "62706c6973743030130000000100000000080000000000000101000000000000000100000000000000000000000000000011"},
    {"-1", int64_t{-1},
     "62706c697374303013ffffffffffffffff080000000000000101000000000000000100000000000000000000000000000011"},
    {"-2^63", std::numeric_limits<int64_t>::min(),
     "62706c6973743030138000000000000000080000000000000101000000000000000100000000000000000000000000000011"},
    {"1.5", 1.5, "62706c6973743030233ff8000000000000080000000000000101000000000000000100000000000000000000000000000011"},
    {"0.1", 0.1, "62706c6973743030233fb999999999999a080000000000000101000000000000000100000000000000000000000000000011"},
    {"3.0", 3.0, "62706c6973743030234008000000000000080000000000000101000000000000000100000000000000000000000000000011"},
    {"empty string", std::string(), "62706c697374303050080000000000000101000000000000000100000000000000000000000000000009"},
    {"abc", std::string("abc"),
     "62706c69737430305361626308000000000000010100000000000000010000000000000000000000000000000c"},
    {"15 characters", std::string(15, 'a'),
     "62706c69737430305f100f61616161616161616161616161616108000000000000010100000000000000010000000000000000000000000"
     "000001a"},
    {"caf\xC3\xA9", std::string("caf\xC3\xA9"),
     "62706c69737430306400630061006600e9080000000000000101000000000000000100000000000000000000000000000011"},
    {"emoji", std::string("\xF0\x9F\x98\x80"),
     "62706c697374303062d83dde0008000000000000010100000000000000010000000000000000000000000000000d"},
};

TEST(PropertyListCodec, WritesTheBytesOfTheStandardWriterAndReadsThemBack) {
    for (const auto& f : fixtures) {
        SCOPED_TRACE(f.what);
        auto bytes = encodeBinaryPropertyList(f.value);
        ASSERT_TRUE(bytes);
        EXPECT_EQ(toHex(*bytes), f.hex);
        // Decodes the stored bytes and not those just written, so a mistake shared by writer and
        // reader cannot cancel itself out.
        auto back = decodeBinaryPropertyList(fromHex(f.hex));
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, f.value);
    }
}

TEST(PropertyListCodec, ReadsNoneForObjectsThatAreNotScalarsAndForDamage) {
    struct Case { const char* what; std::vector<uint8_t> bytes; };
    auto good = fromHex(fixtures[13].hex);  // "abc"
    const std::vector<uint8_t> truncated(good.begin(), good.end() - 1);
    auto badOffset = good;
    // A binary list ends in a 32-byte trailer whose last 8 bytes are the table's offset, high byte
    // first. Changing the lowest byte is enough to make the offset 240, far past the end of so
    // short a list.
    badOffset[good.size() - 1] = 0xF0;  // offset table beyond the end
    auto badTop = good;
    // Counted from the end, byte 9 is the lowest byte of the top object's index. This list holds
    // one object, so 0 is the only index that works.
    badTop[good.size() - 9] = 5;  // top object beyond the object count
    auto badSize = good;
    // 32 - 26 = 6, so this is trailer byte 6, the width of an entry in the offset table.
    badSize[good.size() - 26] = 3;  // offset size 3
    auto xml = std::vector<uint8_t>{'<', '?', 'x', 'm', 'l'};
    const Case cases[] = {
        // python3 -c 'import plistlib, datetime; print(plistlib.dumps([1] / {"a": 1} / b"xy" /
        //   datetime.datetime(2020, 1, 1), fmt=plistlib.FMT_BINARY).hex())'
        {"array", fromHex("62706c6973743030a1011001080a000000000000010100000000000000020000000000000000000000000000000c")},
        {"dictionary", fromHex("62706c6973743030d1010251611001080b0d000000000000010100000000000000030000000000000000000000"
                               "000000000f")},
        {"data", fromHex("62706c697374303042787908000000000000010100000000000000010000000000000000000000000000000b")},
        {"date", fromHex("62706c69737430303341c1de0c40000000080000000000000101000000000000000100000000000000000000000000"
                         "000011")},
        {"three bytes", {1, 2, 3}},
        {"empty", {}},
        {"truncated trailer", truncated},
        {"offset table past the end", badOffset},
        {"top object past the count", badTop},
        {"offset size 3", badSize},
        {"not binary", xml},
        {"lone surrogate", fromHex("62706c697374303061d83d080000000000000101000000000000000100000000000000000000000000000000b")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(decodeBinaryPropertyList(c.bytes), std::nullopt);
    }
    // 0xC3 opens a two-byte UTF-8 sequence that is cut off here. The writer returns none for text
    // it cannot convert.
    EXPECT_EQ(encodeBinaryPropertyList(std::string("\xC3")), std::nullopt);
}

// Python reads what we write, and writing the same value again gives our bytes exactly.
TEST(PropertyListCodec, PythonReadsWhatWeWrite) {
    struct Case { PropertyListScalar value; const char* pythonType; };
    std::string accented = "na\xC3\xAFve \xE2\x80\x94 ";
    // The eight characters so far and 200 more make 208, a length that still fits in one byte,
    // while the 300 letters of the case before it need two. Text outside ASCII is counted in
    // UTF-16 units, not in UTF-8 bytes.
    accented.append(200, 'y');
    const Case cases[] = {
        {true, "bool"}, {int64_t{-5}, "int"}, {int64_t{1} << 40, "int"}, {2.25, "float"},
        {std::string(300, 'x'), "str"}, {accented, "str"},
    };
    // One interpreter reads every case, one hex-encoded list per line, and answers a line for each.
    std::string lists;
    std::string expected;
    for (const auto& c : cases) {
        auto bytes = encodeBinaryPropertyList(c.value);
        ASSERT_TRUE(bytes);
        EXPECT_EQ(decodeBinaryPropertyList(*bytes), c.value);
        lists.append(toHex(*bytes)).append("\n");
        // Python has to name the type and give back the same bytes, so an expected line is the
        // type name, a space and the hex just sent.
        expected.append(c.pythonType).append(" ").append(toHex(*bytes)).append("\n");
    }
    ProcessOptions options;
    options.stdinBytes.assign(lists.begin(), lists.end());
    auto result = runProcess({"python3", "-c",
                              "import plistlib, sys\n"
                              "for line in sys.stdin:\n"
                              "    v = plistlib.loads(bytes.fromhex(line.strip()))\n"
                              "    print(type(v).__name__, plistlib.dumps(v, fmt=plistlib.FMT_BINARY).hex())"},
                             options);
    ASSERT_TRUE(result.succeeded()) << result.standardError;
    EXPECT_EQ(result.standardOutput, expected);
}

TEST(PropertyListFuzz, DamagedListsNeverCrashTheReader) {
    // The fixed seed repeats the same damage on each run, so a failure can be reproduced.
    std::mt19937 random(7);
    for (const auto& f : fixtures) {
        const auto good = fromHex(f.hex);
        for (int round = 0; round < 400; ++round) {
            auto bytes = good;
            // One to four bytes are overwritten. A write may hit the same byte twice or put the
            // old value back, so a list can come through unharmed; that is why nothing here
            // expects the decoding to fail.
            const int flips = 1 + static_cast<int>(random() % 4);
            for (int k = 0; k < flips; ++k) bytes[random() % bytes.size()] = static_cast<uint8_t>(random());
            // About one round in five is also cut, to a length from 0 to size - 1. This has to
            // follow the overwriting, which takes a remainder by the size and so needs a list that
            // is not empty.
            if (random() % 5 == 0) bytes.resize(random() % bytes.size());
            auto value = decodeBinaryPropertyList(bytes);
            if (value) {
                // Anything read is a scalar that can be written again.
                if (auto* s = std::get_if<std::string>(&*value)) {
                    // The writer refuses invalid UTF-8, so its success shows that the reader hands
                    // out valid text only.
                    EXPECT_TRUE(encodeBinaryPropertyList(*s));
                }
            }
        }
    }
}

// Lists of strings as Python writes them, in both forms, read back; anything else reads as none.
TEST(PropertyListCodec, ReadsArraysOfStringsAsPythonWritesThem) {
    // The first array has characters beyond ASCII, one of which needs a surrogate pair in UTF-16.
    // The second is empty. The third has characters that XML treats specially, and a long string.
    const std::vector<std::vector<std::string>> arrays{
        {"/tmp/a b", "/Users/na\xC3\xAFve \xE2\x80\x94 \xF0\x9F\x98\x80"},
        {},
        {"a & b < c > \"d\" 'e'", std::string(300, 'x')},
    };
    std::string lines;
    for (const auto& array : arrays) {
        // Strings travel as hex joined by tabs, so nothing inside them can be taken for a
        // separator. An empty array becomes an empty line, which the script reads as []; an array
        // of one empty string would look the same, so the cases contain none.
        for (size_t i = 0; i < array.size(); ++i)
            lines.append(i ? "\t" : "").append(toHex(std::vector<uint8_t>(array[i].begin(), array[i].end())));
        lines.append("\n");
    }
    ProcessOptions options;
    options.stdinBytes.assign(lines.begin(), lines.end());
    auto result = runProcess({"python3", "-c",
                              "import plistlib, sys\n"
                              "for line in sys.stdin:\n"
                              "    line = line.rstrip('\\n')\n"
                              "    v = [bytes.fromhex(h).decode() for h in line.split('\\t')] if line else []\n"
                              "    for f in (plistlib.FMT_BINARY, plistlib.FMT_XML):\n"
                              "        print(plistlib.dumps(v, fmt=f).hex())"},
                             options);
    ASSERT_TRUE(result.succeeded()) << result.standardError;
    std::vector<std::string> written;
    std::string rest = result.standardOutput;
    // Copies the text before each line end, then erases it together with the line end, so the next
    // search starts at the next line.
    for (size_t end; (end = rest.find('\n')) != std::string::npos; rest.erase(0, end + 1))
        written.push_back(rest.substr(0, end));
    ASSERT_EQ(written.size(), arrays.size() * 2);
    for (size_t i = 0; i < written.size(); ++i)
        EXPECT_EQ(decodePropertyListStrings(fromHex(written[i])), arrays[i / 2]) << written[i];

    const auto text = [](std::string xml) { return std::vector<uint8_t>(xml.begin(), xml.end()); };
    // One bad item refuses the whole list; there is no partial result. References to character 0
    // and to a surrogate name no legal XML character, and the byte 0xff cannot occur in UTF-8.
    const char* refused[] = {
        "<plist><array><string>a</string><integer>1</integer></array></plist>",
        "<plist><array><string>a&bogus;</string></array></plist>",
        "<plist><array><string>a&#0;</string></array></plist>",
        "<plist><array><string>a&#xD800;</string></array></plist>",
        "<plist><array><string>\xff</string></array></plist>",
        "<plist><array><string>a</string></array></plist> trailing",
        "<plist><dict/></plist>",
        "",
    };
    for (const char* xml : refused)
        EXPECT_FALSE(decodePropertyListStrings(text(xml))) << xml;
    // The string fixtures are refused as well: a lone string is not taken for an array of one.
    for (const auto& f : fixtures)
        EXPECT_FALSE(decodePropertyListStrings(fromHex(f.hex))) << "a scalar is no array";
}

TEST(PropertyListFuzz, DamagedArraysNeverCrashTheReader) {
    std::mt19937 random(11);
    // Stored as hex, so this test runs without Python.
    const auto good = fromHex(
        "62706c6973743030a20102582f746d702f61206268002f00550073006500720073002f00e9080b1400000000000001"
        "01000000000000000300000000000000000000000000000025");
    for (int round = 0; round < 2000; ++round) {
        auto bytes = good;
        const int flips = 1 + static_cast<int>(random() % 4);
        for (int k = 0; k < flips; ++k) bytes[random() % bytes.size()] = static_cast<uint8_t>(random());
        if (random() % 5 == 0) bytes.resize(random() % bytes.size());
        if (auto strings = decodePropertyListStrings(bytes)) {
            // Damage can make several references name the same string, but each reference takes at
            // least one byte. More strings than bytes would mean that a damaged count had been
            // believed.
            EXPECT_LE(strings->size(), bytes.size());
        }
    }
}

}  // namespace
}  // namespace ferrovel::platform
