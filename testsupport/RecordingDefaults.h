#pragma once
// A defaults database that counts the writes made to it, including writes of the value already held
// (which a store's observers never see).
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/Foundation/Defaults.h"
#include "testsupport/ForwardingDefaults.h"

namespace ferrovel::testsupport {

class RecordingDefaultsStore final : public ForwardingDefaultsStore {
public:
    explicit RecordingDefaultsStore(platform::DefaultsValue::Dictionary initialValues = {})
        : ForwardingDefaultsStore(std::make_shared<platform::InMemoryDefaultsStore>(std::move(initialValues))) {}

    // How many times set or remove was called for the key.
    size_t writes(const std::string& key) const {
        std::lock_guard guard(lock_);
        const auto found = writes_.find(key);
        return found == writes_.end() ? 0 : found->second;
    }

    void set(const std::string& key, platform::DefaultsValue value) override {
        count(key);
        ForwardingDefaultsStore::set(key, std::move(value));
    }
    void remove(const std::string& key) override {
        count(key);
        ForwardingDefaultsStore::remove(key);
    }

private:
    void count(const std::string& key) {
        std::lock_guard guard(lock_);
        ++writes_[key];
    }

    mutable std::mutex lock_;
    std::map<std::string, size_t> writes_;
};

}  // namespace ferrovel::testsupport
