#include "FerrovelDriveMountKit/Store/DriveName.h"

#include "FerrovelDriveMountKit/Store/DriveStoreError.h"

namespace ferrovel {

void DriveName::validate(std::string_view name) {
    const bool bad = name.empty() || name == "." || name == ".." ||
                     name.find('/') != std::string_view::npos || name.find('\0') != std::string_view::npos ||
                     name.size() > maxUTF8Bytes;
    if (bad)
        throw DriveStoreError(DriveStoreError::Kind::invalidName);
}

}  // namespace ferrovel
