#pragma once
#include <memory>

namespace ferrovel {

class DropMaterialization;

// A byte receiver that writes into a drop materialization's staged file, whose inbound transfer the
// provider registry records on it.
class DropMaterializationCarrying {
public:
    virtual ~DropMaterializationCarrying() = default;
    // None when the receiver writes beside its destination instead.
    virtual std::shared_ptr<DropMaterialization> materialization() const = 0;
};

}  // namespace ferrovel
