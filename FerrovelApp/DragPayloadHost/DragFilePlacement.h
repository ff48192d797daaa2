#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace ferrovel {

class DragHostAccessProbe;
namespace platform {
class FileCalls;
}

// How a received file reached the place the receiving application asked for.
enum class DragFilePlacementMethod : uint8_t { moved, cloned, copied };

std::string caseName(DragFilePlacementMethod method);

// Puts a staged file of a crossed drop where the receiving application asked for it: moved when that
// is allowed, else cloned, else its bytes copied. The new file is complete before it takes the
// destination's name, so a failed placement leaves whatever was there as it was. Any thread.
class DragFilePlacement {
public:
    // The trace category of placement.
    static constexpr const char* traceCategory = "drag-proxy";

    DragFilePlacement(platform::FileCalls& files, std::shared_ptr<DragHostAccessProbe> probe);

    // Renames from to to, failing when to exists. False for an empty path or a failed call.
    bool exclusiveRename(const std::filesystem::path& from, const std::filesystem::path& to);
    // Makes to, which must not exist, a clone of from. False for an empty path, a failed call or a file
    // system that cannot clone (nothing is left at to then).
    bool clone(const std::filesystem::path& from, const std::filesystem::path& to);

    // Places the complete staged file at the destination, replacing what is there (a link is replaced,
    // never followed; a folder is removed only once the new file is ready). allowMove: the staged file
    // may leave staging. Throws DragHostAccessProbe::Denied when file access is refused and
    // platform::FileError when the file could not be placed; the destination is then untouched.
    DragFilePlacementMethod place(const std::filesystem::path& staged, const std::filesystem::path& at,
                                  bool allowMove);

    // The trace of a file promise served from staging.
    static void traceServed(const std::string& dropName, DragFilePlacementMethod method);

private:
    platform::FileCalls& files_;
    std::shared_ptr<DragHostAccessProbe> probe_;
};

}  // namespace ferrovel
