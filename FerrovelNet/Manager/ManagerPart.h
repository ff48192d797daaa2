#pragma once
// The base of every part of the session manager: the shared state it works on, and the manager as the
// owner the sessions it makes hold.
#include <memory>

namespace ferrovel {

class ManagerCore;
class PeerSessionOwner;

class ManagerPart {
public:
    virtual ~ManagerPart() = default;

protected:
    virtual ManagerCore& core() = 0;
    virtual std::shared_ptr<PeerSessionOwner> sessionOwner() = 0;
};

}  // namespace ferrovel
