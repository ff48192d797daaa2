#pragma once
#include <cstdint>

namespace ferrovel {

// Why the mesh's fix-layout action could not dock every Mac.
enum class MeshFixLayoutTrouble : uint8_t { stillStranded, nothingToDock, refused };

// The trouble's raw name, as the notices and the views spell it.
inline const char* meshFixLayoutTroubleName(MeshFixLayoutTrouble trouble) {
    switch (trouble) {
        case MeshFixLayoutTrouble::stillStranded:
            return "stillStranded";
        case MeshFixLayoutTrouble::nothingToDock:
            return "nothingToDock";
        case MeshFixLayoutTrouble::refused:
            return "refused";
    }
    return "";
}

}  // namespace ferrovel
