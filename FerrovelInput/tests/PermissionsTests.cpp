#include <gtest/gtest.h>

#include "FerrovelInput/Permissions.h"
#include "FerrovelInput/SystemDefinedKeyClassifier.h"
#include "FerrovelInput/tests/TestSupport.h"
#include "platform/CoreGraphics/SimulatedEventSystem.h"

using namespace ferrovel;
using platform::InputEvent;
using platform::InputEventField;
using platform::InputEventType;

TEST(Permissions, MissingListsWhatIsNotGranted) {
    auto system = platform::SimulatedEventSystem::make();
    EXPECT_TRUE(Permissions::missing(*system).empty());
    EXPECT_TRUE(Permissions::accessibilityGranted(*system));
    system->setAccessibilityTrust(false);
    EXPECT_FALSE(Permissions::accessibilityGranted(*system));
    EXPECT_EQ(Permissions::missing(*system), std::vector<std::string>{"Accessibility"});
    system->setListenEventAccess(false);
    EXPECT_EQ(Permissions::missing(*system), (std::vector<std::string>{"Input Monitoring", "Accessibility"}));
    EXPECT_FALSE(Permissions::inputMonitoringGranted(*system));
    Permissions::requestInputMonitoring(*system);
    Permissions::requestAccessibility(*system);
    EXPECT_EQ(system->listenAccessRequestCount(), 1u);
    EXPECT_EQ(system->accessibilityPromptCount(), 1u) << "the grant query asks without a prompt";
    EXPECT_FALSE(Permissions::secureInputActive(*system));
    system->setSecureEventInput(true);
    EXPECT_TRUE(Permissions::secureInputActive(*system));
}

TEST(ReclaimTrigger, WhatCountsAsLocalIntent) {
    struct Case {
        const char* what;
        InputEvent event;
        bool expected;
    };
    auto scroll = [](int64_t momentum) {
        InputEvent e(InputEventType::scrollWheel);
        e.setIntegerField(InputEventField::scrollWheelMomentumPhase, momentum);
        return e;
    };
    const Case cases[] = {
        {"a small tremor", support::moveEvent(0, 0, 2, -1), false},
        {"a real push", support::moveEvent(0, 0, 3, -1), true},
        {"a drag push",
         [] {
             auto e = support::moveEvent(0, 0, -4, 0);
             e.setType(InputEventType::otherMouseDragged);
             return e;
         }(),
         true},
        {"a click", *InputEvent::makeMouseEvent(InputEventType::leftMouseDown, {0, 0}, 0), true},
        {"a release", *InputEvent::makeMouseEvent(InputEventType::leftMouseUp, {0, 0}, 0), false},
        {"a key", support::keyEvent(InputEventType::keyDown, 1), true},
        {"a key release", support::keyEvent(InputEventType::keyUp, 1), false},
        {"a modifier", support::keyEvent(InputEventType::flagsChanged, 56), true},
        {"a tablet event", InputEvent(InputEventType::tabletPointer), false},
        {"a gesture", InputEvent(InputEventType::gesture), false},
        {"a finger scroll", scroll(0), true},
        {"momentum", scroll(2), false},
        {"media key down", *SystemDefinedKeyClassifier::canonicalEvent(8, 0x00000A00, 0, true), true},
        {"media key up", *SystemDefinedKeyClassifier::canonicalEvent(8, 0x00000B00, 0, false), false},
        {"subtype 7",
         [] {
             InputEvent e(InputEventType::systemDefined);
             e.setIntegerField(InputEventField::systemDefinedSubtype, 7);
             return e;
         }(),
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(ReclaimTrigger::isLocalIntent(c.event), c.expected);
    }
    EXPECT_FALSE(ReclaimTrigger::isLocalIntent(40, 100, 100, 4, false));
    EXPECT_TRUE(ReclaimTrigger::isLocalIntent(5, INT64_MAX, INT64_MAX, 4, false));
}
