#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/Foundation/Clock.h"
#include "platform/Foundation/DefaultsValue.h"

namespace ferrovel::platform {

// Called with the key whose value (as a lookup sees it) may have changed. Runs on the thread that
// made the change, after the store's locks are released, so it may read or write the store.
using DefaultsObserver = std::function<void(const std::string& key)>;

// Keeps an observer registered while it lives. cancel() (or destruction) unregisters; it is safe to
// call twice and safe after the store is gone. A change already being delivered on another thread
// when cancel() is called may still reach the observer once.
class DefaultsObservation {
public:
    DefaultsObservation() = default;
    ~DefaultsObservation() { cancel(); }
    DefaultsObservation(DefaultsObservation&& other) noexcept;
    DefaultsObservation& operator=(DefaultsObservation&& other) noexcept;
    DefaultsObservation(const DefaultsObservation&) = delete;
    DefaultsObservation& operator=(const DefaultsObservation&) = delete;
    void cancel();
    bool isActive() const { return cancel_ != nullptr; }

private:
    friend class LocalDefaultsStore;
    explicit DefaultsObservation(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
    std::function<void()> cancel_;
};

// The defaults database: the user's persisted values over a registration domain. A lookup yields the
// persisted value of a key, else its registered value, else nothing. Registered values are never
// persisted. Every method is safe to call from any thread.
//
// Typed getters read object(forKey) and convert as follows; anything not listed yields the
// getter's empty result (false, 0, 0.0 or nothing):
//   boolForKey     Boolean as is; integer or double: true when not zero (NaN is false).
//   integerForKey  integer as is; Boolean as 0 or 1; double truncated toward zero, saturated at the
//                  int64 limits, NaN as 0.
//   doubleForKey   double as is; integer converted; Boolean as 0.0 or 1.0.
//   stringForKey, dataForKey, dateForKey, arrayForKey, dictionaryForKey: that kind only.
// Text is never parsed: the string "1" or "true" is not a Boolean and "12" is not a number, and a
// date is not a number.
class DefaultsStore {
public:
    virtual ~DefaultsStore() = default;

    virtual std::optional<DefaultsValue> object(const std::string& key) const = 0;
    virtual void set(const std::string& key, DefaultsValue value) = 0;
    // Removes the persisted value; a registered value shows through again. Absent keys: no effect.
    virtual void remove(const std::string& key) = 0;
    // Merges values into the registration domain (a later registration of a key replaces it).
    virtual void registerDefaults(const DefaultsValue::Dictionary& values) = 0;
    // Removes keys from the registration domain.
    virtual void unregisterDefaults(const std::vector<std::string>& keys) = 0;
    // Every key a lookup would find: registered values overlaid with persisted ones.
    virtual DefaultsValue::Dictionary dictionaryRepresentation() const = 0;
    // The persisted values alone.
    virtual DefaultsValue::Dictionary persistentValues() const = 0;

    // Observers of one key, or of every key. Fired for set, remove and registration whenever what a
    // lookup of the key yields changed.
    [[nodiscard]] virtual DefaultsObservation observe(const std::string& key, DefaultsObserver observer) = 0;
    [[nodiscard]] virtual DefaultsObservation observeAll(DefaultsObserver observer) = 0;

    bool hasObject(const std::string& key) const { return object(key).has_value(); }
    bool boolForKey(const std::string& key) const;
    int64_t integerForKey(const std::string& key) const;
    double doubleForKey(const std::string& key) const;
    std::optional<std::string> stringForKey(const std::string& key) const;
    std::optional<DefaultsValue::Data> dataForKey(const std::string& key) const;
    std::optional<DefaultsDate> dateForKey(const std::string& key) const;
    std::optional<DefaultsValue::Array> arrayForKey(const std::string& key) const;
    std::optional<DefaultsValue::Dictionary> dictionaryForKey(const std::string& key) const;
};

// The shared machinery of the stores below: values, registration, observers. Subclasses decide
// where the persisted values go by overriding persist().
class LocalDefaultsStore : public DefaultsStore {
public:
    std::optional<DefaultsValue> object(const std::string& key) const override;
    void set(const std::string& key, DefaultsValue value) override;
    void remove(const std::string& key) override;
    void registerDefaults(const DefaultsValue::Dictionary& values) override;
    void unregisterDefaults(const std::vector<std::string>& keys) override;
    DefaultsValue::Dictionary dictionaryRepresentation() const override;
    DefaultsValue::Dictionary persistentValues() const override;
    DefaultsObservation observe(const std::string& key, DefaultsObserver observer) override;
    DefaultsObservation observeAll(DefaultsObserver observer) override;

protected:
    explicit LocalDefaultsStore(DefaultsValue::Dictionary initialValues = {});
    // Called after each change with a snapshot of the persisted values, without the value lock held
    // and serialised with other calls; a snapshot older than one already persisted is skipped.
    virtual void persist(const DefaultsValue::Dictionary& values) = 0;

private:
    struct Observers;
    void commit(uint64_t generation, const DefaultsValue::Dictionary& snapshot,
                const std::vector<std::string>& changedKeys);

