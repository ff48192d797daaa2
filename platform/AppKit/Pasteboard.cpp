/*
 * Merges written items into one content and answers requests for it, either blocking or through
 * callbacks. Stored values win over promised ones; for promised types the providers are asked, and
 * the first data in item order is the answer, except that file URLs are joined into one list. The
 * callback route collects the answers in a gathering object that may be called from several
 * threads and runs the final answer outside its lock. The in-memory pasteboard wraps such a
 * content and counts and announces its changes.
 */
#include "platform/AppKit/Pasteboard.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <mutex>

namespace ferrovel::platform {

namespace {

// Adds the CR LF only when the list does not end in one already: "a" becomes "a\r\n", and adding
// "b\r\n" to that gives "a\r\nb\r\n" with no blank line between.
void appendLine(PasteboardBytes& list, const PasteboardBytes& line) {
    list.insert(list.end(), line.begin(), line.end());
    if (list.size() < 2 || list[list.size() - 2] != '\r' || list.back() != '\n') {
        list.push_back('\r');
        list.push_back('\n');
    }
}

// The providers of one type asked together: their answers are gathered, in item order, until all have
// come or the request is given up.
class Gathering final : public PasteboardPendingData, public std::enable_shared_from_this<Gathering> {
public:
    // The count must be above zero, since the last answer is what triggers the end. It starts at
    // the full number of providers, so one that answers from within its own request cannot
    // complete the gathering while others are still to be asked.
    Gathering(size_t count, bool isList, PasteboardItemProvider::Answer answer)
        : slots_(count),
          answered_(count, false),
          pendings_(count),
          left_(count),
          isList_(isList),
          answer_(std::move(answer)) {}

    void ask(const std::vector<std::shared_ptr<PasteboardItemProvider>>& providers, const std::string& type) {
        for (size_t i = 0; i < providers.size(); ++i) {
            // Each callback holds the gathering until the answer has run; then it lets go of the
            // providers' requests, and they of it.
            auto pending = providers[i]->requestDataForType(
                type, [self = shared_from_this(), i](std::optional<PasteboardBytes> bytes) {
                    self->answered(i, std::move(bytes));
                });
            if (!pending)
                continue;
            {
                std::lock_guard lock(mutex_);
                // The provider has answered already, so its request is dropped rather than kept
                // with nothing left to wait for.
                if (answered_[i])
                    continue;
                if (!finished_) {
                    pendings_[i] = std::move(pending);
                    continue;
                }
            }
            // Given up meanwhile: so is this one.
            pending->giveUp();
        }
    }

    bool answered() {
        std::lock_guard lock(mutex_);
        return finished_;
    }

    void giveUp() override {
        std::vector<std::shared_ptr<PasteboardPendingData>> pendings;
        {
            std::lock_guard lock(mutex_);
            if (finished_)
                return;
            // Copied so that the providers are called without the lock: one that answers from
            // within giveUp comes back into answered(), which takes the same non-recursive mutex.
            pendings = pendings_;
        }
        // A provider whose file has just come still answers with it.
        for (const auto& pending : pendings)
            if (pending)
                pending->giveUp();
        finish();
    }

private:
    void answered(size_t index, std::optional<PasteboardBytes> bytes) {
        std::shared_ptr<PasteboardPendingData> done;  // let go of after the lock
        {
            std::lock_guard lock(mutex_);
            // A second answer from the same provider, or one that comes after the end, changes
            // nothing; counting it would bring left_ to zero too early.
            if (finished_ || answered_[index])
                return;
            answered_[index] = true;
            slots_[index] = std::move(bytes);
            done = std::move(pendings_[index]);
            if (--left_ > 0)
                return;
        }
        finish();
    }

