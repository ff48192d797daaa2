#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "FerrovelApp/DropRouter/DragPromiseReceiveCompletion.h"
#include "FerrovelCore/Drag/DragHostAccessProbe.h"
#include "FerrovelCore/Support/OperationCancelled.h"
#include "platform/AppKit/FilePromise.h"
#include "platform/Dispatch/DispatchQueue.h"
#include "platform/Foundation/Clock.h"
#include "platform/Log/Logger.h"

namespace ferrovel {

// Turns file promises into received files.
class FilePromiseReceiving {
public:
    virtual ~FilePromiseReceiving() = default;
    // Receives the promised files into the destination folder. The completion runs exactly once, on
    // any thread (possibly before this returns), with the received paths or the one error. Cancelling
    // the token gives up the wait where the receiver supports it.
    virtual void receive(const std::string& destination, const std::shared_ptr<CancellationToken>& cancel,
                         FilePromiseReceiveContinuation completion) = 0;
};

// The receiver over one platform promise. With a timeout it ends with the received files, the last
// error, DragPromiseReceiveError::timedOut or OperationCancelled, whichever comes first; without one
// it waits for as long as the source takes and ignores cancellation. Files the source wrote before a
// failure stay in the destination, which belongs to the caller. Any thread.
class AppKitFilePromiseReceiver final : public FilePromiseReceiving {
public:
    // The serial queue of each receive.
    static constexpr const char* queueLabel = "app.ferrovel.file-promise-receive";
    // The longest one wait of the timeout lasts before it rereads the clock that counts sleep.
    static constexpr uint64_t timeoutSliceNanos = 1'000'000'000;

    AppKitFilePromiseReceiver(std::shared_ptr<platform::PlatformFilePromise> receiver,
                              std::optional<uint64_t> timeoutNanos,
                              std::shared_ptr<DragHostAccessProbe> hostAccess,
                              std::shared_ptr<const platform::Logger> log,
                              std::shared_ptr<platform::DispatchQueueFactory> queues,
                              std::shared_ptr<platform::Clock> clock);

    void receive(const std::string& destination, const std::shared_ptr<CancellationToken>& cancel,
                 FilePromiseReceiveContinuation completion) override;

    // The two paths receive takes; each calls its completion exactly once.
    void receiveWithTimeout(const std::string& destination, uint64_t timeoutNanos,
                            const std::shared_ptr<CancellationToken>& cancel,
                            FilePromiseReceiveContinuation completion);
    void receiveWithoutTimeout(const std::string& destination, FilePromiseReceiveContinuation completion);

    // The domain, code and underlying description a failure is traced with.
    struct FailureDescription {
        std::string domain;
        int64_t code = 0;
        std::string underlying;
    };
    static FailureDescription describeFailure(const std::exception_ptr& error);

private:
    const std::shared_ptr<platform::PlatformFilePromise> receiver_;
    const std::optional<uint64_t> timeoutNanos_;
    const std::shared_ptr<DragHostAccessProbe> hostAccess_;
    const std::shared_ptr<const platform::Logger> log_;
    const std::shared_ptr<platform::DispatchQueueFactory> queues_;
    const std::shared_ptr<platform::Clock> clock_;
};

}  // namespace ferrovel
