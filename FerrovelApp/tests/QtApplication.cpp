// One QApplication (menus are widgets) for the whole test program, on the offscreen platform, made before the
// first test and destroyed after the last.
#include <gtest/gtest.h>
#include <QApplication>
#include <QTranslator>

#include <memory>

#include "FerrovelApp/Harness/ViewHarness.h"

namespace {

class QtApplicationEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        ferrovel::ViewHarness::prepareProcess();
        static int argc = 1;
        static char name[] = "FerrovelAppTests";
        static char* argv[] = {name, nullptr};
        app_ = std::make_unique<QApplication>(argc, argv);
        words_ = ferrovel::ViewHarness::prepareApplication();
    }
    void TearDown() override {
        words_.reset();
        app_.reset();
    }

private:
    std::unique_ptr<QApplication> app_;
    std::unique_ptr<QTranslator> words_;
};

[[maybe_unused]] ::testing::Environment* const environment =
    ::testing::AddGlobalTestEnvironment(new QtApplicationEnvironment);

}  // namespace
