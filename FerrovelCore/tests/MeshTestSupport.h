#pragma once
// Small builders shared by the mesh model tests.
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "FerrovelCore/Mesh/MeshArrangement.h"

namespace ferrovel {
inline void PrintTo(const MeshSeat& s, std::ostream* os) {
    *os << s.screen.machine.raw << "/" << s.screen.uuid << "/" << s.screen.fallback << "@(" << s.x << ", "
        << s.y << ")";
}
}  // namespace ferrovel

namespace mesh_test {

using namespace ferrovel;

inline ScreenID sid(const std::string& machine, const std::string& uuid, const std::string& fallback) {
    return ScreenID(MachineID(machine), uuid, fallback);
}

// A Mac's built-in panel: the usual one-screen fixture.
inline ScreenID builtin(const std::string& machine) {
    return sid(machine, "", "builtin");
}

inline MeshSeat seatAt(ScreenID screen, double x, double y) {
    return MeshSeat{std::move(screen), x, y};
}

// A document with the stamp as given and no hash (not intact).
inline MeshArrangement document(std::vector<MeshSeat> seats, uint64_t revision, const std::string& editor) {
    return MeshArrangement(std::move(seats), MeshStamp{revision, editor, ""});
}

// An intact document at exactly that revision and editor.
inline MeshArrangement intact(std::vector<MeshSeat> seats, uint64_t revision, const std::string& editor) {
    MeshArrangement doc(std::move(seats), MeshStamp{revision, editor, ""});
    doc.stamp.contentHash = doc.computedContentHash();
    return doc;
}

inline const double kNaN = std::numeric_limits<double>::quiet_NaN();
inline const double kInf = std::numeric_limits<double>::infinity();

}  // namespace mesh_test

#include <mutex>
#include <utility>

#include "FerrovelCore/Support/DebugTrace.h"

namespace mesh_test {

// Captures the trace while it lives and puts the previous switch and sink back afterwards.
class TraceCapture {
public:
    explicit TraceCapture(std::function<void(const std::string&, const std::string&)> also = nullptr)
        : previous_(ferrovel::DebugTrace::configuration()), also_(std::move(also)) {
        ferrovel::DebugTrace::configure(true,
                                        [this](const std::string& category, const std::string& message) {
                                            {
                                                std::lock_guard guard(lock_);
                                                lines_.emplace_back(category, message);
                                            }
                                            if (also_)
                                                also_(category, message);
                                        });
    }
    ~TraceCapture() { ferrovel::DebugTrace::configure(previous_.first, std::move(previous_.second)); }
    TraceCapture(const TraceCapture&) = delete;
    TraceCapture& operator=(const TraceCapture&) = delete;

    // The messages of one category, in order.
    std::vector<std::string> messages(const std::string& category = "arrange") const {
        std::lock_guard guard(lock_);
        std::vector<std::string> result;
        for (const auto& [c, m] : lines_) {
            if (c == category)
                result.push_back(m);
        }
        return result;
    }
    void clear() {
        std::lock_guard guard(lock_);
        lines_.clear();
    }

private:
    std::pair<bool, ferrovel::DebugTrace::Sink> previous_;
    std::function<void(const std::string&, const std::string&)> also_;
    mutable std::mutex lock_;
    std::vector<std::pair<std::string, std::string>> lines_;
};

}  // namespace mesh_test
