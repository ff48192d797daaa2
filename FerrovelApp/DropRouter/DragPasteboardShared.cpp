#include "FerrovelApp/DropRouter/DragPasteboardShared.h"

#include <algorithm>
#include <filesystem>

namespace ferrovel {

namespace {

bool isPublic(const std::string& type) {
    return type.rfind("public.", 0) == 0;
}

}  // namespace

std::vector<std::string> normalizedContentTypes(const std::vector<std::string>& types) {
    std::vector<std::string> out;
    for (const auto& type : types) {
        const std::string normal =
            type == "public.plain-text" || type == "NSStringPboardType" || type == "public.utf8-plain-text"
                ? "public.utf8-plain-text"
                : type;
        if (isPublic(normal) && std::find(out.begin(), out.end(), normal) == out.end())
            out.push_back(normal);
    }
    return out;
}

std::vector<DragItemRepresentation> classifyItemRepresentations(const std::vector<std::string>& types,
                                                                const std::vector<std::string>& extraTypes,
                                                                const std::vector<std::string>& fileTypes,
                                                                const std::set<std::string>& promiseTypes) {
    (void)promiseTypes;  // the item's promise types begin with no "public.": the filter drops them
    std::vector<DragItemRepresentation> out;
    const auto own = normalizedContentTypes(types);
    for (const auto& type : own)
        out.push_back({type, type == "public.file-url" ? DragItemRepresentationKind::fileURL
                                                       : DragItemRepresentationKind::content});
    std::vector<std::string> promised;
    for (const auto* list : {&extraTypes, &fileTypes})
        for (const auto& type : *list)
            if (isPublic(type) && std::find(own.begin(), own.end(), type) == own.end() &&
                std::find(promised.begin(), promised.end(), type) == promised.end())
                promised.push_back(type);
    for (auto& type : promised)
        out.push_back({std::move(type), DragItemRepresentationKind::promisedFile});
    return out;
}

std::string mountSkipTrace(const std::string& path) {
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/')
        trimmed.pop_back();
    return "direct file skipped — path is on Ferrovel Drive mount: " +
           std::filesystem::path(trimmed).filename().string();
}

bool isUndownloadedUbiquitousItem(const std::string&) {
    return false;
}

}  // namespace ferrovel
