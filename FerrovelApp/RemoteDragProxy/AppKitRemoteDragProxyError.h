#pragma once
#include <cstdint>
#include <exception>
#include <string>

namespace ferrovel {

// Where the ghost drag of a crossed drag stands in its launch.
enum class DragProxyLaunchPhase : uint8_t { inert = 0, armed = 1, pressing = 2, dragging = 3, retired = 4 };

// The errors of the ghost drag, its press, its lease delivery and its file promises.
class AppKitRemoteDragProxyError : public std::exception {
public:
    enum class Kind : uint8_t {
        launchOutOfOrder,  // a launch step came in the wrong phase (carried)
        manifestNotPrepared,
        manifestChanged,
        unavailableMouseEvent,  // the press event could not be made
        unsupportedLease,       // a lease names the source's own production tokens
        duplicatePromiseWrite,  // a file promise was asked to write twice
    };

    explicit AppKitRemoteDragProxyError(Kind kind);
    static AppKitRemoteDragProxyError launchOutOfOrder(DragProxyLaunchPhase phase);

    Kind kind() const { return kind_; }
    // launchOutOfOrder only; inert otherwise.
    DragProxyLaunchPhase phase() const { return phase_; }
    // The case, e.g. "unsupportedLease" or "launchOutOfOrder(armed)".
    const char* what() const noexcept override { return text_.c_str(); }
    bool operator==(const AppKitRemoteDragProxyError& other) const {
        return kind_ == other.kind_ && phase_ == other.phase_;
    }

private:
    AppKitRemoteDragProxyError(Kind kind, DragProxyLaunchPhase phase);
    Kind kind_;
    DragProxyLaunchPhase phase_ = DragProxyLaunchPhase::inert;
    std::string text_;
};

}  // namespace ferrovel
