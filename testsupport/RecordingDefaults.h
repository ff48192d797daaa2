#pragma once
// A defaults database that counts the writes made to it, including writes of the value already held
// (which a store's observers never see).
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/Foundation/Defaults.h"

namespace ferrovel::testsupport {

class RecordingDefaultsStore final : public platform::DefaultsStore {
public:
    explicit RecordingDefaultsStore(platform::DefaultsValue::Dictionary initialValues = {})
        : inner_(std::make_shared<platform::InMemoryDefaultsStore>(std::move(initialValues))) {}

    // How many times set or remove was called for the key.
    size_t writes(const std::string& key) const {
        std::lock_guard guard(lock_);
        const auto found = writes_.find(key);
        return found == writes_.end() ? 0 : found->second;
    }

    std::optional<platform::DefaultsValue> object(const std::string& key) const override {
        return inner_->object(key);
    }
    void set(const std::string& key, platform::DefaultsValue value) override {
        count(key);
        inner_->set(key, std::move(value));
    }
    void remove(const std::string& key) override {
        count(key);
        inner_->remove(key);
    }
    void registerDefaults(const platform::DefaultsValue::Dictionary& values) override {
        inner_->registerDefaults(values);
    }
    void unregisterDefaults(const std::vector<std::string>& keys) override {
        inner_->unregisterDefaults(keys);
    }
    platform::DefaultsValue::Dictionary dictionaryRepresentation() const override {
        return inner_->dictionaryRepresentation();
    }
    platform::DefaultsValue::Dictionary persistentValues() const override {
        return inner_->persistentValues();
    }
    platform::DefaultsObservation observe(const std::string& key,
                                          platform::DefaultsObserver observer) override {
        return inner_->observe(key, std::move(observer));
    }
    platform::DefaultsObservation observeAll(platform::DefaultsObserver observer) override {
        return inner_->observeAll(std::move(observer));
    }

private:
    void count(const std::string& key) {
        std::lock_guard guard(lock_);
        ++writes_[key];
    }

    std::shared_ptr<platform::InMemoryDefaultsStore> inner_;
    mutable std::mutex lock_;
    std::map<std::string, size_t> writes_;
};

}  // namespace ferrovel::testsupport
