/*
 * Stores settings by key in two layers, values that were set and registered fallbacks, with the
 * set one winning on a read. Setting or removing a value changes memory under a lock, then passes
 * a numbered full snapshot to commit, which writes it through persist and calls the observers with
 * no lock held. The file store loads its JSON file before the object exists, tries to move a file
 * it cannot fully use aside instead of overwriting it, and reports write failures instead of
 * throwing them. The typed getters read through object, so they see the same two layers.
 */
#include "platform/Foundation/Defaults.h"

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <limits>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "platform/Foundation/AtomicFile.h"
#include "platform/Foundation/PrivateFolder.h"

namespace ferrovel::platform {

// MARK: Observation tokens

DefaultsObservation::DefaultsObservation(DefaultsObservation&& other) noexcept
    : cancel_(std::exchange(other.cancel_, nullptr)) {}

// Drops the observation held so far before taking over the other's; without the self check,
// assigning a token to itself would cancel it.
DefaultsObservation& DefaultsObservation::operator=(DefaultsObservation&& other) noexcept {
    if (this != &other) {
        cancel();
        cancel_ = std::exchange(other.cancel_, nullptr);
    }
    return *this;
}

// The callable is taken out before it runs, so a second or nested cancel finds nothing.
void DefaultsObservation::cancel() {
    if (auto cancel = std::exchange(cancel_, nullptr)) cancel();
}

// MARK: Typed getters

bool DefaultsStore::boolForKey(const std::string& key) const {
    const auto value = object(key);
    if (!value) return false;
    if (auto b = value->asBool()) return *b;
    if (auto i = value->asInteger()) return *i != 0;
    // NaN differs from 0.0, so without the second test it would read as true.
    if (auto d = value->asDouble()) return *d != 0.0 && !std::isnan(*d);
    return false;
}

int64_t DefaultsStore::integerForKey(const std::string& key) const {
    const auto value = object(key);
    if (!value) return 0;
    if (auto i = value->asInteger()) return *i;
    if (auto b = value->asBool()) return *b ? 1 : 0;
    if (auto d = value->asDouble()) return defaultsIntegerReading(*d);
    return 0;
}

double DefaultsStore::doubleForKey(const std::string& key) const {
    const auto value = object(key);
    if (!value) return 0.0;
    if (auto d = value->asDouble()) return *d;
    // Exact up to 2^53; 9007199254740993 comes back as 9007199254740992.
    if (auto i = value->asInteger()) return static_cast<double>(*i);
    if (auto b = value->asBool()) return *b ? 1.0 : 0.0;
    return 0.0;
}

std::optional<std::string> DefaultsStore::stringForKey(const std::string& key) const {
    const auto value = object(key);
    if (value && value->asString()) return *value->asString();
    return std::nullopt;
}

std::optional<DefaultsValue::Data> DefaultsStore::dataForKey(const std::string& key) const {
    const auto value = object(key);
    if (value && value->asData()) return *value->asData();
    return std::nullopt;
}

std::optional<DefaultsDate> DefaultsStore::dateForKey(const std::string& key) const {
    const auto value = object(key);
    return value ? value->asDate() : std::nullopt;
}

std::optional<DefaultsValue::Array> DefaultsStore::arrayForKey(const std::string& key) const {
    const auto value = object(key);
    if (value && value->asArray()) return *value->asArray();
    return std::nullopt;
}

std::optional<DefaultsValue::Dictionary> DefaultsStore::dictionaryForKey(const std::string& key) const {
    const auto value = object(key);
    if (value && value->asDictionary()) return *value->asDictionary();
    return std::nullopt;
}

// MARK: Observers

struct LocalDefaultsStore::Observers {
    struct Handler {
        std::optional<std::string> key;  // nothing: every key
        DefaultsObserver callback;
        // Read just before each callback, so a cancel also stops calls from a notify that has
        // already copied the handler.
        std::atomic<bool> active{true};
    };

    std::mutex mutex;
    uint64_t nextID = 1;
    std::map<uint64_t, std::shared_ptr<Handler>> handlers;

