// The program started in a home it cannot use: each start ends at once with one line that names the
// folder and the cause, and a plain non-zero exit status, never an abort.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Ferrovel/tests/Run/RunDesktop.h"

using namespace ferrovel;
using namespace ferrovel::runtest;
namespace fs = std::filesystem;

namespace {

// The user the program runs as: the test's own, or "nobody" when the test runs as root, which any
// folder lets write.
constexpr uid_t nobody = 65534;
bool asRoot() { return ::geteuid() == 0; }

void ownedByProgramUser(const fs::path& path) {
    if (asRoot()) {
        ASSERT_EQ(::chown(path.c_str(), nobody, nobody), 0) << path;
    }
}

void makeFolder(const fs::path& path, mode_t mode) {
    fs::create_directories(path);
    ownedByProgramUser(path);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

struct BrokenHome {
    const char* what;
    // Makes the home below the test's folder; returns HOME, or nothing to skip the case here.
    std::function<std::optional<fs::path>(const fs::path& base)> make;
    // The folder the line must name, and a part of its cause.
    std::function<fs::path(const fs::path& home)> namedFolder;
    const char* cause;
};

}  // namespace

TEST(RunBrokenHome, EachUnusableHomeEndsTheProgramWithOneLineAndAPlainStatus) {
    const std::vector<BrokenHome> homes = {
        {"missing, in a folder that admits no new one",
         [](const fs::path& base) -> std::optional<fs::path> {
             makeFolder(base / "locked", 0555);
             return base / "locked" / "home";
         },
         [](const fs::path& home) { return home / ".config" / "ferrovel"; }, "Permission denied"},
        {"a file",
         [](const fs::path& base) -> std::optional<fs::path> {
             std::ofstream(base / "file") << "not a folder";
             return base / "file";
         },
         [](const fs::path& home) { return home / ".config" / "ferrovel"; }, "Not a directory"},
        {"read-only",
         [](const fs::path& base) -> std::optional<fs::path> {
             makeFolder(base / "read-only", 0555);
             return base / "read-only";
         },
         [](const fs::path& home) { return home / ".config" / "ferrovel"; }, "Permission denied"},
        {"owned by another user",
         [](const fs::path& base) -> std::optional<fs::path> {
             if (!asRoot())
                 return fs::path("/");
             // Left to root, as a home of another user's is.
             fs::create_directories(base / "other");
             ::chmod((base / "other").c_str(), 0755);
             return base / "other";
         },
         [](const fs::path& home) { return home / ".config" / "ferrovel"; }, "Permission denied"},
        {"its data folder owned by another user",
         [](const fs::path& base) -> std::optional<fs::path> {
             if (!asRoot())
                 return std::nullopt;
             makeFolder(base / "home", 0700);
             makeFolder(base / "home" / ".local" / "share", 0700);
             ownedByProgramUser(base / "home" / ".local");
             fs::create_directories(base / "home" / ".local" / "share" / "ferrovel");
             ::chmod((base / "home" / ".local" / "share" / "ferrovel").c_str(), 0755);
             return base / "home";
         },
         [](const fs::path& home) { return home / ".local" / "share" / "ferrovel"; }, "belongs to user id 0"},
    };

    for (const auto& broken : homes) {
        SCOPED_TRACE(broken.what);
        Desktop desktop;
        const fs::path base = desktop.home.path() / "broken";
        makeFolder(base, 0755);
        ownedByProgramUser(desktop.home.path());
        ownedByProgramUser(desktop.home.path() / "run");
        const auto home = broken.make(base);
        if (!home) {
            std::cout << "not run as root: skipping \"" << broken.what << "\"\n";
            continue;
        }
        // Every folder follows the home.
        desktop.extraEnvironment = {{"HOME", home->string()}, {"XDG_CONFIG_HOME", ""}, {"XDG_DATA_HOME", ""},
                                    {"XDG_CACHE_HOME", ""}};
        std::vector<std::string> arguments;
        std::string program = FERROVEL_PROGRAM;
        if (asRoot()) {
            arguments = {"--reuid=" + std::to_string(nobody), "--regid=" + std::to_string(nobody),
                         "--clear-groups", program};
            program = "/usr/bin/setpriv";
        }
        Child child(program, arguments, desktop.environment(), desktop.home.path() / "program.log");
        ASSERT_TRUE(child.started());
        const auto status = child.waitForExit(30s);
        const std::string output = child.output();
        if (!status) {
            ADD_FAILURE() << "still running after 30 s: " << output;
            continue;
        }
        EXPECT_NE(*status, 0) << output;
        EXPECT_LT(*status, 128) << "ended by a signal: " << output;
        EXPECT_EQ(output.find("terminate called"), std::string::npos) << output;

        std::vector<std::string> lines;
        std::istringstream text(output);
        for (std::string line; std::getline(text, line);)
            if (line.find("cannot start") != std::string::npos)
                lines.push_back(line);
        if (lines.size() != 1) {
            ADD_FAILURE() << "wanted one line saying it cannot start: " << output;
            continue;
        }
        const std::string named = broken.namedFolder(*home).string();
        EXPECT_NE(lines[0].find("ferrovel: cannot start: "), std::string::npos) << lines[0];
        EXPECT_NE(lines[0].find(named), std::string::npos) << "does not name " << named << ": " << lines[0];
        EXPECT_NE(lines[0].find(broken.cause), std::string::npos) << lines[0];
        // It stopped before it wrote its settings, there or anywhere else.
        for (const auto& entry : fs::recursive_directory_iterator(
                 desktop.home.path(), fs::directory_options::skip_permission_denied))
            EXPECT_NE(entry.path().filename(), "app.ferrovel.json") << entry.path();
    }
}
