#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ferrovel::platform {

using PasteboardBytes = std::vector<uint8_t>;

// The pasteboard types under this system's names; the Qt pasteboard maps them to MIME types.
namespace PasteboardType {
inline constexpr const char* plainText = "public.utf8-plain-text";
inline constexpr const char* rtf = "public.rtf";
inline constexpr const char* html = "public.html";
inline constexpr const char* png = "public.png";
inline constexpr const char* tiff = "public.tiff";
inline constexpr const char* jpeg = "public.jpeg";
inline constexpr const char* heic = "public.heic";
inline constexpr const char* url = "public.url";
// The value is a URI list: one URL per line, lines ending in CR LF.
inline constexpr const char* fileURL = "public.file-url";
}  // namespace PasteboardType

// An answer to a data request that is still on its way.
class PasteboardPendingData {
public:
    virtual ~PasteboardPendingData() = default;
    // Stops waiting: the answer runs at once with what there is, often nothing. Nothing once the
    // answer has run.
    virtual void giveUp() = 0;
};

// Gives the data of an item's promised types on demand.
class PasteboardItemProvider {
public:
    using Answer = std::function<void(std::optional<PasteboardBytes>)>;
    virtual ~PasteboardItemProvider() = default;
    // Called on the pasteboard's thread; it may block, at most maxWaitNanos.
    virtual std::optional<PasteboardBytes> dataForType(const std::string& type, uint64_t maxWaitNanos) = 0;
    // The same without blocking: answer runs exactly once, on any thread, possibly before this returns,
    // with the data or none; until then the pending answer gives the request up. None may come back
    // when the answer has already run. The default answers at once with what dataForType gives
    // without waiting.
    virtual std::shared_ptr<PasteboardPendingData> requestDataForType(const std::string& type, Answer answer);
};

// One item to write: values by type, and types whose data a provider gives when asked.
struct PasteboardItem {
    std::vector<std::pair<std::string, PasteboardBytes>> values;
    std::vector<std::string> providedTypes;
    std::shared_ptr<PasteboardItemProvider> provider;
};

// The content of a pasteboard, as one item: written items merge into it (the first value of a
// type stays, except that file URLs add up into one list), and providers are asked in the order
// their items were written.
class PasteboardContent {
public:
    // How long one request may wait for all providers together.
    static constexpr uint64_t providerWaitNanos = 2'000'000'000;

    std::vector<std::string> types() const;
    bool hasType(const std::string& type) const;
    bool hasProviders() const { return !providers_.empty(); }
    // Whether the type is held as a value rather than promised.
    bool hasValue(const std::string& type) const;
    // A value, or what the providers give for a promised type within one shared bound.
    std::optional<PasteboardBytes> data(const std::string& type,
                                        uint64_t maxWaitNanos = providerWaitNanos) const;
    // The same without blocking: every provider of the type is asked at once, and answer runs exactly
    // once, on any thread, when all have answered or when the request is given up, with what had come
    // by then (a file URL list holds the URLs given, in item order; none when none was). None comes
    // back when the answer has already run.
    std::shared_ptr<PasteboardPendingData> requestData(const std::string& type,
                                                       PasteboardItemProvider::Answer answer) const;
    void setValue(const std::string& type, PasteboardBytes bytes);
    void add(const PasteboardItem& item);

private:
    struct Promise {
        std::vector<std::string> types;
        std::shared_ptr<PasteboardItemProvider> provider;
    };
    std::vector<std::pair<std::string, PasteboardBytes>> values_;
    std::vector<Promise> providers_;
};

// The pasteboard operations the clipboard code uses. Types are this system's names.
class SystemPasteboard {
public:
    virtual ~SystemPasteboard() = default;
    // Grows with every change of the content, ours and other programs'.
    virtual int64_t changeCount() = 0;
    // None when nothing is on the pasteboard.
    virtual std::optional<std::vector<std::string>> types() = 0;
    virtual std::optional<std::string> string(const std::string& type) = 0;
    virtual std::optional<PasteboardBytes> data(const std::string& type) = 0;
    // Empties the pasteboard; returns the new change count.
    virtual int64_t clearContents() = 0;
    virtual bool setString(const std::string& value, const std::string& type) = 0;
    // No data removes nothing and writes nothing: false.
    virtual bool setData(std::optional<PasteboardBytes> data, const std::string& type) = 0;
    virtual bool writeObjects(const std::vector<PasteboardItem>& items) = 0;
    // Clears the pasteboard, then writes these items; other programs see one change, from the old
    // content straight to the new.
    virtual bool replaceContents(const std::vector<PasteboardItem>& items) = 0;
    bool replaceContents(const PasteboardItem& item) {
        return replaceContents(std::vector<PasteboardItem>{item});
    }
    // The change count this process's last write left, whatever changed since: changes counted after
    // it are other programs'. Where a write is claimed again later (another program's copy got in
    // first), the count stays the write's own.
    virtual int64_t lastWriteChangeCount() { return changeCount(); }
    // Runs after every change of the content (on the pasteboard's thread); one handler, replacing
    // any earlier one. False when this pasteboard cannot tell.
    virtual bool setChangeHandler(std::function<void()> handler) = 0;
};

// A pasteboard in memory, for tests: every write is a change, and so is a copy by "another program"
// (copyFromElsewhere).
class InMemoryPasteboard final : public SystemPasteboard {
public:
    int64_t changeCount() override { return changeCount_; }
    std::optional<std::vector<std::string>> types() override;
    std::optional<std::string> string(const std::string& type) override;
    std::optional<PasteboardBytes> data(const std::string& type) override;
    int64_t clearContents() override;
    bool setString(const std::string& value, const std::string& type) override;
    bool setData(std::optional<PasteboardBytes> data, const std::string& type) override;
    bool writeObjects(const std::vector<PasteboardItem>& items) override;
    using SystemPasteboard::replaceContents;
    bool replaceContents(const std::vector<PasteboardItem>& items) override;
    bool setChangeHandler(std::function<void()> handler) override;

    // Replaces the content as another program's copy would.
    void copyFromElsewhere(const PasteboardItem& item);

private:
    void changed();
    std::optional<PasteboardContent> content_;
    int64_t changeCount_ = 0;
    std::function<void()> onChange_;
};

}  // namespace ferrovel::platform
