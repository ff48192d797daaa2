#pragma once
#include <functional>
#include <memory>
#include <unordered_map>

#include "FerrovelApp/Support/MainQueueBatch.h"

namespace ferrovel {

// Keeps the latest value per key from any thread and hands all keys to the handler together on the
// main queue, once per main-queue turn however many values arrive: a burst costs one hop. Creators
// capture their owner weakly inside the handler.
template <typename Key, typename Value, typename Hash = std::hash<Key>>
class MainActorTurnCoalescer final : public detail::MainQueueBatch<std::unordered_map<Key, Value, Hash>> {
    using Base = detail::MainQueueBatch<std::unordered_map<Key, Value, Hash>>;

public:
    using Batch = std::unordered_map<Key, Value, Hash>;

    static std::shared_ptr<MainActorTurnCoalescer> make(std::shared_ptr<platform::DispatchQueue> mainQueue,
                                                        typename Base::Handler handler) {
        return std::shared_ptr<MainActorTurnCoalescer>(
            new MainActorTurnCoalescer(std::move(mainQueue), std::move(handler)));
    }

    // Stores the value for its key, replacing one stored since the last delivery. Any thread.
    void submit(Value value, const Key& key) {
        this->submitWith([&](Batch& pending) { pending.insert_or_assign(key, std::move(value)); });
    }

private:
    using Base::Base;
};

}  // namespace ferrovel
