#pragma once

namespace ferrovel {

// The type under which plain text travels.
struct ClipboardUTI {
    static constexpr const char* plainText = "public.utf8-plain-text";
};

}  // namespace ferrovel
