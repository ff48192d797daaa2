#pragma once
// Fakes and an in-process bus for the mesh arrangement coordinator tests.
#include <algorithm>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "FerrovelCore/Wire/MeshArrangementWire.h"
#include "FerrovelCore/tests/MeshTestSupport.h"
#include "FerrovelNet/Mesh/MeshArrangementCoordinator.h"

namespace mesh_test {

// A mesh store that counts its calls, can be given a document to load and legacy documents, and may run
// a hook inside `store` (to call back into the coordinator).
class RecordingMeshStore : public ferrovel::MeshArrangementStore {
public:
    std::optional<ferrovel::MeshArrangement> load() override {
        std::lock_guard guard(lock);
        ++loads;
        return stored;
    }
    void store(const ferrovel::MeshArrangement& document) override {
        std::function<void()> hook;
        {
            std::lock_guard guard(lock);
            stored = document;
            writes.push_back(document);
            hook = onStore;
        }
        if (hook)
            hook();
    }
    std::vector<ferrovel::MeshArrangement> legacyDocuments() override {
        std::lock_guard guard(lock);
        ++legacyReads;
        return legacy;
    }
    void clearLegacyDocuments() override {
        std::lock_guard guard(lock);
        ++legacyClears;
        legacy.clear();
    }

    size_t writeCount() const {
        std::lock_guard guard(lock);
        return writes.size();
    }

    mutable std::mutex lock;
    std::optional<ferrovel::MeshArrangement> stored;
    std::vector<ferrovel::MeshArrangement> writes;
    std::vector<ferrovel::MeshArrangement> legacy;
    int loads = 0, legacyReads = 0, legacyClears = 0;
    std::function<void()> onStore;
};

// Several coordinators joined by an in-process link that carries out their effects. Every document
// crosses as a control message frame. Deliveries wait in a pool and are taken in an order the caller
// picks, so a seeded random order reorders them (and a delivery may be left in the pool to duplicate).
class MeshBus {
public:
    using Coordinator = ferrovel::MeshArrangementCoordinator;

    struct Delivery {
        std::string from, to;
        ferrovel::Bytes frame;
    };

    void add(std::shared_ptr<Coordinator> coordinator) {
        nodes[coordinator->selfMachineID()] = std::move(coordinator);
    }

    // Queues what an effect of `from` sends.
    void carryOut(const std::string& from, const Coordinator::Effect& effect) {
        using E = Coordinator::Effect;
        const auto send = [&](const std::string& to, const ferrovel::MeshArrangement& doc) {
            pool.push_back(Delivery{from, to, ferrovel::MeshArrangementWire::toWire(doc).encodeChecked()});
        };
        if (const auto* b = std::get_if<E::Broadcast>(&effect.value)) {
            for (const auto& [id, node] : nodes)
                if (id != from && id != b->excluding)
                    send(id, b->document);
        } else if (const auto* r = std::get_if<E::Relay>(&effect.value)) {
            for (const auto& [id, node] : nodes)
                if (id != from && id != r->excluding)
                    send(id, r->document);
        } else if (const auto* r = std::get_if<E::ReplyTo>(&effect.value)) {
            if (nodes.count(r->peer))
                send(r->peer, r->document);
        }
    }

    // Delivers the pool entry at `index` (removing it unless `keep`); the receiver's effect is carried out.
    void deliver(size_t index, bool keep = false) {
        const Delivery delivery = pool[index];
        if (!keep)
            pool.erase(pool.begin() + static_cast<std::ptrdiff_t>(index));
        const ferrovel::ControlMessage message = ferrovel::ControlMessage::decode(delivery.frame);
        const auto* payload = message.as<ferrovel::control::MeshArrangement>();
        const ferrovel::MeshArrangement doc = ferrovel::MeshArrangementWire::fromWire(*payload);
        carryOut(delivery.to, nodes.at(delivery.to)->receive(doc, delivery.from));
    }

    // Delivers in the order given until nothing is left.
    void drainInOrder() {
        while (!pool.empty())
            deliver(0);
    }

    std::map<std::string, std::shared_ptr<Coordinator>> nodes;
    std::vector<Delivery> pool;
};

}  // namespace mesh_test
