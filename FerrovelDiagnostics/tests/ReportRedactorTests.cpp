#include <gtest/gtest.h>
#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "FerrovelDiagnostics/Redaction/ReportRedactor.h"

namespace ferrovel {
namespace {

struct RedactionCase {
    const char* what;
    std::string input;
    std::string expected;
};

void expectRedacts(const ReportRedactor& redactor, const std::vector<RedactionCase>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(redactor.redact(c.input), c.expected);
    }
}

TEST(ReportRedactor, IdentifierKeysInEveryForm) {
    const ReportRedactor redactor("", "", {}, {});
    expectRedacts(
        redactor,
        {
            {"JSON pair, spaces around the colon", R"({"deviceIdentifierForVendor" : "A1B2-C3"})",
             R"({"deviceIdentifierForVendor":"<redacted>"})"},
            {"JSON pair, empty value", R"({"bootSessionUUID":""})", R"({"bootSessionUUID":"<redacted>"})"},
            {"single-quoted pair", "{'sleepWakeUUID': 'X1-Y2'}", "{'sleepWakeUUID':'<redacted>'}"},
            {"property-list pair", "<key>crashReporterKey</key>\n\t<string>5f3e aa</string>",
             "<key>crashReporterKey</key><string><redacted></string>"},
            {"bare pair ending at a semicolon", "crashReporterKey=abc123;next",
             "crashReporterKey = <redacted>;next"},
            {"bare pair with a colon", "sleepWakeUUID: 77-AA, more", "sleepWakeUUID = <redacted>, more"},
            {"bare pair ending at a brace", "{bootSessionUUID = q1}", "{bootSessionUUID = <redacted>}"},
            {"key inside a longer word", "mycrashReporterKey=abc crashReporterKeys=abc",
             "mycrashReporterKey=abc crashReporterKeys=abc"},
            {"key with no value", "crashReporterKey is absent", "crashReporterKey is absent"},
            {"empty text", "", ""},
        });
}

TEST(ReportRedactor, MachineTokensAndIdentifiers) {
    const ReportRedactor redactor("", "", {}, {"ABCDEF", " ABCDEF123456\n", "short", "ABCDEF"});
    EXPECT_EQ(redactor.machineIDsLongestFirst(),
              (std::vector<std::string>{"ABCDEF123456", "ABCDEF", "ABCDEF"}));
    expectRedacts(
        redactor,
        {
            {"system token", "peer m-0123456789abcdef01234567 left", "peer <redacted-machine> left"},
            {"token of 23 digits", "m-0123456789abcdef0123456", "m-0123456789abcdef0123456"},
            {"token of 25 digits", "m-0123456789abcdef012345678", "m-0123456789abcdef012345678"},
            {"upper-case token", "m-0123456789FEDCBA01234567", "m-0123456789FEDCBA01234567"},
            {"nested identifiers, the longer wins", "id ABCDEF123456 and ABCDEF",
             "id <machine-id> and <machine-id>"},
            {"identifier without boundaries", "xABCDEF1234567", "x<machine-id>7"},
            {"identifier shorter than six kept", "short", "short"},
        });
}

TEST(ReportRedactor, HomeFolderAndItsSiblings) {
    const ReportRedactor redactor("/home/anna/", "", {}, {});
    EXPECT_EQ(redactor.homeDirectory(), "/home/anna");
    expectRedacts(redactor, {
                                {"a subfolder", "open /home/anna/Documents/a.txt", "open ~/Documents/a.txt"},
                                {"the home itself", "cwd=/home/anna", "cwd=~"},
                                {"followed by a full stop", "in /home/anna. Then", "in ~. Then"},
                                {"sibling with a digit", "/home/anna2/x", "/home/anna2/x"},
                                {"sibling with a dash", "/home/anna-old/x", "/home/anna-old/x"},
                                {"sibling with an extension", "/home/anna.backup/x", "/home/anna.backup/x"},
                            });
    const ReportRedactor root("/", "", {}, {});
    EXPECT_EQ(root.redact("/usr/lib/x /"), "/usr/lib/x /");
}

TEST(ReportRedactor, EmailAndUserName) {
    const ReportRedactor anna("", "anna", {}, {});
    expectRedacts(anna,
                  {
                      {"e-mail", "mail anna.b+x@example.co.uk now", "mail <email> now"},
                      {"JSON user-name pair", R"({"userName" : "Someone Else"})", R"({"userName":"<user>"})"},
                      {"name and an apostrophe", "anna's file", "<user>'s file"},
                      {"name inside a word", "joanna annabel", "joanna annabel"},
                      {"name in another case", "Anna ANNA", "<user> <user>"},
                      {"name between punctuation", "user=anna;", "user=<user>;"},
                  });
    const ReportRedactor apostrophe("", "d'arcy", {}, {});
    EXPECT_EQ(apostrophe.redact("by d'arcy."), "by <user>.");
    const ReportRedactor dotted("", "a.b", {}, {});
    EXPECT_EQ(dotted.redact("a.b axb"), "<user> axb");
}

TEST(ReportRedactor, HostNamesAndMachineNamesShareAliases) {
    const ReportRedactor redactor("", "", {"Anna's MacBook Pro", "Office iMac"}, {});
    // The computer name and the host name made from it are one machine, met first here as a host.
    EXPECT_EQ(redactor.redact("Annas-MacBook-Pro.local said hello to Anna's MacBook Pro and Other-Mac.local"),
              "<peer-1> said hello to <peer-1> and <peer-2>");
    // Aliases last for the redactor's life: later texts keep them, without regard to case.
    EXPECT_EQ(redactor.redact("office imac, then ANNA'S MACBOOK PRO"), "<peer-3>, then <peer-1>");
    EXPECT_EQ(ReportRedactor::hostKey("Anna\u2019s  MacBook--Pro.local"), "annas-macbook-pro");
    EXPECT_EQ(ReportRedactor::hostKey("--Zo\xC3\xAB's Mac!"),
              "zo\xC3\xAB"
              "s-mac");
}

TEST(ReportRedactor, HostNamePatternsAndBounds) {
    const ReportRedactor redactor("", "", {}, {});
    expectRedacts(redactor, {
                                {"host name", "from studio-2.local:", "from <peer-1>:"},
                                {"a subdomain is not a host label", "a.studio.local", "a.studio.local"},
                                {"longer suffix", "studio.localhost", "studio.localhost"},
                            });
}

TEST(ReportRedactor, OverlappingMachineNamesTakeTheLongerOne) {
    const ReportRedactor redactor("", "", {"Studio", "Studio Max"}, {});
    EXPECT_EQ(redactor.machineNamesLongestFirst(), (std::vector<std::string>{"Studio Max", "Studio"}));
    EXPECT_EQ(redactor.redact("Studio Max and Studio, STUDIO MAX, Studios"),
              "<peer-1> and <peer-2>, <peer-1>, Studios");
}

TEST(ReportRedactor, ShortAndConstantLikeNamesAreLeft) {
    const ReportRedactor redactor("", "",
                                  {"SIGSEGV", "KERN_INVALID_ADDRESS", "EXC_BAD_ACCESS", "SIG-Mac", "12345",
                                   "ab", "  Lab\n", "\xD9\xA1\xD9\xA2\xD9\xA3"},
                                  {});
    EXPECT_EQ(redactor.machineNamesLongestFirst(), (std::vector<std::string>{"SIG-Mac", "Lab"}));
    EXPECT_EQ(redactor.redact("SIGSEGV at KERN_INVALID_ADDRESS (EXC_BAD_ACCESS) on SIG-Mac 12345 ab lab"),
              "SIGSEGV at KERN_INVALID_ADDRESS (EXC_BAD_ACCESS) on <peer-1> 12345 ab <peer-2>");
}

TEST(ReportRedactor, AddressesAndKeyShapedTokens) {
    const ReportRedactor redactor("", "", {}, {});
    expectRedacts(redactor,
                  {
                      {"IPv4", "from 192.168.1.20:5000", "from <ipv4>:5000"},
                      {"four-group version", "macOS 10.15.7.1 (build)", "macOS <ipv4> (build)"},
                      {"three-group version", "version 1.2.3", "version 1.2.3"},
                      {"group of four digits", "1234.1.1.1", "1234.1.1.1"},
                      {"IPv6", "peer fe80::1ff:fe23:4567:890a%en0", "peer <ipv6>%en0"},
                      {"time of day", "at 12:34:56", "at 12:34:56"},
                      {"key with the prefix", "key FRVL-ABCD-EFGH-JKLM-NPQR ok", "key <license-key> ok"},
                      {"key in lower case", "abcd-efgh-1234", "<license-key>"},
                      {"two groups", "ABCD-EFGH", "ABCD-EFGH"},
                      {"six groups", "ABCD-EFGH-IJKL-MNOP-QRST-UVWX", "ABCD-EFGH-IJKL-MNOP-QRST-UVWX"},
                      {"letter before", "XABCD-EFGH-IJKL", "XABCD-EFGH-IJKL"},
                  });
}

TEST(ReportRedactor, RulesRunInOrderOverOneText) {
    const ReportRedactor redactor("/Users/anna", "anna", {"Anna's Mac"}, {"C0FFEE-1234"});
    EXPECT_EQ(redactor.redact("anna@example.com on Anna's Mac (C0FFEE-1234) read /Users/anna/x"),
              "<email> on <peer-1> (<machine-id>) read ~/x");
}

TEST(ReportRedactor, AnExpressionThatCannotBeBuiltFailsClosed) {
    for (auto broken : {ReportRedactor::Rule::identifierKeys, ReportRedactor::Rule::machineNames,
                        ReportRedactor::Rule::ipv4, ReportRedactor::Rule::keyTokens}) {
        SCOPED_TRACE(static_cast<int>(broken));
        const ReportRedactor redactor("/home/anna", "anna", {"Studio"}, {},
                                      [broken](auto rule, const std::string& p) {
                                          return rule == broken ? std::string("(unclosed") : p;
                                      });
        EXPECT_EQ(redactor.redact("anna on Studio at 10.0.0.1"), "[redaction unavailable]");
    }
}

// The e-mail rule finds what ICU finds with the whole expression, replacing leftmost first.
TEST(ReportRedactor, EmailAddressesAsTheWholeExpressionFindsThem) {
    const ReportRedactor emailOnly("", "", {}, {}, [](auto rule, const std::string& p) {
        return rule == ReportRedactor::Rule::emailAddresses ? p : std::string("(?!)");
    });
    UErrorCode status = U_ZERO_ERROR;
    icu::RegexMatcher whole(icu::UnicodeString::fromUTF8("[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\\.[A-Za-z]{2,}"),
                            0, status);
    ASSERT_TRUE(U_SUCCESS(status));
    const std::string alphabet = "abZ.-_%+@@ !";
    std::mt19937 random(42);
    for (int i = 0; i < 3000; ++i) {
        std::string text;
        for (size_t n = random() % 40; n > 0; --n)
            text.push_back(alphabet[random() % alphabet.size()]);
        const icu::UnicodeString input = icu::UnicodeString::fromUTF8(text);
        whole.reset(input);
        std::string expected;
        whole.replaceAll(icu::UnicodeString("<email>"), status).toUTF8String(expected);
        ASSERT_TRUE(U_SUCCESS(status));
        ASSERT_EQ(emailOnly.redact(text), expected) << text;
    }
}

// What would let someone act as the user or this Mac, inside the log lines that could carry it.
TEST(ReportRedactor, SecretsKeysFingerprintsAndCodesInLogLines) {
    const ReportRedactor redactor("/home/anna", "anna", {}, {"C0FFEE-1234-ABCD"},
                                  {"actor", "advice", "again", "airport", "board"}, {});
    const std::string pem =
        "-----BEGIN PRIVATE KEY-----\n"
        "MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgevZzL1gdAFr88hb2\n"
        "OF/2NxApJCzGCEDdfSp6VQO30hyhRANCAAQRWz+jn65BtOMvdyHKcvjBeBSDZH2r\n"
        "-----END PRIVATE KEY-----";
    expectRedacts(
        redactor,
        {
            {"PEM private key", "notice [tls] loaded key " + pem + " from store",
             "notice [tls] loaded key <pem-block> from store"},
            {"PEM block cut off", "key -----BEGIN EC PRIVATE KEY-----\nMHcCAQEEIB5x", "key <pem-block>"},
            {"hex fingerprint",
             "info [pairing] pinned 3f9a0c1b2d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8",
             "info [pairing] pinned <hex>"},
            {"export secret", "drive export 001fa23b445566778899aabbccddeeff mounted",
             "drive export <hex> mounted"},
            {"base64 fingerprint", "peer sha256/q83vEjRWeJAp2CbN7aEQ+lXZSsuIiZn3Ncz1lRpO8d0= trusted",
             "peer <base64> trusted"},
            {"colon fingerprint",
             "fingerprint AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01 ok",
             "fingerprint <fingerprint> ok"},
            {"password pair", "login helper password=hunter2 user=<x>",
             "login helper password=<redacted> user=<x>"},
            {"quoted secret in JSON", R"({"exportSecret": "abc def", "n": 1})",
             R"({"exportSecret": "<redacted>", "n": 1})"},
            {"token pair, any case", "API_TOKEN: zz9plural", "API_TOKEN: <redacted>"},
            {"Authorization header", "Authorization: Bearer eyJhbGciOi.J9x", "Authorization: <redacted>"},
            {"bare bearer token", "sent with bearer abcdefgh12345678", "sent with bearer <redacted>"},
            {"dashed MAC address", "wake sent to 3C-22-FB-0A-11-9E on en0", "wake sent to <mac> on en0"},
            {"dotted MAC address", "neighbour 3c22.fb12.abcd up", "neighbour <mac> up"},
            {"bare MAC address", "wake sent to 3c22fb12abcd (en0)", "wake sent to <mac> (en0)"},
            {"API key pairs", "api_key=k3yv4lu3 apikey: 'zz top' API-KEY=1",
             "api_key=<redacted> apikey: '<redacted>' API-KEY=<redacted>"},
            {"pwd pair", "share pwd=s3cr3t&user=x", "share pwd=<redacted>&user=x"},
            {"machine ID in another case", "machine c0ffee-1234-abcd joined", "machine <machine-id> joined"},
            {"pairing words", "compare actor advice again with the other Mac",
             "compare <pairing-words> with the other Mac"},
            {"fingerprint words with dashes", "pin airport-board-actor-advice-again", "pin <pairing-words>"},
            {"pairing code", "SAS code 04219833 shown, PIN: 123456", "SAS code <code> shown, PIN: <code>"},
            // What is none of these stays.
            {"ordinary words of the list", "the board said again", "the board said again"},
            {"tokens counted", "tokens=12 secrets: none", "tokens=12 secrets: none"},
            {"a mangled symbol", "at _ZN8ferrovel14ReportRedactor6redactERKNSt7__cxx11",
             "at _ZN8ferrovel14ReportRedactor6redactERKNSt7__cxx11"},
            {"a long word of one case", "FerrovelDriveLegacySpikeTestsAndMoreWords",
             "FerrovelDriveLegacySpikeTestsAndMoreWords"},
            {"an exit code and a count", "exit code 134 after 1048576 bytes",
             "exit code 134 after 1048576 bytes"},
            {"twelve decimal digits", "sent 123456789012 bytes", "sent 123456789012 bytes"},
            {"a dotted version", "version 1.2.3 of 2024.0101", "version 1.2.3 of 2024.0101"},
        });
}

// A long run of name characters with an "@" elsewhere is one pass, not one per position (which took
// a minute for 80,000 characters).
TEST(ReportRedactor, LongTokensStayLinear) {
    const ReportRedactor redactor("/home/anna", "anna", {"Studio"}, {"C0FFEE-1234"});
    const std::string run(400'000, 'a');
    const struct {
        const char* what;
        std::string text;
    } cases[] = {
        {"name characters", "x@y.org " + run + " " + run},
        {"digits", "1.2.3.4 " + std::string(400'000, '7')},
        {"hex and colons", "a:b:c:d " + std::string(400'000, 'f')},
        {"dashes", "ABCD-EFGH-IJKL " + std::string(400'000, '-')},
        {"host labels", "a.local " + std::string(400'000, 'h')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(redactor.redact(c.text).empty());
    }
}

TEST(ReportRedactor, TextThatIsNotUTF8IsRepaired) {
    const ReportRedactor redactor("", "anna", {}, {});
    EXPECT_EQ(redactor.redact("anna \xC3 x"), "<user> \xEF\xBF\xBD x");
}

// Eight threads meet twenty machines in different orders on one redactor: each machine gets one alias,
// and no two machines share one.
TEST(ReportRedactorConcurrency, ThreadsNeverSplitOrShareAnAlias) {
    const ReportRedactor redactor("", "", {}, {});
    constexpr int machines = 20;
    constexpr int threads = 8;
    std::vector<std::map<int, std::string>> seen(threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            std::vector<int> order(machines);
            for (int i = 0; i < machines; ++i)
                order[i] = i;
            std::shuffle(order.begin(), order.end(), std::mt19937(t));
            for (int round = 0; round < 3; ++round)
                for (int m : order) {
                    const std::string alias = redactor.redact("mac-" + std::to_string(m) + ".local");
                    auto [it, added] = seen[t].emplace(m, alias);
                    if (!added && it->second != alias)
                        it->second = "split";
                }
        });
    }
    for (auto& w : workers)
        w.join();
    std::set<std::string> aliases;
    for (int m = 0; m < machines; ++m) {
        for (int t = 1; t < threads; ++t)
            EXPECT_EQ(seen[t][m], seen[0][m]) << "machine " << m;
        aliases.insert(seen[0][m]);
    }
    std::set<std::string> expected;
    for (int i = 1; i <= machines; ++i)
        expected.insert("<peer-" + std::to_string(i) + ">");
    EXPECT_EQ(aliases, expected);
}

}  // namespace
}  // namespace ferrovel
