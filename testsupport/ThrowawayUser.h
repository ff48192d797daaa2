#pragma once
#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

namespace ferrovel::testsupport {

// A local user made for one test and removed when this goes: another user on the machine, for tests
// of what one user's process may do to another's. Making it needs root; make() says why not otherwise.
class ThrowawayUser {
public:
    // The user, or none with the reason in whyNot (not root, or useradd failed).
    static std::unique_ptr<ThrowawayUser> make(std::string& whyNot);
    ~ThrowawayUser();
    ThrowawayUser(const ThrowawayUser&) = delete;
    ThrowawayUser& operator=(const ThrowawayUser&) = delete;

    const std::string& name() const { return name_; }
    uid_t uid() const { return uid_; }
    gid_t gid() const { return gid_; }
    // The command that runs argv as this user (its uid and gid, no supplementary groups), through
    // setpriv; whether setpriv is here to do it.
    std::vector<std::string> asThisUser(std::vector<std::string> argv) const;
    static bool canRunAsAnother();

private:
    ThrowawayUser(std::string name, uid_t uid, gid_t gid) : name_(std::move(name)), uid_(uid), gid_(gid) {}
    std::string name_;
    uid_t uid_;
    gid_t gid_;
};

}  // namespace ferrovel::testsupport
