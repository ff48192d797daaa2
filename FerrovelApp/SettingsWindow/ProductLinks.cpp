#include "FerrovelApp/SettingsWindow/ProductLinks.h"

#ifndef FERROVEL_WEBSITE
#define FERROVEL_WEBSITE ""
#endif

namespace ferrovel {

ProductLinks ProductLinks::compiled() {
    return ProductLinks(FERROVEL_WEBSITE);
}

bool ProductLinks::isSecureAddress(std::string_view address) {
    constexpr std::string_view scheme = "https://";
    if (address.size() <= scheme.size() || address.substr(0, scheme.size()) != scheme)
        return false;
    const std::string_view rest = address.substr(scheme.size());
    // A host must follow the scheme, and nothing in the address may be a space or a control
    // character: such an address would be read differently by whatever opens it.
    if (rest.front() == '/' || rest.front() == '?' || rest.front() == '#')
        return false;
    for (const char c : address)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f)
            return false;
    return true;
}

std::optional<std::string> ProductLinks::page(std::string_view path) const {
    if (!available())
        return std::nullopt;
    std::string_view base = base_;
    while (base.size() > 1 && base.back() == '/')
        base.remove_suffix(1);
    std::string address(base);
    address += path;
    return address;
}

}  // namespace ferrovel
