#pragma once
#include <cstdint>

namespace ferrovel {

// Why the mesh's fix-layout action could not dock every Mac.
enum class MeshFixLayoutTrouble : uint8_t { stillStranded, nothingToDock, refused };

}  // namespace ferrovel
