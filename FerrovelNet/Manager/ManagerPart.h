#pragma once
// The base of every part of the session manager: the shared state it works on.
namespace ferrovel {

class ManagerCore;

class ManagerPart {
public:
    virtual ~ManagerPart() = default;

protected:
    virtual ManagerCore& core() = 0;
};

}  // namespace ferrovel
