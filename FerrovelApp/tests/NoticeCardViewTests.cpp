/*
 * Renders the notice cards of one QML file in light mode and compares what ends up on screen with
 * fixed texts, colours and distances. Each test gets a newly constructed fixture that loads the
 * QML again, so a property set or a button clicked in one test does not reach the next. Tests find
 * a notice by name through the harness, then look inside it for its card, symbol, heading or body.
 * Positions and sizes come from the harness too, which is how insets can be worked out between
 * nested items.
 */
#include <gtest/gtest.h>
#include <QAccessible>
#include <QFont>
#include <QQuickItem>
#include <QSignalSpy>

#include <functional>

#include "FerrovelApp/Design/Appearance.h"
#include "FerrovelApp/Harness/ViewHarness.h"
#include "FerrovelApp/tests/ViewTestSupport.h"

namespace ferrovel {
namespace {

using viewtest::fontPoints;
using viewtest::lightEntry;

const QString noticeFixtures = QStringLiteral(FERROVEL_SOURCE_DIR "/FerrovelApp/tests/fixtures/");

class NoticeCardView : public ::testing::Test {
protected:
    // The expected colours all come from lightEntry, so the mode is fixed here, before SetUp loads
    // the QML.
    NoticeCardView() { appearance.setMode(Appearance::Mode::light); }
    void SetUp() override {
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs on a
        // half-loaded scene.
        ASSERT_TRUE(harness.loadFile(noticeFixtures + "PairingCards.qml")) << harness.errors().toStdString();
    }
    // The search covers all descendants by objectName and gives null when nothing matches. The
    // notice itself must exist, as it is dereferenced unchecked.
    QQuickItem* in(const char* notice, const char* name) const {
        return harness.item(notice)->findChild<QQuickItem*>(name);
    }
    // Walks the visual tree, parent before children. isVisible also reflects hidden ancestors, so
    // text inside a hidden container is left out.
    QStringList texts(const char* notice) const {
        QStringList found;
        std::function<void(QQuickItem*)> walk = [&](QQuickItem* item) {
            if (item->inherits("QQuickText") && item->isVisible())
                found.append(item->property("text").toString());
            for (QQuickItem* child : item->childItems())
                walk(child);
        };
        walk(harness.item(notice));
        return found;
    }
    // Must stay declared before harness, which is built from it and has to be destroyed first.
    Appearance appearance{nullptr};
    ViewHarness harness{appearance};
};

TEST_F(NoticeCardView, TheAmberCardsAndTheirTexts) {
    // inset is the gap between card and content; sides is the gap left between the card and the
    // root's left and right edges.
    struct Expected {
        const char* notice;
        const char* card;
        const char* symbol;
        QStringList texts;
        double inset;
        double radius;
        double sides;
    };
    const Expected expected[] = {
        {"troubleNotice",
         "connectionTroubleCard",
         "wifi.exclamationmark",
         {"Can't connect to Studio",
          "Studio is online but there's no live session. Check these — if none apply, the other computer may "
          "have turned the connection off (press its ⟳ to reconnect):",
          "Let Ferrovel through each computer's firewall (ufw, firewalld or nftables): mDNS on UDP 5353 and "
          "its connections.",
          "Put both computers on the same Wi-Fi / network.",
          "Turn off AP / client isolation on the router (common on guest & office Wi-Fi)."},
         11,
         10,
         8},
        {"unreachableNotice",
         "unreachableCard",
         "wifi.exclamationmark",
         {"Can't reach <i>Desk</i>",
          "<i>Desk</i> isn't showing up on this network and didn't answer at its last address. It may be on "
          "a different Wi-Fi or router, or switched off. Put both computers on the same network and it will "
          "connect by itself."},
         11,
         10,
         8},
        {"directNotice",
         "directWiFiCard",
         "wifi.exclamationmark",
         {"Found over direct Wi-Fi, but not reachable on your network — Ferrovel can see it without being "
          "able to connect. Put both computers on the same Wi-Fi (a second router or a guest network puts "
          "them on different ones)."},
         9,
         9,
         8},
        {"localNotice", "localOfflineCard", "wifi.slash", {"Wi-Fi is off"}, 11, 10, 8},
    };
    const double width = harness.rootItem()->width();
    for (const Expected& e : expected) {
        SCOPED_TRACE(e.notice);
        // findChild never returns the item it is called on, and for the direct notice the item is
        // the card itself.
        QQuickItem* card =
            std::string(e.card) == "directWiFiCard" ? harness.item(e.notice) : in(e.notice, e.card);
        ASSERT_NE(card, nullptr);
        const QStringList shown = texts(e.notice);
        // Only presence is checked: order and additional texts do not matter.
        for (const QString& text : e.texts)
            EXPECT_TRUE(shown.contains(text)) << text.toStdString();
        EXPECT_EQ(card->property("color").value<QColor>(), lightEntry(BrandEntry::amber, 0.12));
        EXPECT_EQ(card->property("border").value<QObject*>()->property("color").value<QColor>(),
                  lightEntry(BrandEntry::amber, 0.34));
        EXPECT_EQ(card->property("radius").toDouble(), e.radius);
        const QRectF box = harness.geometry(card);
        EXPECT_DOUBLE_EQ(box.left(), e.sides);
        // With sides 8, a root 400 wide needs a card 384 wide starting at 8, which leaves 8 on the
        // right as well.
        EXPECT_DOUBLE_EQ(box.width(), width - 2 * e.sides);
        const QRectF content = harness.geometry(card->findChild<QQuickItem*>("amberCardContent"));
        EXPECT_DOUBLE_EQ(content.left() - box.left(), e.inset);
        EXPECT_DOUBLE_EQ(content.top() - box.top(), e.inset);
        EXPECT_DOUBLE_EQ(box.bottom() - content.bottom(), e.inset);
        auto* symbol = card->findChild<QQuickItem*>("noticeSymbol");
        EXPECT_EQ(symbol->property("name").toString(), e.symbol);
        EXPECT_EQ(symbol->property("color").value<QColor>(), lightEntry(BrandEntry::amber));
        auto* body = card->findChild<QQuickItem*>("noticeBody");
        EXPECT_DOUBLE_EQ(fontPoints(body->property("font").value<QFont>()), 11.5);
        EXPECT_EQ(body->property("color").value<QColor>(), lightEntry(BrandEntry::ink));
        // 0 is Text.PlainText, so the tags around Desk must show up as typed characters.
        EXPECT_EQ(body->property("textFormat").toInt(), 0);
        // A heading is optional; cards without one skip these checks.
        if (auto* heading = card->findChild<QQuickItem*>("noticeHeading")) {
            EXPECT_EQ(heading->property("color").value<QColor>(), lightEntry(BrandEntry::amberInk));
            EXPECT_EQ(heading->property("font").value<QFont>().weight(), QFont::DemiBold);
            EXPECT_EQ(heading->property("textFormat").toInt(), 0) << "a Mac's name is never markup";
        }
    }
}

TEST_F(NoticeCardView, ALongBodyIsShownWholeAtTheCardsWidth) {
    // 66 times 6 characters plus 7 makes 403, just over the 400 required below.
    const QString body = QString("Reach ").repeated(66) + "the end";
    ASSERT_GE(body.size(), 400);
    QQuickItem* notice = harness.item("localNotice");
    notice->setProperty("body", body);
    // Wrapping and the card's new height are read only after a frame has been produced with the
    // new text.
    ASSERT_TRUE(harness.waitForFrame());
    QQuickItem* text = in("localNotice", "noticeBody");
    QQuickItem* card = in("localNotice", "localOfflineCard");
    EXPECT_EQ(text->property("text").toString(), body);
    EXPECT_FALSE(text->property("truncated").toBool());
    EXPECT_GT(text->property("lineCount").toInt(), 4);
    // 22 is the inset of 11 on both sides; the 16 below is likewise twice the side gap of 8.
    EXPECT_DOUBLE_EQ(harness.geometry(text).width(), harness.geometry(card).width() - 22);
    // The item must be at least as tall as its laid-out text, or lines would spill out of it.
    EXPECT_GE(text->height(), text->property("contentHeight").toDouble());
    EXPECT_DOUBLE_EQ(harness.geometry(card).bottom() - harness.geometry(text).bottom(), 11);
    EXPECT_DOUBLE_EQ(harness.geometry(card).width(), harness.rootItem()->width() - 16);
}

TEST_F(NoticeCardView, DismissReportsEveryPressAndTheCardStays) {
    QQuickItem* notice = harness.item("unreachableNotice");
    // The signal is named as a string because QQuickItem has no C++ dismiss member to point to.
    QSignalSpy dismissed(notice, SIGNAL(dismiss()));
    QQuickItem* button = harness.item("unreachableDismiss");
    QAccessibleInterface* element = QAccessible::queryAccessibleInterface(button);
    ASSERT_NE(element, nullptr);
    EXPECT_EQ(element->text(QAccessible::Name), "Dismiss");
    // At the heading's trailing end, inside the card's inset.
    EXPECT_DOUBLE_EQ(harness.geometry(in("unreachableNotice", "unreachableCard")).right() -
                         harness.geometry(button).right(),
                     11);
    harness.click("unreachableDismiss");
    // The second click shows that the button still works after the first.
    harness.click("unreachableDismiss");
    EXPECT_EQ(dismissed.count(), 2);
    EXPECT_TRUE(notice->isVisible());
    // A card collapsed to zero height would still count as visible, hence the separate check.
    EXPECT_GT(notice->height(), 0);
}

}  // namespace
}  // namespace ferrovel
