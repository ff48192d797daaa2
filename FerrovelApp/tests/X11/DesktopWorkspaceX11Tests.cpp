// The live workspace on the xcb platform opening a folder the way the Quick Share card's "Open
// Ferrovel Drive" and a share's "Open in File Manager" do: through the desktop's own opener, xdg-open,
// to the file manager the desktop names for folders (here a recorder of the test's own, so no real
// file manager starts). Without xdg-open nothing opens and nothing says why but a line on standard
// error, so its absence fails here rather than skipping.
#include <gtest/gtest.h>
#include <QStandardPaths>
#include <QString>
#include <QUrl>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "FerrovelApp/tests/X11/QtDisplay.h"
#include "platform/AppKit/Workspace.h"
#include "testsupport/TemporaryFolder.h"
#include "testsupport/Wait.h"

namespace {

std::string workspaceOpenerRecord(const std::filesystem::path& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), {}};
}

void writeWorkspaceOpenerFile(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path) << text;
}

}  // namespace

TEST(DesktopWorkspaceX11, OpensAFolderInTheFileManagerTheDesktopNames) {
    std::string why;
    const auto* display = ferrovel::x11test::QtDisplay::get(&why);
    if (!display)
        GTEST_SKIP() << why;
    ASSERT_FALSE(QStandardPaths::findExecutable(QStringLiteral("xdg-open")).isEmpty())
        << "xdg-open is missing: the program opens folders and pages through it (xdg-utils, which "
           "scripts/setup installs)";

    ferrovel::testsupport::TemporaryFolder home("ferrovel-workspace");
    const auto data = home.path() / "data";
    const auto config = home.path() / "config";
    std::filesystem::create_directories(data / "applications");
    std::filesystem::create_directories(config);
    const auto record = home.path() / "opened";
    const auto recorder = home.path() / "record-folder";
    writeWorkspaceOpenerFile(recorder, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + record.string() + "'\n");
    std::filesystem::permissions(recorder, std::filesystem::perms::owner_all);
    writeWorkspaceOpenerFile(data / "applications" / "ferrovel-test-folders.desktop",
                             "[Desktop Entry]\nType=Application\nName=Folder recorder\nExec=" +
                                 recorder.string() + " %f\nMimeType=inode/directory;\n");
    writeWorkspaceOpenerFile(config / "mimeapps.list",
                             "[Default Applications]\ninode/directory=ferrovel-test-folders.desktop\n");
    using ferrovel::testsupport::ScopedEnv;
    // The program's display, only the test's own handlers, and no desktop for xdg-open to hand the
    // folder to instead.
    ScopedEnv x11("DISPLAY", display->name());
    ScopedEnv dataHome("XDG_DATA_HOME", data.string());
    ScopedEnv dataDirs("XDG_DATA_DIRS", data.string());
    ScopedEnv configHome("XDG_CONFIG_HOME", config.string());
    ScopedEnv configDirs("XDG_CONFIG_DIRS", config.string());
    ScopedEnv currentDesktop("XDG_CURRENT_DESKTOP", std::nullopt);
    ScopedEnv session("DESKTOP_SESSION", std::nullopt);
    ScopedEnv kde("KDE_FULL_SESSION", std::nullopt);
    ScopedEnv gnome("GNOME_DESKTOP_SESSION_ID", std::nullopt);

    const auto folder = home.path() / "Ferrovel Drive";
    std::filesystem::create_directories(folder);
    ferrovel::platform::DesktopWorkspace workspace;
    const QUrl url = QUrl::fromLocalFile(QString::fromStdString(folder.string()));
    ASSERT_TRUE(workspace.open(url.toString(QUrl::FullyEncoded).toStdString()));
    EXPECT_TRUE(ferrovel::testsupport::waitFor([&] { return !workspaceOpenerRecord(record).empty(); }))
        << "the desktop's file manager was never asked";
    EXPECT_EQ(workspaceOpenerRecord(record), folder.string() + "\n");
}
