#include "platform/AppKit/Pasteboard.h"

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace ferrovel::platform {

namespace {

void appendLine(PasteboardBytes& list, const PasteboardBytes& line) {
    list.insert(list.end(), line.begin(), line.end());
    if (list.size() < 2 || list[list.size() - 2] != '\r' || list.back() != '\n') {
        list.push_back('\r');
        list.push_back('\n');
    }
}

}  // namespace

std::vector<std::string> PasteboardContent::types() const {
    std::vector<std::string> out;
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
    constexpr uint64_t longest = static_cast<uint64_t>(INT64_MAX / 4);
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::nanoseconds(static_cast<int64_t>(std::min(maxWaitNanos, longest)));
    std::optional<PasteboardBytes> answer;
    for (const auto& promise : providers_) {
        if (std::find(promise.types.begin(), promise.types.end(), type) == promise.types.end() ||
            !promise.provider)
            continue;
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
    if (!content_)
        content_.emplace();
    for (const auto& item : items)
        content_->add(item);
    changed();
    return true;
}

bool InMemoryPasteboard::replaceContents(const PasteboardItem& item) {
    clearContents();
    return writeObjects({item});
}

bool InMemoryPasteboard::setChangeHandler(std::function<void()> handler) {
    onChange_ = std::move(handler);
    return true;
}

void InMemoryPasteboard::copyFromElsewhere(const PasteboardItem& item) {
    content_.emplace();
    content_->add(item);
    changed();
}

void InMemoryPasteboard::changed() {
    ++changeCount_;
    if (auto handler = onChange_)
        handler();
}

}  // namespace ferrovel::platform