    // self is the owning pointer to this same object. The token keeps only weak pointers, so it
    // does not prolong the life of the observers, and cancelling after they are gone does nothing.
    DefaultsObservation add(const std::shared_ptr<Observers>& self, std::optional<std::string> key,
                            DefaultsObserver callback) {
        auto handler = std::make_shared<Handler>();
        handler->key = std::move(key);
        handler->callback = std::move(callback);
        uint64_t id;
        {
            std::lock_guard lock(mutex);
            id = nextID++;
            handlers.emplace(id, handler);
        }
        std::weak_ptr<Observers> weak = self;
        std::weak_ptr<Handler> weakHandler = handler;
        return DefaultsObservation([weak, weakHandler, id] {
            // Clearing the flag first stops later calls; a callback already running on another
            // thread is not waited for.
            if (auto h = weakHandler.lock()) h->active = false;
            if (auto observers = weak.lock()) {
                std::lock_guard lock(observers->mutex);
                observers->handlers.erase(id);
            }
        });
    }

    // Callbacks run from a copy of the list with mutex released, so they may add or cancel
    // observers. Within a group the order is that of registration, as ids only rise and the map
    // sorts by them. For keys a then b, with one observer on a and one on everything, the first
    // hears a, then the second hears a and b.
    void notify(const std::vector<std::string>& keys) {
        if (keys.empty()) return;
        std::vector<std::shared_ptr<Handler>> snapshot;
        {
            std::lock_guard lock(mutex);
            snapshot.reserve(handlers.size());
            for (const auto& [id, handler] : handlers) snapshot.push_back(handler);
        }
        for (const std::string& key : keys) {
            // Observers of the key first, then those of every key.
            for (const auto& handler : snapshot) {
                if (handler->key && *handler->key == key && handler->active) handler->callback(key);
            }
            for (const auto& handler : snapshot) {
                if (!handler->key && handler->active) handler->callback(key);
            }
        }
    }
};

// MARK: LocalDefaultsStore

namespace {

// Gives a pointer into one of the two maps, so it is good only while mutex_ is held and the entry
// is unchanged.
const DefaultsValue* lookup(const DefaultsValue::Dictionary& persisted, const DefaultsValue::Dictionary& registered,
                            const std::string& key) {
    if (auto it = persisted.find(key); it != persisted.end()) return &it->second;
    if (auto it = registered.find(key); it != registered.end()) return &it->second;
    return nullptr;
}

// Two missing values count as the same, a missing and a present one as different; only two present
// ones are compared by content.
bool sameLookup(const DefaultsValue* a, const DefaultsValue* b) {
    if (!a || !b) return a == b;
    return *a == *b;
}

// Refuses what could not be written to disk, so every store accepts exactly the same values.
void checkStorable(const std::string& key, const DefaultsValue& value) {
    (void)DefaultsValue(key).toJSON();
    (void)value.toJSON();
}

}  // namespace

LocalDefaultsStore::LocalDefaultsStore(DefaultsValue::Dictionary initialValues)
    : persisted_(std::move(initialValues)), observers_(std::make_shared<Observers>()) {}

// Returns a copy made under the lock, since the pointer from lookup would not outlast it.
std::optional<DefaultsValue> LocalDefaultsStore::object(const std::string& key) const {
    std::lock_guard lock(mutex_);
    if (const DefaultsValue* value = lookup(persisted_, registered_, key)) return *value;
    return std::nullopt;
}

void LocalDefaultsStore::set(const std::string& key, DefaultsValue value) {
    // Done before the lock and any change: if this throws, the store is as it was.
    checkStorable(key, value);
    uint64_t generation;
    DefaultsValue::Dictionary snapshot;
    std::vector<std::string> changed;
    {
        std::lock_guard lock(mutex_);
        // Storing what is already stored changes nothing, on disk or for observers.
        if (auto it = persisted_.find(key); it != persisted_.end() && it->second == value) return;
        const DefaultsValue* before = lookup(persisted_, registered_, key);
        // Compared before the assignment, which moves value and may overwrite what before points
        // to. With 12 registered and nothing set, setting 12 is still stored and written, but
        // observers hear nothing because the reading did not change.
        const bool same = before && *before == value;
        persisted_[key] = std::move(value);
        if (!same) changed.push_back(key);
        // Numbered under the same lock as the snapshot, so a higher number means a newer snapshot.
        generation = ++generation_;
        snapshot = persisted_;
    }
    commit(generation, snapshot, changed);
}

void LocalDefaultsStore::remove(const std::string& key) {
    uint64_t generation;
    DefaultsValue::Dictionary snapshot;
    std::vector<std::string> changed;
    {
        std::lock_guard lock(mutex_);
        auto it = persisted_.find(key);
        if (it == persisted_.end()) return;
        const DefaultsValue removed = std::move(it->second);
        persisted_.erase(it);
        // Removing a set 14 over a registered 12 changes the reading and is announced; removing a
        // set 12 over 12 is not.
        if (!sameLookup(&removed, lookup(persisted_, registered_, key))) changed.push_back(key);
        generation = ++generation_;
        snapshot = persisted_;
    }
    commit(generation, snapshot, changed);
}

void LocalDefaultsStore::registerDefaults(const DefaultsValue::Dictionary& values) {
    // All are checked before the first is stored, so a refused value leaves the registered layer
    // unchanged.
    for (const auto& [key, value] : values) checkStorable(key, value);
    std::vector<std::string> changed;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [key, value] : values) {
            const bool shadowed = persisted_.count(key) != 0;
            auto it = registered_.find(key);
            const bool same = it != registered_.end() && it->second == value;
            registered_[key] = value;
            if (!shadowed && !same) changed.push_back(key);
        }
    }
    // No commit: registered values live in memory only and are not part of what persist writes.
    observers_->notify(changed);
}

