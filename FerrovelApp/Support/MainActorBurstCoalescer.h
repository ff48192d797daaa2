#pragma once
#include <memory>
#include <vector>

#include "FerrovelApp/Support/MainQueueBatch.h"

namespace ferrovel {

// Keeps every element from any thread in the order the submits took the lock and hands the whole
// burst to the handler on the main queue, once per main-queue turn. Creators capture their owner
// weakly inside the handler.
template <typename Element>
class MainActorBurstCoalescer final : public detail::MainQueueBatch<std::vector<Element>> {
    using Base = detail::MainQueueBatch<std::vector<Element>>;

public:
    static std::shared_ptr<MainActorBurstCoalescer> make(std::shared_ptr<platform::DispatchQueue> mainQueue,
                                                         typename Base::Handler handler) {
        return std::shared_ptr<MainActorBurstCoalescer>(
            new MainActorBurstCoalescer(std::move(mainQueue), std::move(handler)));
    }

    // Appends the element to the pending burst. Any thread.
    void submit(Element element) {
        this->submitWith([&](std::vector<Element>& pending) { pending.push_back(std::move(element)); });
    }

private:
    using Base::Base;
};

}  // namespace ferrovel