    // Runs the answer once, with what has come.
    void finish() {
        PasteboardItemProvider::Answer answer;
        std::optional<PasteboardBytes> result;
        std::vector<std::shared_ptr<PasteboardPendingData>> pendings;  // let go of after the lock
        {
            std::lock_guard lock(mutex_);
            if (finished_)
                return;
            finished_ = true;
            // Slots are read by item, not by time of arrival. If item 1 answers before item 0,
            // item 0's data still wins for a single value and still comes first in a list. Slots
            // without data are skipped, so the result stays none when no provider gave any.
            for (auto& slot : slots_) {
                if (!slot)
                    continue;
                if (!isList_) {
                    result = std::move(slot);
                    break;
                }
                if (!result)
                    result.emplace();
                appendLine(*result, *slot);
            }
            answer = std::move(answer_);
            pendings = std::move(pendings_);
        }
        // Runs unlocked, so the answer may call back into this object. Setting finished_ under the
        // lock lets just one caller get this far.
        answer(std::move(result));
    }

    std::mutex mutex_;
    std::vector<std::optional<PasteboardBytes>> slots_;  // guarded by mutex_, as are the fields below
    std::vector<bool> answered_;
    // The providers' requests not yet answered, by item.
    std::vector<std::shared_ptr<PasteboardPendingData>> pendings_;
    size_t left_;
    bool finished_ = false;
    const bool isList_;
    PasteboardItemProvider::Answer answer_;
};

}  // namespace

std::shared_ptr<PasteboardPendingData> PasteboardItemProvider::requestDataForType(const std::string& type,
                                                                                  Answer answer) {
    // The answer has run by the time this returns, hence no pending request. A wait of 0 keeps
    // dataForType from blocking.
    answer(dataForType(type, 0));
    return nullptr;
}

std::vector<std::string> PasteboardContent::types() const {
    std::vector<std::string> out;
    // Keeps the first mention of a type: values come before promises, each in the order written.
    auto note = [&](const std::string& type) {
        if (std::find(out.begin(), out.end(), type) == out.end())
            out.push_back(type);
    };
    for (const auto& [type, bytes] : values_)
        note(type);
    for (const auto& promise : providers_)
        for (const auto& type : promise.types)
            note(type);
    return out;
}

bool PasteboardContent::hasType(const std::string& type) const {
    const auto all = types();
    return std::find(all.begin(), all.end(), type) != all.end();
}

bool PasteboardContent::hasValue(const std::string& type) const {
    return std::any_of(values_.begin(), values_.end(),
                       [&](const auto& value) { return value.first == type; });
}

std::optional<PasteboardBytes> PasteboardContent::data(const std::string& type, uint64_t maxWaitNanos) const {
    for (const auto& [valueType, bytes] : values_)
        if (valueType == type)
            return bytes;
    const bool isList = type == PasteboardType::fileURL;
    // Caps the wait so that adding it to the current time cannot overflow the clock's signed
    // count.
    constexpr uint64_t longest = static_cast<uint64_t>(INT64_MAX / 4);
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::nanoseconds(static_cast<int64_t>(std::min(maxWaitNanos, longest)));
    std::optional<PasteboardBytes> answer;
    for (const auto& promise : providers_) {
        if (std::find(promise.types.begin(), promise.types.end(), type) == promise.types.end() ||
            !promise.provider)
            continue;
        // The bound is shared, not per provider: of 2 s, a first provider that takes 1.5 s leaves
        // the next 0.5 s. Once the time is used up, later providers are still asked, with a wait
        // of 0, so data they have ready is not missed.
        const auto left = deadline - std::chrono::steady_clock::now();
        const uint64_t leftNanos =
            left.count() > 0
                ? static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(left).count())
                : 0;
        auto bytes = promise.provider->dataForType(type, leftNanos);
        if (!bytes)
            continue;
        if (!isList)
            return bytes;
        if (!answer)
            answer.emplace();
        appendLine(*answer, *bytes);
    }
    return answer;
}

