/*
 * Maps the storage class that probeRepresentations gives each listed type to one of the three
 * kinds a drop reader tells apart, leaving the choice and order of types to the probe.
 */
#include "FerrovelApp/DropRouter/DragPasteboardShared.h"

namespace ferrovel {

std::vector<DragItemRepresentation> classifyItemRepresentations(const std::vector<std::string>& types,
                                                                const std::vector<std::string>& extraTypes,
                                                                const std::vector<std::string>& fileTypes,
                                                                const std::set<std::string>& promiseTypes) {
    std::vector<DragItemRepresentation> out;
    for (const auto& listed : probeRepresentations(types, extraTypes, fileTypes, promiseTypes)) {
        // Only directFile and promisedFile are singled out; any other storage class reads as
        // content.
        const auto kind = listed.storage == DragStorageClass::directFile     ? DragItemRepresentationKind::fileURL
                          : listed.storage == DragStorageClass::promisedFile ? DragItemRepresentationKind::promisedFile
                                                                              : DragItemRepresentationKind::content;
        out.push_back({listed.uti, kind});
    }
    return out;
}

}  // namespace ferrovel
