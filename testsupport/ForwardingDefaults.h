/*
 * Each override passes its arguments to the same member of the wrapped store and returns what that
 * gives, so the wrapper holds no values of its own. A double that watches a call and still wants
 * its effect calls the base version, which goes on to the wrapped store. Forwarding runs one way:
 * a call the wrapped store makes on itself never comes back through a derived override.
 */
#pragma once
// A defaults database that hands every call to another one: test doubles derive from it and override
// only the calls they watch.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Foundation/Defaults.h"

namespace ferrovel::testsupport {

class ForwardingDefaultsStore : public platform::DefaultsStore {
public:
    explicit ForwardingDefaultsStore(std::shared_ptr<platform::DefaultsStore> inner) : inner_(std::move(inner)) {}

    std::optional<platform::DefaultsValue> object(const std::string& key) const override {
        return inner_->object(key);
    }
    void set(const std::string& key, platform::DefaultsValue value) override { inner_->set(key, std::move(value)); }
    void remove(const std::string& key) override { inner_->remove(key); }
    void registerDefaults(const platform::DefaultsValue::Dictionary& values) override {
        inner_->registerDefaults(values);
    }
    void unregisterDefaults(const std::vector<std::string>& keys) override { inner_->unregisterDefaults(keys); }
    platform::DefaultsValue::Dictionary dictionaryRepresentation() const override {
        return inner_->dictionaryRepresentation();
    }
    platform::DefaultsValue::Dictionary persistentValues() const override { return inner_->persistentValues(); }
    // The observation handed back is the inner store's own; the wrapper keeps no record of it or
    // of the observer.
    platform::DefaultsObservation observe(const std::string& key, platform::DefaultsObserver observer) override {
        return inner_->observe(key, std::move(observer));
    }
    platform::DefaultsObservation observeAll(platform::DefaultsObserver observer) override {
        return inner_->observeAll(std::move(observer));
    }

private:
    // Must not be null, since each call dereferences it unchecked.
    std::shared_ptr<platform::DefaultsStore> inner_;
};

}  // namespace ferrovel::testsupport
