#pragma once
#include <cstdlib>

namespace ferrovel::platform {

// Owns one xcb reply (malloc'd by xcb) and frees it; null when the request failed.
template <typename T>
struct Reply {
    T* value = nullptr;
    explicit Reply(T* v) : value(v) {}
    Reply(const Reply&) = delete;
    Reply& operator=(const Reply&) = delete;
    ~Reply() { std::free(value); }
    T* operator->() const { return value; }
    explicit operator bool() const { return value != nullptr; }
};

}  // namespace ferrovel::platform