void LocalDefaultsStore::unregisterDefaults(const std::vector<std::string>& keys) {
    std::vector<std::string> changed;
    {
        std::lock_guard lock(mutex_);
        for (const std::string& key : keys) {
            // erase gives 0 for an unknown key or a repeat in keys, so neither is announced.
            if (registered_.erase(key) != 0 && persisted_.count(key) == 0) changed.push_back(key);
        }
    }
    observers_->notify(changed);
}

DefaultsValue::Dictionary LocalDefaultsStore::dictionaryRepresentation() const {
    std::lock_guard lock(mutex_);
    DefaultsValue::Dictionary out = registered_;
    for (const auto& [key, value] : persisted_) out[key] = value;
    return out;
}

DefaultsValue::Dictionary LocalDefaultsStore::persistentValues() const {
    std::lock_guard lock(mutex_);
    return persisted_;
}

DefaultsObservation LocalDefaultsStore::observe(const std::string& key, DefaultsObserver observer) {
    return observers_->add(observers_, key, std::move(observer));
}

DefaultsObservation LocalDefaultsStore::observeAll(DefaultsObserver observer) {
    return observers_->add(observers_, std::nullopt, std::move(observer));
}

// Say two writers hold snapshots 1 and 2. If 2 gets here first it is written; 1 is then skipped,
// since snapshot 2 already reflects its change and writing 1 would undo the newer one on disk. The
// skipped writer still notifies the observers of its keys.
void LocalDefaultsStore::commit(uint64_t generation, const DefaultsValue::Dictionary& snapshot,
                                const std::vector<std::string>& changedKeys) {
    {
        std::lock_guard lock(persistMutex_);
        // Writers race to this point in any order; whoever arrives holds a snapshot at least as new
        // as the last one written, or skips.
        if (generation > persistedGeneration_) {
            persist(snapshot);
            persistedGeneration_ = generation;
        }
    }
    // Outside both locks, so an observer can itself call set or remove, which take them.
    observers_->notify(changedKeys);
}

// MARK: FileDefaultsStore

struct FileDefaultsStore::Loaded {
    std::filesystem::path path;
    DefaultsValue::Dictionary values;
    bool rewrite = false;   // recovered entries must be written back
    bool writable = true;   // false: a file we could neither read nor set aside; never overwrite it
};

