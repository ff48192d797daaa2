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

// The built-in panels of Macs "A", "B" and "C".
inline const ScreenID panelA = builtin("A");
inline const ScreenID panelB = builtin("B");
inline const ScreenID panelC = builtin("C");

inline const double kNaN = std::numeric_limits<double>::quiet_NaN();
inline const double kInf = std::numeric_limits<double>::infinity();

}  // namespace mesh_test

#include <mutex>
#include <utility>

#include "testsupport/TraceCapture.h"

namespace mesh_test {

// The trace capture, its messages read by default in the arrangement category.
class TraceCapture : public ferrovel::testsupport::TraceCapture {
public:
    using ferrovel::testsupport::TraceCapture::TraceCapture;
    std::vector<std::string> messages(const std::string& category = "arrange") const {
        return ferrovel::testsupport::TraceCapture::messages(category);
    }
};

}  // namespace mesh_test
