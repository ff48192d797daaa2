#pragma once
#include <sys/stat.h>

namespace ferrovel::testsupport {

// /dev/fuse opened to every user for one scope when it is not already, as a desktop's is (a container
// may give it 0600); its mode put back when the scope ends. Needs root to change it.
class OpenFuseDevice {
public:
    OpenFuseDevice() {
        struct stat st {};
        if (::stat(path, &st) == 0 && (st.st_mode & 0006) != 0006 && ::chmod(path, 0666) == 0) {
            restore_ = st.st_mode & 07777;
            changed_ = true;
        }
    }
    ~OpenFuseDevice() {
        if (changed_)
            ::chmod(path, restore_);
    }
    OpenFuseDevice(const OpenFuseDevice&) = delete;
    OpenFuseDevice& operator=(const OpenFuseDevice&) = delete;

    // Whether every user may open it now.
    static bool openToAll() {
        struct stat st {};
        return ::stat(path, &st) == 0 && (st.st_mode & 0006) == 0006;
    }

private:
    static constexpr const char* path = "/dev/fuse";
    mode_t restore_ = 0;
    bool changed_ = false;
};

}  // namespace ferrovel::testsupport
