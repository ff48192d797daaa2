// Two copies of the program on one host, A and B, each on an X server, session bus, tray host, home
// and machine identity of its own, found through the mDNS daemon, and what a person does with them:
// pair them through their windows (read through the accessibility trees and clicked where shown), push
// A's pointer across the shared edge. Each step answers what went wrong, or nothing; the two-desktop
// tests and the two-desktop benchmark share it.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <QByteArray>
#include <QDBusMessage>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "Ferrovel/tests/Run/AccessibleTree.h"
#include "Ferrovel/tests/Run/RunDesktop.h"
#include "platform/CoreGraphics/X11/tests/X11Hardware.h"
#include "FerrovelCore/Bytes.h"
#include "platform/CryptoKit/Crypto.h"
#include "platform/Foundation/Clock.h"
#include "platform/Foundation/Defaults.h"
#include "platform/Network/DnsSd.h"
#include "testsupport/Wait.h"

namespace ferrovel::runtest {

// What the programs log when a link is up for input, and when this Mac's input goes to B or comes home.
constexpr const char* inputReadyLine = "reliable input channel established; inputReady";
constexpr const char* drivingLine = "setActiveTarget peer";
constexpr const char* homeLine = "setActiveTarget home";
// What a program logs once its user's Pair press went through to the pairing.
constexpr const char* confirmedLine = "user pressed Pair \u2014 sending our confirm";

// Virtual key codes of the letters typed ("h", "e", "l", "o").
constexpr uint16_t keyH = 4, keyE = 14, keyL = 37, keyO = 31;

inline size_t occurrences(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++count;
    return count;
}

// The SHA-256 of bytes, as hex.
inline std::string sha256Hex(const Bytes& bytes) {
    const auto digest = platform::SHA256::hash(platform::CryptoView(bytes.data(), bytes.size()));
    static constexpr char hex[] = "0123456789abcdef";
    std::string text;
    for (const uint8_t b : digest) {
        text += hex[b >> 4];
        text += hex[b & 15];
    }
    return text;
}

inline Bytes fileBytes(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

inline bool shown(const AccessibleElement& e) {
    return !e.extents.isEmpty();
}

using ElementTest = std::function<bool(const std::vector<AccessibleElement>&, const AccessibleElement&)>;

// One of the two desktops, the program on it, and its keyboard and mouse.
struct Side {
    std::string letter;
    std::string machineID;
    std::string name;
    Desktop desktop;
    std::unique_ptr<Child> program;
    std::unique_ptr<XClient> x;
    std::unique_ptr<x11test::X11Hardware> hardware;

    size_t logged(const std::string& text) const { return occurrences(program->output(), text); }
    bool waitForLogged(const std::string& text, size_t count, std::chrono::milliseconds bound = 20s) const {
        return testsupport::waitFor([&] { return logged(text) >= count; }, bound);
    }

    // Waits for an element the test keeps, reading the tree afresh until one shows; its index in `seen`.
    std::optional<size_t> waitForElement(const ElementTest& keep, std::vector<AccessibleElement>& seen,
                                         std::chrono::milliseconds bound = 45s) const {
        std::optional<size_t> found;
        testsupport::waitFor(
            [&] {
                seen = AccessibleTree::read(*desktop.accessibility);
                found = AccessibleTree::find(seen, [&](const AccessibleElement& e) { return keep(seen, e); });
                return found.has_value();
            },
            bound);
        return found;
    }

    // Presses the element the test keeps where it shows at the moment of the press, found afresh by what
    // it is (its name, its row) rather than by where an earlier read saw it: lists around it may move
    // it between a read and a click. It is pressed once two reads in a row place it alike; a press that
    // does not register (the element moved under the pointer, the window took it as a stray click) is
    // made again, until the bound. Whether it registered, or the last tree read.
    bool press(const ElementTest& target, const std::function<bool()>& registered,
               std::vector<AccessibleElement>& seen, std::chrono::milliseconds bound = 45s,
               std::chrono::milliseconds settle = 8s) const {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        while (std::chrono::steady_clock::now() < deadline) {
            if (registered())
                return true;
            if (!clickWhereSteady(target, seen, deadline))
                break;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (testsupport::waitFor(registered, std::max(0ms, std::min(settle, left))))
                return true;
        }
        return registered();
    }

    // Clicks the element the test keeps once two reads of the tree in a row place it alike (a list
    // around it, or the window itself, may still be moving), before the deadline; whether it clicked.
    bool clickWhereSteady(const ElementTest& target, std::vector<AccessibleElement>& seen,
                          std::chrono::steady_clock::time_point deadline) const {
        std::optional<QRect> previous;
        while (std::chrono::steady_clock::now() < deadline) {
            seen = AccessibleTree::read(*desktop.accessibility);
            const auto found =
                AccessibleTree::find(seen, [&](const AccessibleElement& e) { return target(seen, e); });
            const std::optional<QRect> now =
                found ? std::optional<QRect>(seen[*found].extents) : std::nullopt;
            if (now && now == previous) {
                x->clickAt(now->center());
                return true;
            }
            previous = now;  // each read of the tree takes a while of its own
        }
        return false;
    }

    // A plain click on the tray item at the top of the screen, as the tray host sends it, with the
    // pointer where the click was: the panel opens below it.
    void clickTrayItem() const {
        x->moveTo(600, 20);
        std::istringstream lines(desktop.watcher->output());
        std::string word, service, path;
        while (lines >> word)
            if (word == "item")
                lines >> service >> path;
        auto activate = QDBusMessage::createMethodCall(QString::fromStdString(service), "/StatusNotifierItem",
                                                       "org.kde.StatusNotifierItem", "Activate");
        activate << 600 << 20;
        desktop.connection->call(activate, QDBus::Block, programReplyBoundMs);
    }

    // The pointer moved by the mouse, and keys typed on the keyboard, flushed to the server.
    void push(int dx, int dy) {
        hardware->moveBy(dx, dy);
        hardware->roundTrip();
    }
    void type(std::initializer_list<uint16_t> keys) {
        for (uint16_t key : keys) {
            hardware->key(key, true);
            hardware->key(key, false);
        }
        hardware->roundTrip();
    }
};

// Which element: a shown push button of that name.
inline ElementTest button(const std::string& name) {
    return [name](const auto&, const AccessibleElement& e) {
        return e.role == "push button" && e.name == name && shown(e);
    };
}

// The words to compare a window shows between its question and its answer, in reading order.
inline std::vector<std::string> comparisonWords(const std::vector<AccessibleElement>& tree, size_t question,
                                                size_t answer) {
    std::vector<const AccessibleElement*> chips;
    for (size_t i = 0; i < tree.size(); ++i) {
        const AccessibleElement& e = tree[i];
        if (i != question && e.role == "label" && shown(e) && e.extents.top() >= tree[question].extents.bottom() &&
            e.extents.bottom() <= tree[answer].extents.top())
            chips.push_back(&e);
    }
    std::stable_sort(chips.begin(), chips.end(), [](const auto* l, const auto* r) {
        if (std::abs(l->extents.center().y() - r->extents.center().y()) > l->extents.height() / 2)
            return l->extents.center().y() < r->extents.center().y();
        return l->extents.left() < r->extents.left();
    });
    std::vector<std::string> words;
    for (const auto* chip : chips)
        words.push_back(chip->name);
    return words;
}

// Whether the words have all come: a window's accessibility tree can show a word's chip before its
// text, so a read that comes early finds chips with no name.
inline bool wordsComplete(const std::vector<std::string>& words) {
    return !words.empty() && std::none_of(words.begin(), words.end(), [](const auto& w) { return w.empty(); });
}

class TwoDesktopsRig {
public:
    std::unique_ptr<Side> a;
    std::unique_ptr<Side> b;
    // What a test sets up on each side once its home is made, before its desktop and program start.
    std::function<void(Side&)> prepareSide;

    // Both desktops and both programs, up and launched; what failed, or nothing.
    std::string start() {
        const std::string run = std::to_string(::getpid());
        a = makeSide("a", run);
        b = makeSide("b", run);
        // The two programs find each other through an mDNS daemon of their own, and no other copy.
        a->desktop.ensureDiscovery();
        b->desktop.discovery = a->desktop.discovery;
        b->desktop.discoveryProblem = a->desktop.discoveryProblem;
        if (!a->desktop.discovery && !platform::AvahiServiceDirectory::make()->isDaemonReachable())
            return "no avahi-daemon reachable over the system D-Bus; run scripts/start-avahi first";
        // FERROVEL_TEST_LOG_LEVEL=debug runs both programs at that level (their trace lines too); a failure
        // keeps each program's whole log beside its screenshot.
        if (const char* level = std::getenv("FERROVEL_TEST_LOG_LEVEL"))
            for (Side* side : {a.get(), b.get()})
                side->desktop.extraEnvironment["FERROVEL_LOG_LEVEL"] = level;
        if (prepareSide) {
            prepareSide(*a);
            prepareSide(*b);
        }
        for (Side* side : {a.get(), b.get()}) {
            if (!side->desktop.startDesktop())
                return "Xvfb, dbus-daemon or the tray host did not start";
            side->x = std::make_unique<XClient>(side->desktop.display->name());
            side->hardware = std::make_unique<x11test::X11Hardware>(side->desktop.display->name());
            if (!side->x->ok() || !side->hardware->ready())
                return "no X connection to " + side->desktop.display->name();
        }
        for (Side* side : {a.get(), b.get()})
            if (const std::string failed = startProgram(*side); !failed.empty())
                return failed;
        for (Side* side : {a.get(), b.get()})
            if (!side->program->waitForOutput("Ferrovel launched"))
                return side->name + " did not launch:\n" + side->program->output();
        if (!a->desktop.registeredItem(1))
            return "A's tray item did not register:\n" + a->program->output();
        return {};
    }

    // SIGTERM to both; what either did wrong on the way out (a status other than 0, a thread left).
    // A side that still counts itself driven asks first (its own view of who drives it may trail the
    // other's by a moment): the question is answered Quit, as a person ending the test would.
    std::string stop() {
        std::string failed;
        for (Side* side : {a.get(), b.get()})
            if (side && side->program)
                side->program->signal(SIGTERM);
        for (Side* side : {a.get(), b.get()}) {
            if (!side || !side->program)
                continue;
            // Two programs ending together on a loaded machine: each joins its threads on the way out.
            std::optional<int> status;
            for (int slice = 0; slice < 30 && !status; ++slice) {
                status = side->program->waitForExit(1s);
                if (!status && side->logged("quit asked while another Mac drives this one") > 0)
                    answerQuit(*side);
            }
            if (status != 0)
                failed += side->name + " ended with " + (status ? std::to_string(*status) : "no exit") +
                          ":\n" + side->program->output();
            else if (side->program->output().find("thread still running") != std::string::npos)
                failed += side->name + " left a thread running:\n" + side->program->output();
        }
        return failed;
    }

    // Clicks Quit in the side's quit question, when it shows.
    static void answerQuit(const Side& side) {
        const auto seen = AccessibleTree::read(*side.desktop.accessibility);
        const bool asked = AccessibleTree::find(seen, [](const AccessibleElement& e) {
                               return e.name == "Quit Ferrovel?" && shown(e);
                           }).has_value();
        const auto quit = AccessibleTree::find(
            seen, [](const AccessibleElement& e) { return e.name == "Quit" && e.role == "push button" && shown(e); });
        if (asked && quit)
            side.x->clickAt(seen[*quit].centre());
    }

    // Each side's screenshot and the end of its log, named after the label.
    std::string keepForFailure(const std::string& label) const {
        std::string kept;
        for (const Side* side : {a.get(), b.get()})
            if (side)
                kept += side->desktop.keepForFailure(label + "-" + side->letter, side->program.get()) + "\n";
        return kept;
    }

    static std::unique_ptr<Side> makeSide(const std::string& letter, const std::string& run) {
        auto side = std::make_unique<Side>();
        side->letter = letter;
        side->machineID = "m-desk-" + letter + "-" + run;
        side->name = "Desk " + std::string(1, static_cast<char>(letter[0] - 'a' + 'A')) + " " + run;
        side->desktop.busConnectionName = "ferrovel-two-desktops-" + letter;
        side->desktop.readsAccessibility = true;
        side->desktop.extraEnvironment["FERROVEL_MACHINE_ID"] = side->machineID;
        // A returning user: the name this Mac goes by is set, and onboarding is behind them.
        platform::FileDefaultsStore defaults(side->desktop.home.path() / "config" / "ferrovel",
                                             "app.ferrovel", nullptr,
                                             std::make_shared<platform::SystemClock>());
        defaults.set("app.ferrovel.settings.broadcastDisplayName", side->name);
        defaults.set("app.ferrovel.hasCompletedOnboarding", true);
        return side;
    }
    static std::string startProgram(Side& side) {
        side.program = side.desktop.startProgram();
        return side.program->started() ? std::string() : side.name + "'s program did not start";
    }

    // A's panel row for B, as its label reads ("Desk B 123, Connected").
    ElementTest rowOfB(const std::string& status) const {
        return [label = b->name + ", " + status](const auto&, const AccessibleElement& e) {
            return e.name == label && shown(e);
        };
    }

    // As a person pairs: A's panel opened from its tray item, the nearby Macs shown, Pair clicked on
    // B's row; A's panel asks whether its words match on B (by the name B goes by) and opens no request
    // window, while B's connection request window names A and shows the same words; Pair clicked in
    // B's window and "They match — Pair" in A's panel; both links come up for input and A's panel shows
    // B connected. The words both showed go to `words`.
    std::string pairThroughTheWindows(std::vector<std::string>* shownWords = nullptr) {
        const size_t readyA = a->logged(inputReadyLine), readyB = b->logged(inputReadyLine);
        const size_t confirmedA = a->logged(confirmedLine), confirmedB = b->logged(confirmedLine);
        a->clickTrayItem();
        std::vector<AccessibleElement> panel;
        const auto available = a->waitForElement(button("Available"), panel);
        if (!available)
            return "A's panel has no list of nearby Macs:\n" + AccessibleTree::describe(panel);
        // B's Pair button: the one level with B's row.
        const ElementTest pairOnRowOfB = [&](const auto& all, const AccessibleElement& e) {
            if (!button("Pair")(all, e))
                return false;
            for (const auto& row : all)
                if (row.name.rfind(b->name + ", ", 0) == 0 && shown(row) &&
                    row.extents.top() <= e.centre().y() && e.centre().y() <= row.extents.bottom())
                    return true;
            return false;
        };
        // The list opens; the panel may still be taking its place and size as it shows.
        if (!AccessibleTree::find(panel, [&](const auto& e) { return pairOnRowOfB(panel, e); }) &&
            !a->clickWhereSteady(button("Available"), panel, std::chrono::steady_clock::now() + 45s))
            return "A's panel's list of nearby Macs does not hold still:\n" + AccessibleTree::describe(panel);
        // Other Macs come and go around B's row: its button is found by B's name at each press.
        const size_t asked = b->logged("pairing: channel ready as responder");
        if (!AccessibleTree::find(panel, [&](const auto& e) { return pairOnRowOfB(panel, e); }) &&
            !a->waitForElement(pairOnRowOfB, panel))
            return "A's panel does not list B:\n" + AccessibleTree::describe(panel);
        if (!a->press(
                pairOnRowOfB, [&] { return b->logged("pairing: channel ready as responder") > asked; }, panel,
                45s, 15s))
            return "the click on B's row did not reach B:\n" + AccessibleTree::describe(panel) + "\n" +
                   a->program->output();

        // B's request window, once its Pair button takes a press, it names A and its words have come.
        std::vector<AccessibleElement> onB;
        bool requestShown = false;
        std::optional<size_t> nameOfA;
        std::vector<std::string> wordsOnB;
        const auto armed = b->waitForElement(
            [&](const auto& all, const AccessibleElement& e) {
                if (!(button("Pair")(all, e) && e.enabled() && e.parent >= 0 &&
                      all[static_cast<size_t>(e.parent)].role == "dialog" &&
                      all[static_cast<size_t>(e.parent)].name == "Connection Request"))
                    return false;
                requestShown = true;
                nameOfA = AccessibleTree::find(all, [&](const auto& l) {
                    return l.role == "label" && l.parent == e.parent && l.name == a->name && shown(l);
                });
                wordsOnB = nameOfA ? comparisonWords(all, *nameOfA, static_cast<size_t>(&e - all.data()))
                                   : std::vector<std::string>{};
                return nameOfA && wordsComplete(wordsOnB);
            },
            onB);
        if (!requestShown)
            return b->name + " shows no connection request:\n" + AccessibleTree::describe(onB);
        if (!nameOfA)
            return "B's request window does not name A as A advertises itself (\"" + a->name +
                   "\"):\n" + AccessibleTree::describe(onB);
        if (!armed)
            return "no words to compare in B's request window:\n" + AccessibleTree::describe(onB);

        // A's panel compares the words itself, under the name B was chosen by.
        const std::string question = "Do these words match on " + b->name + "?";
        std::optional<size_t> questionAt, match;
        if (!a->waitForElement(
                [&](const auto& all, const AccessibleElement&) {
                    questionAt = AccessibleTree::find(
                        all, [&](const auto& e) { return e.role == "label" && e.name == question && shown(e); });
                    match = AccessibleTree::find(
                        all, [&](const auto& e) { return button("They match \u2014 Pair")(all, e) && e.enabled(); });
                    return questionAt && match && wordsComplete(comparisonWords(all, *questionAt, *match));
                },
                panel))
            return "A's panel does not ask \"" + question + "\" with all its words:\n" +
                   AccessibleTree::describe(panel);
        if (AccessibleTree::find(panel, [](const auto& e) { return e.name == "Connection Request" && shown(e); }))
            return "A, which asked, shows a connection request of its own:\n" + AccessibleTree::describe(panel);
        const std::vector<std::string> wordsOnA = comparisonWords(panel, *questionAt, *match);
        if (wordsOnA.empty())
            return "no words to compare in A's panel:\n" + AccessibleTree::describe(panel);
        if (wordsOnA != wordsOnB)
            return "the two screens show different codes";
        if (shownWords)
            *shownWords = wordsOnA;
        // Each Mac's Pair, pressed where it shows at the moment and again until that Mac took it.
        const ElementTest pairInRequest = [&](const auto& all, const AccessibleElement& e) {
            return button("Pair")(all, e) && e.enabled() && e.parent >= 0 &&
                   all[static_cast<size_t>(e.parent)].role == "dialog" &&
                   all[static_cast<size_t>(e.parent)].name == "Connection Request";
        };
        const ElementTest matchOnA = [&](const auto& all, const AccessibleElement& e) {
            return button("They match \u2014 Pair")(all, e) && e.enabled();
        };
        if (!b->press(
                pairInRequest, [&] { return b->logged(confirmedLine) > confirmedB; }, onB, 30s))
            return "B's Pair press did not register:\n" + AccessibleTree::describe(onB) + "\n" +
                   b->program->output();
        if (!a->press(
                matchOnA, [&] { return a->logged(confirmedLine) > confirmedA; }, panel, 30s))
            return "A's \"They match \u2014 Pair\" press did not register:\n" +
                   AccessibleTree::describe(panel) + "\n" + a->program->output();
        if (!a->waitForLogged(inputReadyLine, readyA + 1, 30s))
            return "A's link to B did not come up for input:\n" + a->program->output();
        if (!b->waitForLogged(inputReadyLine, readyB + 1, 30s))
            return "B's link to A did not come up for input:\n" + b->program->output();
        if (openPanelOfA().isEmpty())
            return "A's panel does not open again";
        if (!a->waitForElement(rowOfB("Connected"), panel))
            return "A's panel does not show B connected:\n" + AccessibleTree::describe(panel);
        return {};
    }

    // A's panel, opened from the tray item unless it is open; where it shows (empty when it does not).
    QRect openPanelOfA() {
        std::vector<QRect> panels = a->x->shownWindowsTitled("Ferrovel");
        if (panels.empty()) {
            a->clickTrayItem();
            testsupport::waitFor([&] { return !(panels = a->x->shownWindowsTitled("Ferrovel")).empty(); },
                                 10s);
        }
        return panels.empty() ? QRect() : panels.front();
    }

    // Closes A's panel, as a person does before turning to other work: a click on the tray item while
    // it shows. These desktops run no window manager, so a press in another program's window does not
    // move the keyboard focus away from the panel, which then stays open. True once it is closed.
    bool closePanelOfA() {
        if (a->x->shownWindowsTitled("Ferrovel").empty())
            return true;
        a->clickTrayItem();
        return testsupport::waitFor([&] { return a->x->shownWindowsTitled("Ferrovel").empty(); }, 10s);
    }

    // Where A keeps B in the pair placement it routes the pointer by: B's origin, once stored.
    std::optional<QPoint> storedSeatOfBOnA() const {
        const auto settings = a->desktop.storedSettings();
        const auto entries = settings.find("app.ferrovel.arrangement." + b->machineID);
        if (entries == settings.end() || !entries->is_array())
            return std::nullopt;
        // Each entry reads "machine\x01x\x01y".
        for (const auto& entry : *entries) {
            if (!entry.is_string())
                continue;
            std::istringstream fields(entry.get<std::string>());
            std::string machine, x, y;
            if (std::getline(fields, machine, '\x01') && std::getline(fields, x, '\x01') &&
                std::getline(fields, y) && machine == b->machineID)
                return QPoint(static_cast<int>(std::lround(std::strtod(x.c_str(), nullptr))),
                              static_cast<int>(std::lround(std::strtod(y.c_str(), nullptr))));
        }
        return std::nullopt;
    }

    // The stamp (editor, revision, content) of the shared arrangement a Mac keeps; empty when none.
    static std::string storedArrangementStamp(const Side& side) {
        const auto settings = side.desktop.storedSettings();
        const auto document = settings.find("ferrovel.mesh.arrangement");
        if (document == settings.end() || !document->is_object() || !document->contains("$data") ||
            !(*document)["$data"].is_string())
            return {};
        const QByteArray bytes =
            QByteArray::fromBase64(QByteArray::fromStdString((*document)["$data"].get<std::string>()));
        const auto decoded = nlohmann::json::parse(bytes.toStdString(), nullptr, false);
        if (!decoded.is_object() || !decoded.contains("stamp"))
            return {};
        return decoded["stamp"].dump();
    }

    // Which side of A the settled arrangement puts B on: +1 right, -1 left; 0 until it has settled.
    int sideOfB = 0;

    // Until the two Macs have exchanged their arrangements each seats the other on its own right, so a
    // push can go by a placement about to change: the push waits until both keep one shared arrangement
    // by the same stamp, A keeps B's origin flush against one of its side edges (where the test then
    // pushes), and A's row for B reads "Connected".
    std::string letTheLinkSettle() {
        std::vector<AccessibleElement> panel;
        std::string stampA, stampB;
        std::optional<QPoint> seat;
        const int rightEdge = a->x->screenSize().width();
        const int leftOfA = -b->x->screenSize().width();
        if (!testsupport::waitFor(
                [&] {
                    stampA = storedArrangementStamp(*a);
                    stampB = storedArrangementStamp(*b);
                    seat = storedSeatOfBOnA();
                    return !stampA.empty() && stampA == stampB && seat &&
                           (seat->x() == rightEdge || seat->x() == leftOfA) &&
                           a->waitForElement(rowOfB("Connected"), panel, 0ms);
                },
                20s))
            return "the arrangement does not settle with B beside A (A's stamp " + stampA + ", B's " + stampB +
                   ", B's origin on A " +
                   (seat ? std::to_string(seat->x()) + "," + std::to_string(seat->y()) : "none") +
                   "), or A's panel stops showing B connected:\n" + AccessibleTree::describe(panel);
        sideOfB = seat->x() == rightEdge ? 1 : -1;
        return {};
    }

    // Whether a point on A's screen lies further from B than another, by more than a few pixels.
    bool furtherFromB(QPoint now, QPoint before) const {
        return sideOfB > 0 ? now.x() < before.x() - 20 : now.x() > before.x() + 20;
    }

    // Pushes A's pointer from the height across the edge A shares with B, as a hand does, until B is
    // driven; the dwell holds the first pushes at the edge. Needs the settled side.
    std::string crossToB(int y) {
        if (sideOfB == 0)
            return "the side B sits on is not known yet";
        const size_t driving = a->logged(drivingLine);
        const int edge = sideOfB > 0 ? a->x->screenSize().width() - 1 : 0;
        for (int round = 0; round < 5 && a->logged(drivingLine) == driving; ++round) {
            a->x->moveTo(edge, y);
            for (int i = 0; i < 30 && a->logged(drivingLine) == driving; ++i) {
                a->push(6 * sideOfB, 0);
                a->waitForLogged(drivingLine, driving + 1, 100ms);
            }
            // A push that did not cross backs away before the next one, as a hand would.
            if (a->logged(drivingLine) == driving)
                a->push(-60 * sideOfB, 0);
        }
        if (a->logged(drivingLine) == driving)
            return "the push at the shared edge never crossed:\n" + a->program->output();
        return {};
    }
};

}  // namespace ferrovel::runtest
