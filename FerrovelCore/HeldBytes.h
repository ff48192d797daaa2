#pragma once
#include <algorithm>
#include <memory>
#include <utility>

#include "FerrovelCore/Bytes.h"

namespace ferrovel {

// A view of bytes together with whatever keeps them alive and unchanged while the view is held, so
// a buffer can be passed on, for example to a socket, without being copied.
struct HeldBytes {
    std::shared_ptr<const void> holder;
    ByteView view;

    // Takes the bytes over; no copy.
    static HeldBytes own(Bytes bytes) {
        auto owned = std::make_shared<const Bytes>(std::move(bytes));
        const ByteView view(*owned);
        return {std::move(owned), view};
    }

    size_t size() const { return view.size(); }
    bool empty() const { return view.empty(); }
    // Equal when the bytes are; who holds them does not matter.
    bool operator==(const HeldBytes& other) const {
        return view.size() == other.view.size() && std::equal(view.begin(), view.end(), other.view.begin());
    }
};

}  // namespace ferrovel
