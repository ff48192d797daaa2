#pragma once
// What the ghost drag's tests share to promise a file pulled through the registry: the delegate's
// parts for the one representation (1) of the test drag's one item (1). Header only.
#include <memory>
#include <string>
#include <utility>

#include "FerrovelApp/RemoteDragProxy/RegistryFilePromiseDelegate.h"
#include "platform/Foundation/ProcessRunner.h"

namespace ferrovel::registry_promise_rig {

// The parts of a promise of `filename` in the drag `sessionID` at `generation`, through the registry,
// probe, file calls and clock given, with a scripted process runner; the caller adds the request
// handler and whatever else its case needs (a staged copy, an origin).
inline RegistryFilePromiseDelegate::Parts promiseParts(
    std::shared_ptr<DragRepresentationProviderRegistry> registry, std::shared_ptr<DragHostAccessProbe> probe,
    std::shared_ptr<platform::FileCalls> files, std::shared_ptr<platform::Clock> clock,
    const DragSessionID& sessionID, uint64_t generation, std::string filename) {
    RegistryFilePromiseDelegate::Parts parts;
    parts.registry = std::move(registry);
    parts.hostAccess = std::move(probe);
    parts.sessionID = sessionID;
    parts.generation = generation;
    parts.itemID = 1;
    parts.representationID = DragRepresentationID{1};
    parts.filename = std::move(filename);
    parts.files = std::move(files);
    parts.processRunner = std::make_shared<platform::ScriptedProcessRunner>();
    parts.clock = std::move(clock);
    return parts;
}

}  // namespace ferrovel::registry_promise_rig