namespace {

// UTC down to the millisecond, in an order that sorts by time: 1'700'000'000'123 gives
// 20231114T221320.123Z.
std::string timestamp(uint64_t wallMs) {
    const auto seconds = static_cast<time_t>(wallMs / 1000);
    struct tm utc {};
    gmtime_r(&seconds, &utc);
    char text[40];
    std::snprintf(text, sizeof text, "%04d%02d%02dT%02d%02d%02d.%03uZ", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<unsigned>(wallMs % 1000));
    return text;
}

// Renames path to <path>.corrupt-<timestamp>[-n] without replacing anything already there.
std::optional<std::filesystem::path> setAside(const std::filesystem::path& path, uint64_t wallMs, std::string& error) {
    const std::string base = path.string() + ".corrupt-" + timestamp(wallMs);
    for (int n = 1; n < 1000; ++n) {
        const std::string candidate = n == 1 ? base : base + "-" + std::to_string(n);
        if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, candidate.c_str(), RENAME_NOREPLACE) == 0) {
            return std::filesystem::path(candidate);
        }
        if (errno == EEXIST) continue;
        if (errno == EINVAL || errno == ENOSYS) {  // a file system without no-replace renames
            struct stat st {};
            // lstat rather than stat, so a link whose target is missing also counts as a taken
            // name.
            if (::lstat(candidate.c_str(), &st) == 0) continue;
            if (::rename(path.c_str(), candidate.c_str()) == 0) return std::filesystem::path(candidate);
        }
        error = std::strerror(errno);
        return std::nullopt;
    }
    error = "no free name to set the file aside";
    return std::nullopt;
}

enum class ReadResult { ok, absent, tooLarge, failed };

ReadResult readWholeFile(const std::filesystem::path& path, std::string& out, std::string& error) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return ReadResult::absent;
        error = std::strerror(errno);
        return ReadResult::failed;
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        error = std::strerror(errno);
        return ReadResult::failed;
    }
    // Opening a directory for reading succeeds on Linux, so the kind is checked here.
    if (!S_ISREG(st.st_mode)) {
        error = "not a regular file";
        return ReadResult::failed;
    }
    if (static_cast<uintmax_t>(st.st_size) > FileDefaultsStore::maxFileBytes) return ReadResult::tooLarge;
    out.clear();
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            error = std::strerror(errno);
            return ReadResult::failed;
        }
        if (n == 0) break;
        out.append(buffer, static_cast<size_t>(n));
        // Checked again while reading, because the file may grow after fstat; exactly maxFileBytes
        // is still accepted.
        if (out.size() > FileDefaultsStore::maxFileBytes) return ReadResult::tooLarge;
    }
    return ReadResult::ok;
}

// Makes each missing level in turn, so /a/b tries /a and then /a/b; the root is skipped, and a
// level that already exists keeps its mode.
void createFolder(const std::filesystem::path& folder) {
    std::filesystem::path current;
    for (const auto& part : folder) {
        current /= part;
        if (current == current.root_path()) continue;
        if (::mkdir(current.c_str(), 0700) != 0 && errno != EEXIST) {
            throw FileError("cannot create " + current.string() + ": " + std::strerror(errno));
        }
    }
}

}  // namespace

std::filesystem::path FileDefaultsStore::defaultFolder() {
    return xdgBaseFolder("XDG_CONFIG_HOME", ".config") / "ferrovel";
}

FileDefaultsStore::FileDefaultsStore(const std::string& domain, DefaultsIssueHandler issues,
                                     std::shared_ptr<Clock> clock)
    : FileDefaultsStore(defaultFolder(), domain, std::move(issues), std::move(clock)) {}

// load runs first because the base class needs its values. issues is copied rather than moved: the
// order in which the two arguments are built is unspecified, so a move could hand load an empty
// handler.
FileDefaultsStore::FileDefaultsStore(const std::filesystem::path& folder, const std::string& domain,
                                     DefaultsIssueHandler issues, std::shared_ptr<Clock> clock)
    : FileDefaultsStore(load(folder, domain, issues, clock), issues) {}

FileDefaultsStore::FileDefaultsStore(Loaded loaded, DefaultsIssueHandler issues)
    : LocalDefaultsStore(std::move(loaded.values)),
      path_(std::move(loaded.path)),
      issues_(std::move(issues)),
      writable_(loaded.writable) {
    // The damaged file has been moved away, so without this the recovered entries would be on disk
    // only under the set-aside name until the next change. It has to follow the initialisers, as
    // persist reads path_, issues_ and writable_.
    if (loaded.rewrite) persist(persistentValues());
}