    mutable std::mutex mutex_;
    DefaultsValue::Dictionary persisted_;
    DefaultsValue::Dictionary registered_;
    uint64_t generation_ = 0;

    std::mutex persistMutex_;
    uint64_t persistedGeneration_ = 0;

    std::shared_ptr<Observers> observers_;
};

// A store that lives only in memory (tests, and the inert side of the layer).
class InMemoryDefaultsStore final : public LocalDefaultsStore {
public:
    explicit InMemoryDefaultsStore(DefaultsValue::Dictionary initialValues = {})
        : LocalDefaultsStore(std::move(initialValues)) {}

protected:
    void persist(const DefaultsValue::Dictionary&) override {}
};

// Something that went wrong with the backing file. The store keeps working from memory.
struct DefaultsIssue {
    enum class Kind {
        // The file did not decode; it was renamed to setAsidePath and the store started from
        // what could be recovered (nothing when the file was not a JSON object at all).
        corruptFileSetAside,
        // The file could not be read (other than being absent).
        readFailed,
        // A change could not be written; it stays in memory and is written with the next change.
        writeFailed,
    };
    Kind kind;
    std::filesystem::path path;
    std::filesystem::path setAsidePath;  // corruptFileSetAside only
    std::string message;
};
using DefaultsIssueHandler = std::function<void(const DefaultsIssue&)>;

// The defaults of one domain as one JSON file, $XDG_CONFIG_HOME/ferrovel/<domain>.json
// (~/.config when XDG_CONFIG_HOME is unset, empty or relative). The file is read once when the store
// is made and rewritten atomically (temporary file in the same folder, fsync, rename, fsync of the
// folder) after every change, mode 0600 in a 0700 folder. A file that does not decode is kept aside
// as <domain>.json.corrupt-<UTC timestamp>; the store then holds whichever entries did decode
// (none if the file was not a JSON object) and reports the issue. Issues are reported to the
// handler (or to stderr when none is given); the store never throws for file trouble after
// construction.
class FileDefaultsStore final : public LocalDefaultsStore {
public:
    // Throws DefaultsError for a domain that is not a single safe file-name component, and
    // PrivateFolderError when the folder cannot be made private.
    // The clock dates a file kept aside.
    FileDefaultsStore(const std::string& domain, DefaultsIssueHandler issues, std::shared_ptr<Clock> clock);
    // The same with an explicit folder in place of $XDG_CONFIG_HOME/ferrovel.
    FileDefaultsStore(const std::filesystem::path& folder, const std::string& domain, DefaultsIssueHandler issues,
                      std::shared_ptr<Clock> clock);

    const std::filesystem::path& path() const { return path_; }
    // The folder $XDG_CONFIG_HOME/ferrovel as this process sees it.
    static std::filesystem::path defaultFolder();
    // Files larger than this are not read; they are set aside as corrupt.
    static constexpr uintmax_t maxFileBytes = 64u * 1024u * 1024u;

protected:
    void persist(const DefaultsValue::Dictionary& values) override;

private:
    struct Loaded;
    FileDefaultsStore(Loaded loaded, DefaultsIssueHandler issues);
    static Loaded load(const std::filesystem::path& folder, const std::string& domain,
                       const DefaultsIssueHandler& issues, const std::shared_ptr<Clock>& clock);
    void report(const DefaultsIssue& issue) const;

    std::filesystem::path path_;
    DefaultsIssueHandler issues_;
    bool writable_ = true;
};

}  // namespace ferrovel::platform