std::shared_ptr<PasteboardPendingData> PasteboardContent::requestData(
    const std::string& type, PasteboardItemProvider::Answer answer) const {
    for (const auto& [valueType, bytes] : values_)
        if (valueType == type) {
            answer(bytes);
            return nullptr;
        }
    std::vector<std::shared_ptr<PasteboardItemProvider>> providers;
    for (const auto& promise : providers_)
        if (promise.provider &&
            std::find(promise.types.begin(), promise.types.end(), type) != promise.types.end())
            providers.push_back(promise.provider);
    // A gathering of no providers would never finish, so the answer is given here.
    if (providers.empty()) {
        answer(std::nullopt);
        return nullptr;
    }
    auto gathering =
        std::make_shared<Gathering>(providers.size(), type == PasteboardType::fileURL, std::move(answer));
    gathering->ask(providers, type);
    if (gathering->answered())
        return nullptr;
    return gathering;
}

// Overwrites an earlier value of the type, unlike add(), which keeps the first.
void PasteboardContent::setValue(const std::string& type, PasteboardBytes bytes) {
    for (auto& [valueType, value] : values_)
        if (valueType == type) {
            value = std::move(bytes);
            return;
        }
    values_.emplace_back(type, std::move(bytes));
}

void PasteboardContent::add(const PasteboardItem& item) {
    for (const auto& [type, bytes] : item.values) {
        auto existing =
            std::find_if(values_.begin(), values_.end(), [&](const auto& v) { return v.first == type; });
        if (existing == values_.end())
            values_.emplace_back(type, bytes);
        else if (type == PasteboardType::fileURL)
            appendLine(existing->second, bytes);
    }
    // Promises are kept even for types that already have a value; data() looks at the values
    // first, so such a provider is not asked for that type.
    if (item.provider && !item.providedTypes.empty())
        providers_.push_back({item.providedTypes, item.provider});
}

std::optional<std::vector<std::string>> InMemoryPasteboard::types() {
    if (!content_)
        return std::nullopt;
    return content_->types();
}

std::optional<std::string> InMemoryPasteboard::string(const std::string& type) {
    auto bytes = data(type);
    if (!bytes)
        return std::nullopt;
    return std::string(bytes->begin(), bytes->end());
}

std::optional<PasteboardBytes> InMemoryPasteboard::data(const std::string& type) {
    if (!content_)
        return std::nullopt;
    return content_->data(type);
}

int64_t InMemoryPasteboard::clearContents() {
    content_.reset();
    changed();
    return changeCount_;
}

bool InMemoryPasteboard::setString(const std::string& value, const std::string& type) {
    return setData(PasteboardBytes(value.begin(), value.end()), type);
}

// An empty vector is still data: it is stored and counts as a change. Only nullopt is refused,
// leaving content and count alone.
bool InMemoryPasteboard::setData(std::optional<PasteboardBytes> data, const std::string& type) {
    if (!data)
        return false;
    if (!content_)
        content_.emplace();
    content_->setValue(type, std::move(*data));
    changed();
    return true;
}

bool InMemoryPasteboard::writeObjects(const std::vector<PasteboardItem>& items) {
    // Even an empty list of items creates a content, so types() then gives an empty list rather
    // than none.
    if (!content_)
        content_.emplace();
    for (const auto& item : items)
        content_->add(item);
    changed();
    return true;
}

bool InMemoryPasteboard::replaceContents(const std::vector<PasteboardItem>& items) {
    clearContents();
    return writeObjects(items);
}

bool InMemoryPasteboard::setChangeHandler(std::function<void()> handler) {
    onChange_ = std::move(handler);
    return true;
}

void InMemoryPasteboard::copyFromElsewhere(const PasteboardItem& item) {
    // Starts from a fresh content, so nothing of the old one merges with the item, and the whole
    // copy counts as one change.
    content_.emplace();
    content_->add(item);
    changed();
}

// The count goes up first so that the handler reads the new one. It runs from a copy because it
// may replace itself through setChangeHandler.
void InMemoryPasteboard::changed() {
    ++changeCount_;
    if (auto handler = onChange_)
        handler();
}

}  // namespace ferrovel::platform
