// The program started with no display named (an SSH session) runs offscreen of itself, and one started
// on a display that cannot be opened ends with one line and a plain status, never Qt's abort.
#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include "Ferrovel/tests/Run/RunDesktop.h"

using namespace ferrovel;
using namespace ferrovel::runtest;

TEST(RunWithoutDisplay, NoDisplayRunsOffscreenAndAnUnopenableDisplayEndsWithOneLine) {
    {
        Desktop desktop;
        desktop.extraEnvironment = {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"QT_QPA_PLATFORM", ""}};
        auto program = desktop.startProgram();
        ASSERT_TRUE(program->started());
        ASSERT_TRUE(program->waitForOutput("Ferrovel launched", 60s)) << program->output();
        EXPECT_NE(program->output().find("running offscreen"), std::string::npos) << program->output();
        program->signal(SIGTERM);
        EXPECT_EQ(program->waitForExit(30s), 0) << program->output();
    }
    {
        // Only a Wayland display, where Qt has no Wayland platform here: offscreen rather than an abort.
        Desktop desktop;
        desktop.extraEnvironment = {
            {"DISPLAY", ""}, {"WAYLAND_DISPLAY", "wayland-ferrovel-none"}, {"QT_QPA_PLATFORM", ""}};
        auto program = desktop.startProgram();
        ASSERT_TRUE(program->started());
        ASSERT_TRUE(program->waitForOutput("Ferrovel launched", 60s)) << program->output();
        program->signal(SIGTERM);
        EXPECT_EQ(program->waitForExit(30s), 0) << program->output();
    }
    {
        // A display number no server listens on: the socket does not exist.
        Desktop desktop;
        desktop.extraEnvironment = {{"DISPLAY", ":59999"}, {"WAYLAND_DISPLAY", ""}, {"QT_QPA_PLATFORM", ""}};
        auto program = desktop.startProgram();
        ASSERT_TRUE(program->started());
        EXPECT_EQ(program->waitForExit(30s), 1) << program->output();
        const std::string output = program->output();
        EXPECT_NE(
            output.find("ferrovel: cannot start: the display \":59999\" named by DISPLAY cannot be opened"),
            std::string::npos)
            << output;
        EXPECT_EQ(output.find("could not connect to display"), std::string::npos) << output;
    }
}
