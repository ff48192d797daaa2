/*
 * Writes small system files into a temporary folder and checks what the host name, operating
 * system and hardware model readers make of them. Each reader takes the path as an argument, so
 * the machine's own files are not touched. An unusable host name file must give the network name,
 * while the other two readers give an empty string.
 */
#include <gtest/gtest.h>

#include <unistd.h>
#include <climits>
#include <fstream>

#include "platform/Foundation/HostName.h"
#include "platform/tests/TestFiles.h"

using namespace ferrovel::platform;
using namespace ferrovel::platform::testing;

namespace {

std::optional<std::string> networkName() {
    // One byte more than gethostname may fill, and zeroed, so the text is terminated even if the
    // name was cut off.
    char buffer[HOST_NAME_MAX + 1] = {};
    if (::gethostname(buffer, sizeof buffer - 1) != 0 || buffer[0] == '\0')
        return std::nullopt;
    return std::string(buffer);
}

TEST(HostName, ReadsThePrettyNameOrFallsBackToTheNetworkName) {
    const std::optional<std::string> fallback = networkName();
    struct Case {
        const char* what;
        std::string machineInfo;
        std::optional<std::string> expected;  // none: the network host name
    };
    const Case cases[] = {
        {"double-quoted", "PRETTY_HOSTNAME=\"Anna's Studio\"\n", "Anna's Studio"},
        {"unquoted, among other keys", "ICON_NAME=computer-laptop\nPRETTY_HOSTNAME=Studio\nCHASSIS=laptop\n",
         "Studio"},
        {"single-quoted, no final newline", "PRETTY_HOSTNAME='Lab \"Mac\"'", "Lab \"Mac\""},
        {"escapes inside double quotes", "PRETTY_HOSTNAME=\"Say \\\"hi\\\" \\\\ \\$x\"\n",
         "Say \"hi\" \\ $x"},
        {"indented, CRLF, a later line wins", "PRETTY_HOSTNAME=Old\r\n  PRETTY_HOSTNAME=\"New\"\r\n", "New"},
        {"no key", "ICON_NAME=computer-laptop\n", std::nullopt},
        {"a commented key", "# PRETTY_HOSTNAME=Hidden\n", std::nullopt},
        {"empty file", "", std::nullopt},
        {"empty value", "PRETTY_HOSTNAME=\"\"\n", std::nullopt},
        {"unterminated quote", "PRETTY_HOSTNAME=\"Studio\n", std::nullopt},
        {"not UTF-8", "PRETTY_HOSTNAME=\"Caf\xe9\"\n", std::nullopt},
    };
    TemporaryFolder folder;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto path = folder.path() / "machine-info";
        // The stream is a temporary that closes at the end of this statement, so the text is on
        // disk before the next line reads it. Truncating clears the previous case.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << c.machineInfo;
        EXPECT_EQ(localizedHostName(path), c.expected ? c.expected : fallback);
    }
    SCOPED_TRACE("missing file");
    EXPECT_EQ(localizedHostName(folder.path() / "absent"), fallback);
}

}  // namespace

namespace {

TEST(HostName, TheOperatingSystemAndTheHardwareModelAsTheSystemFilesSayThem) {
    TemporaryFolder folder;
    struct Case {
        const char* what;
        std::optional<std::string> osRelease;
        std::string expected;
    };
    const Case cases[] = {
        {"quoted", "NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\n",
         "Debian GNU/Linux 12 (bookworm)"},
        {"bare, with escapes", "PRETTY_NAME=Arch\\ Linux\n", "Arch Linux"},
        {"no such line", "NAME=Debian\n", ""},
        {"no file", std::nullopt, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto path = folder.path() / "os-release";
        // Clears what the previous case wrote, so that the case without a file really finds none.
        // Removing an absent file is no error.
        std::filesystem::remove(path);
        if (c.osRelease)
            std::ofstream(path) << *c.osRelease;
        EXPECT_EQ(operatingSystemName(path), c.expected);
    }
    const auto product = folder.path() / "product_name";
    EXPECT_EQ(hardwareModel(product), "") << "no file";
    std::ofstream(product) << "ThinkPad X1 Carbon Gen 11\n";
    EXPECT_EQ(hardwareModel(product), "ThinkPad X1 Carbon Gen 11");
    // The length is given because a plain literal would end at the zero byte: 11 characters, the
    // zero and 4 more make 16.
    std::ofstream(product, std::ios::trunc) << std::string("Standard PC\0junk", 16);
    EXPECT_EQ(hardwareModel(product), "Standard PC") << "up to the first zero byte";
    std::ofstream(product, std::ios::trunc) << "\xff\xfe";
    EXPECT_EQ(hardwareModel(product), "") << "not UTF-8";
}

}  // namespace
