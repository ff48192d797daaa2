#pragma once
// A store over staged files in a temporary folder, with watermarks on manual timers, and an owner
// that counts what the store told it.

#include <atomic>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "FerrovelDrive/Volume/IncomingDropDriveStore.h"
#include "platform/Dispatch/ManualDispatch.h"
#include "testsupport/TemporaryFolder.h"

namespace ferrovel::testing {

class RecordingDropOwner final : public IncomingDropRemoving {
public:
    std::atomic<int> removed{0}, servedInFull{0}, dragFinished{0};
    std::function<void()> onServedInFull;  // may call back into the store
    void noteRemovedThroughDrive() override { ++removed; }
    void noteServedInFull() override {
        ++servedInFull;
        if (onServedInFull)
            onServedInFull();
    }
    void noteDragFinished() override { ++dragFinished; }
};

struct IncomingDropFixture {
    static constexpr uint64_t grace = 100'000'000;  // 100 ms
    testsupport::TemporaryFolder folder{"ferrovel-incoming"};
    platform::ManualDispatchQueueFactory dispatch;
    std::shared_ptr<platform::DispatchQueue> timers = dispatch.makeQueue("app.ferrovel.drop-watermark");
    std::shared_ptr<IncomingDropDriveStore> store = IncomingDropDriveStore::make(grace, dispatch.clock());

    // A staged file holding `content`, whose watermark declares `total` bytes.
    std::string stage(const std::string& fileName, const std::string& content) {
        const std::string path = (folder.path() / fileName).string();
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }
    std::shared_ptr<DropWatermark> watermark(uint64_t total) { return DropWatermark::make(total, timers); }
    // Publishes a drop of `content`, `durable` bytes of which are already accepted.
    IncomingDropDriveStore::Publication publish(const std::string& session, const std::string& name,
                                                const std::string& content, uint64_t durable,
                                                std::shared_ptr<DropWatermark>* keep = nullptr) {
        auto mark = watermark(content.size());
        mark->recordAccepted(static_cast<int64_t>(durable));
        if (keep)
            *keep = mark;
        return store->publish(session, name, stage(session + "-" + name, content), mark);
    }
};

}  // namespace ferrovel::testing
