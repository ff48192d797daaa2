#include <gtest/gtest.h>

#include "FerrovelApp/Design/Localized.h"

namespace ferrovel {
namespace {

TEST(Localized, FillsArgumentsInOnePass) {
    EXPECT_EQ(localized("Test", "Unpair"), "Unpair");
    EXPECT_EQ(localized("Test", "Held by %1. Press %2 on %3 to unlock.", QStringLiteral("Mac %2"),
                        QStringLiteral("fn L"), QStringLiteral("Mac %2")),
              "Held by Mac %2. Press fn L on Mac %2 to unlock.");
    EXPECT_EQ(localized("Test", "%1 of %1", QStringLiteral("a")), "a of a");
    EXPECT_EQ(localizedCount("Test", "%n Macs paired with %1", 3, QStringLiteral("%n")),
              "3 Macs paired with %n");
}

}  // namespace
}  // namespace ferrovel
