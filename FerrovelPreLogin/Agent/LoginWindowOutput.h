#pragma once
// What the login-window agent needs of the greeter's display to put a remote user's input there:
// post one event, move the cursor, read the cursor and the display bounds, and declare user
// activity. The live output posts over one X11 event system opened on the greeter's display.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "FerrovelCore/Geometry/Point.h"
#include "FerrovelCore/Geometry/Rect.h"
#include "FerrovelPreLogin/Wire/PreLoginMessages.h"
#include "platform/CoreGraphics/InputEvent.h"

namespace ferrovel {

class IOPMUserActivityDeclarer;
namespace platform {
class X11EventSystem;
}

// Which kind of input an event is, for the choice of posting method.
enum class LoginWindowRoute : uint8_t { key, mouse, scroll };

class LoginWindowOutput {
public:
    virtual ~LoginWindowOutput() = default;
    // Hands the event to the display; true when it was.
    virtual bool post(const platform::InputEvent& event, LoginWindowRoute route) = 0;
    virtual void warp(Point to) = 0;
    // Where the pointer is; none when it cannot be told.
    virtual std::optional<Point> cursorLocation() = 0;
    // The bounds of the active displays in list order.
    virtual std::vector<Rect> displayRects() = 0;
    // Tells the display that a user is active, so that it does not blank.
    virtual void declareUserActivity() = 0;
};

// A number for the agent's log: truncated to an integer (0 when not finite).
std::string wholeNumberText(double value);
// A point for the agent's log: "(x,y)" with each coordinate truncated to an integer, or "nil".
std::string describePoint(const std::optional<Point>& point);

// The one modifier flag a modifier key sets (command, shift, option, control, function, by the
// event codec's virtual key codes); none for caps lock and every other key.
std::optional<uint32_t> modifierFlag(uint16_t keyCode);

// The greeter's display through the X11 event system. The key method and the mouse method choose
// how events go out: postKeyboardEvent and postMouseEvent send bare XTest key, button and motion
// requests built from the event's fields; the other methods post the event as it is.
class LoginWindowLiveOutput final : public LoginWindowOutput {
public:
    // One key press or release of the bare key path.
    struct KeyPress {
        uint16_t code = 0;
        bool down = false;
        bool operator==(const KeyPress&) const = default;
    };
    // At most this many displays are read.
    static constexpr size_t maxDisplays = 16;

    LoginWindowLiveOutput(PreLoginKeyMethod keyMethod, PreLoginMouseMethod mouseMethod,
                          std::shared_ptr<platform::X11EventSystem> events,
                          std::shared_ptr<IOPMUserActivityDeclarer> activity);
    // Opens the event system on the display (libxcb takes the authority from XAUTHORITY); none when it
    // does not open, with the reason in failure.
    static std::shared_ptr<LoginWindowLiveOutput> open(const std::string& displayName,
                                                       PreLoginKeyMethod keyMethod,
                                                       PreLoginMouseMethod mouseMethod,
                                                       std::shared_ptr<IOPMUserActivityDeclarer> activity,
                                                       std::string* failure);
    // The same with the methods of a diagnostics record (its self-test flag is not used here).
    static std::shared_ptr<LoginWindowLiveOutput> open(const std::string& displayName,
                                                       const PreLoginDiagnostics& diagnostics,
                                                       std::shared_ptr<IOPMUserActivityDeclarer> activity,
                                                       std::string* failure) {
        return open(displayName, diagnostics.keyMethod, diagnostics.mouseMethod, std::move(activity),
                    failure);
    }

    // The presses the bare key path sends for an event: key down and up one each; caps lock's
    // flags change a press and a release; another modifier's flags change one press, down while
    // every bit of its flag is set; nothing for anything else.
    static std::vector<KeyPress> keyPresses(const platform::InputEvent& event);

    bool post(const platform::InputEvent& event, LoginWindowRoute route) override;
    void warp(Point to) override;
    std::optional<Point> cursorLocation() override;
    std::vector<Rect> displayRects() override;
    // Declares the activity and resets the display's screen saver.
    void declareUserActivity() override;

    PreLoginKeyMethod keyMethod() const { return keyMethod_; }
    PreLoginMouseMethod mouseMethod() const { return mouseMethod_; }
    const std::shared_ptr<platform::X11EventSystem>& events() const { return events_; }

private:
    bool postKey(const platform::InputEvent& event);
    bool postMouse(const platform::InputEvent& event);
    bool postAsIs(const platform::InputEvent& event);

    PreLoginKeyMethod keyMethod_;
    PreLoginMouseMethod mouseMethod_;
    std::shared_ptr<platform::X11EventSystem> events_;
    std::shared_ptr<IOPMUserActivityDeclarer> activity_;
};

// What the login-window self-test drives: one key or one pointer move with a chosen method.
class PreLoginPoster {
public:
    virtual ~PreLoginPoster() = default;
    // True when the post was accepted.
    virtual bool postKey(uint16_t keyCode, bool down, PreLoginKeyMethod method) = 0;
    virtual bool moveMouse(Point to, PreLoginMouseMethod method) = 0;
    virtual std::optional<Point> cursorLocation() = 0;
};

// The self-test's poster on the greeter's display. Unlike the live output, which posts the remote
// event it is given, it builds every event afresh with no flags; its posts carry this process as
// their source and no echo tag.
class PreLoginCGPoster final : public PreLoginPoster {
public:
    explicit PreLoginCGPoster(std::shared_ptr<platform::X11EventSystem> events);
    bool postKey(uint16_t keyCode, bool down, PreLoginKeyMethod method) override;
    bool moveMouse(Point to, PreLoginMouseMethod method) override;
    std::optional<Point> cursorLocation() override;

private:
    std::shared_ptr<platform::X11EventSystem> events_;
};

}  // namespace ferrovel