FileDefaultsStore::Loaded FileDefaultsStore::load(const std::filesystem::path& folder, const std::string& domain,
                                                  const DefaultsIssueHandler& issues,
                                                  const std::shared_ptr<Clock>& clock) {
    if (!clock) throw std::invalid_argument("a file defaults store needs a clock");
    // The domain becomes a file name, app.ferrovel giving app.ferrovel.json; it is checked before
    // any folder is created.
    if (!PrivateFolder::isSafeComponent(domain) || domain.front() == '.') {
        throw DefaultsError("\"" + domain + "\" is not a usable defaults domain name");
    }
    Loaded loaded;
    loaded.path = folder / (domain + ".json");
    // writeFileAtomically opens the folder but does not create it, so it must exist before the
    // first write.
    createFolder(folder);

    // Does the same as report, which cannot be used yet because no object exists while loading.
    auto reportIssue = [&](DefaultsIssue issue) {
        if (issues) {
            issues(issue);
        } else {
            std::fprintf(stderr, "ferrovel defaults: %s: %s\n", issue.path.c_str(), issue.message.c_str());
        }
    };
    const uint64_t now = clock->wallClockMs();
    // Keeps the unreadable or undecodable file under a new name so nothing in it is lost.
    auto keepAside = [&](DefaultsIssue::Kind kind, const std::string& why) {
        std::string error;
        if (auto aside = setAside(loaded.path, now, error)) {
            reportIssue({kind, loaded.path, *aside, why + "; kept as " + aside->filename().string()});
        } else {
            // The original is still in place, so from here on persist refuses to write over it.
            loaded.writable = false;
            reportIssue({kind, loaded.path, {},
                         why + "; it could not be set aside (" + error + "), so it will not be overwritten"});
        }
    };

    std::string text;
    std::string error;
    switch (readWholeFile(loaded.path, text, error)) {
    case ReadResult::absent:
        return loaded;
    case ReadResult::failed:
        keepAside(DefaultsIssue::Kind::readFailed, "cannot be read: " + error);
        return loaded;
    case ReadResult::tooLarge:
        keepAside(DefaultsIssue::Kind::corruptFileSetAside,
                  "is larger than " + std::to_string(maxFileBytes) + " bytes");
        return loaded;
    case ReadResult::ok:
        break;
    }

    const nlohmann::json document = nlohmann::json::parse(text, nullptr, false);
    if (document.is_discarded() || !document.is_object()) {
        keepAside(DefaultsIssue::Kind::corruptFileSetAside,
                  document.is_discarded() ? "is not valid JSON" : "does not hold a JSON object");
        return loaded;
    }
    std::vector<std::string> bad;
    for (auto it = document.begin(); it != document.end(); ++it) {
        // Caught per entry, so one bad value does not cost the others.
        try {
            loaded.values.emplace(it.key(), DefaultsValue::fromJSON(it.value()));
        } catch (const DefaultsError& e) {
            bad.push_back(it.key() + " (" + e.what() + ")");
        }
    }
    if (!bad.empty()) {
        std::string why = "has entries that do not decode:";
        for (const std::string& entry : bad) why += " " + entry;
        keepAside(DefaultsIssue::Kind::corruptFileSetAside, why);
        // Given a good entry a and a bad b, the whole file is set aside and a alone is written
        // back. Nothing is written back if setting aside failed or no entry survived.
        loaded.rewrite = loaded.writable && !loaded.values.empty();
    }
    return loaded;
}

void FileDefaultsStore::report(const DefaultsIssue& issue) const {
    if (issues_) {
        issues_(issue);
    } else {
        std::fprintf(stderr, "ferrovel defaults: %s: %s\n", issue.path.c_str(), issue.message.c_str());
    }
}

// Failures are reported, not thrown, so set and remove still take effect in memory. Each write
// carries the whole dictionary, so the next one that succeeds also includes what a failed one left
// out.
void FileDefaultsStore::persist(const DefaultsValue::Dictionary& values) {
    if (!writable_) {
        report({DefaultsIssue::Kind::writeFailed, path_, {},
                "not written: the file there could not be read or set aside"});
        return;
    }
    try {
        // Explicitly an object: a default json value is null, and an empty store would then write
        // a file that load rejects.
        nlohmann::json document = nlohmann::json::object();
        for (const auto& [key, value] : values) document[key] = value.toJSON();
        writeFileAtomically(path_, document.dump(2) + "\n", 0600);
    } catch (const std::exception& e) {
        report({DefaultsIssue::Kind::writeFailed, path_, {}, e.what()});
    }
}

}  // namespace ferrovel::platform
