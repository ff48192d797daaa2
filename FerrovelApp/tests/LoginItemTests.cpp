#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "FerrovelApp/Shell/LoginItem.h"
#include "testsupport/TemporaryFolder.h"

using namespace ferrovel;

namespace {

std::string readLoginItem(const std::filesystem::path& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

}  // namespace

TEST(LoginItem, IsAnAutostartEntryEnabledWhilePresentAndNotHidden) {
    testsupport::TemporaryFolder home;
    LoginItem item(home.path() / "autostart", "/opt/ferrovel/bin/ferrovel");
    EXPECT_FALSE(item.isEnabled());
    item.setEnabled(true);
    EXPECT_TRUE(item.isEnabled());
    const std::string entry = readLoginItem(home.path() / "autostart" / "ferrovel.desktop");
    EXPECT_NE(entry.find("[Desktop Entry]\nType=Application\nName=Ferrovel\n"), std::string::npos);
    EXPECT_NE(entry.find("\nExec=/opt/ferrovel/bin/ferrovel\n"), std::string::npos);
    EXPECT_EQ(std::filesystem::status(item.entryPath()).permissions() & std::filesystem::perms::others_read,
              std::filesystem::perms::others_read);

    // A desktop switches an entry off with Hidden=true in its own group, not in another group.
    std::ofstream(item.entryPath(), std::ios::app) << "[Desktop Action x]\nHidden=true\n";
    EXPECT_TRUE(item.isEnabled());
    std::ofstream(item.entryPath()) << "[Desktop Entry]\nType=Application\nHidden = true\n";
    EXPECT_FALSE(item.isEnabled());

    item.setEnabled(false);
    EXPECT_FALSE(std::filesystem::exists(item.entryPath()));
    item.setEnabled(false);  // removing an absent entry is no failure
    item.retireLegacyKeepaliveAgentIfNeeded();
    EXPECT_FALSE(item.isEnabled()) << "retiring never registers anything here";
}

TEST(LoginItem, QuotesTheProgramAsDesktopEntriesRequire) {
    struct Case {
        const char* what;
        std::string path;
        std::string exec;
    };
    const Case cases[] = {
        {"plain", "/usr/bin/ferrovel", "/usr/bin/ferrovel"},
        {"a space", "/home/a b/ferrovel", "\"/home/a b/ferrovel\""},
        {"a quote and a dollar", "/x/\"$HOME\"", "\"/x/\\\\\"\\\\$HOME\\\\\"\""},
        {"a backslash", "/x\\y", "\"/x\\\\\\\\y\""},
        {"a percent sign", "/x/100%", "/x/100%%"},
        {"a semicolon", "/x;rm", "\"/x;rm\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(LoginItem::quoteExecArgument(c.path), c.exec);
    }
}
