/*
 * Checks how deliverLease turns a provider result, either a lease or an error, into a finished
 * file or a clean refusal. The first test drives a real receiver over a temporary folder and
 * compares what is left on disk. The other two use a recording receiver to see which steps were
 * taken. Each test hands in a completion and reads it as soon as deliverLease returns, so the
 * outcome has to be reported before the call comes back.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "FerrovelApp/RemoteDragProxy/AppKitRemoteDragProxyError.h"
#include "FerrovelApp/RemoteDragProxy/DragLeaseDelivery.h"
#include "FerrovelApp/tests/DragRepresentationRigs.h"

using namespace ferrovel;
using namespace ferrovel::representation_rigs;
namespace fs = std::filesystem;

namespace {

const DragRepresentationRequest leaseRequest{session, generation, DragProviderRequestID{4}, itemID,
                                             DragRepresentationID{2}};

DragPayloadLease leaseOf(DragPayloadLease::Source source, std::optional<Bytes> sha256 = std::nullopt) {
    return DragPayloadLease{leaseRequest, std::move(source), std::nullopt, std::move(sha256)};
}

// What the completion was given, as text: "ok", or the error's case; and how often it was called.
struct Delivered {
    std::vector<std::string> outcomes;
    // The closure keeps a pointer to this object, so the Delivered must outlive the delivery. Each
    // call appends one entry, which makes a second completion visible as a second outcome.
    DragLeaseDeliveryCompletion completion() {
        return [this](std::exception_ptr error) {
            if (!error) {
                outcomes.push_back("ok");
                return;
            }
            try {
                std::rethrow_exception(error);
            } catch (const std::exception& thrown) {
                outcomes.push_back(thrown.what());
            }
        };
    }
};

}  // namespace

TEST(DragLeaseDelivery, PutsWhatTheLeaseCarriesInPlaceOrNothing) {
    const Bytes ten = bytesOf("0123456789");
    testsupport::TemporaryFolder sources{"ferrovel-lease-source"};
    const fs::path local = sources.path() / "held.bin";
    // The stream is a temporary that closes at the end of this statement, so the ten bytes are on
    // disk before a case reads the file.
    std::ofstream(local, std::ios::binary) << "0123456789";
    struct Case {
        const char* what;
        DragRepresentationProviderResult result;
        const char* expected;
        bool lands;
        bool underWay = false;  // a stream was begun before the lease came, leaving a partial file
    };
    const Case cases[] = {
        {"ten bytes inline without a digest", leaseOf(DragPayloadLease::Memory{ten}), "ok", true},
        {"ten bytes inline with their digest", leaseOf(DragPayloadLease::Memory{ten}, digestOf(ten)), "ok",
         true},
        {"inline bytes with a wrong digest", leaseOf(DragPayloadLease::Memory{ten}, digestOf(bytesOf("x"))),
         "digestMismatch", false},
        {"a local file without a digest", leaseOf(DragPayloadLease::LocalFile{local}), "ok", true},
        {"a local file with a wrong digest",
         leaseOf(DragPayloadLease::LocalFile{local}, digestOf(bytesOf("x"))), "digestMismatch", false},
        {"a local file that is gone", leaseOf(DragPayloadLease::LocalFile{sources.path() / "gone.bin"}),
         "sourceSizeUnavailable", false},
        {"the source's file token", leaseOf(DragPayloadLease::ProductionFileToken{9}), "unsupportedLease",
         false, true},
        {"the source's promise token", leaseOf(DragPayloadLease::ProductionPromiseToken{9}),
         "unsupportedLease", false, true},
        {"a provider error", DragRepresentationProviderError(DragRepresentationProviderError::Kind::timeout),
         "timeout", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PromisedFileRig file;
        if (c.underWay) {
            file.receiver->begin(3);
            // Proves that the partial file exists. Without this check, the empty folder expected
            // after a failure could not show that the delivery removed anything.
            ASSERT_EQ(file.names().size(), 1u);
        }
        Delivered delivered;
        deliverLease(c.result, *file.receiver, *file.files, delivered.completion());
        // Comparing with a one-element vector checks the text and the count together: no call
        // gives an empty vector, and two calls give two entries.
        EXPECT_EQ(delivered.outcomes, std::vector<std::string>{c.expected});
        EXPECT_EQ(file.receiver->isComplete(), c.lands);
        if (c.lands) {
            EXPECT_EQ(file.names(), std::set<std::string>{"payload.bin"});
            EXPECT_EQ(file.landed(), ten);
        } else {
            EXPECT_TRUE(file.names().empty()) << "no file and no partial";
        }
    }
}

TEST(DragLeaseDelivery, PassesTheProviderErrorOnUnchanged) {
    RecordingReceiver receiver;
    // The outer optional tells a completion that was not called from one called with a null
    // pointer, which would mean success.
    std::optional<std::exception_ptr> given;
    deliverLease(DragRepresentationProviderError(DragRepresentationProviderError::Kind::cancelled), receiver,
                 *std::make_shared<platform::PosixFileCalls>(),
                 [&](std::exception_ptr error) { given = error; });
    ASSERT_TRUE(given && *given);
    try {
        std::rethrow_exception(*given);
    } catch (const DragRepresentationProviderError& error) {
        EXPECT_EQ(error.kind(), DragRepresentationProviderError::Kind::cancelled);
    } catch (...) {
        ADD_FAILURE() << "another error type";
    }
    // The provider error leads to a single abort, with no begin or write before it.
    EXPECT_EQ(receiver.calls(), std::vector<std::string>{"abort"});
}

TEST(DragLeaseDelivery, LeavesAReceiverThatIsCompleteUntouched) {
    RecordingReceiver receiver;
    receiver.markComplete();
    Delivered delivered;
    platform::PosixFileCalls files;
    deliverLease(leaseOf(DragPayloadLease::Memory{bytesOf("again")}), receiver, files,
                 delivered.completion());
    // The first test gets unsupportedLease for this kind of source. Here the answer is ok, so
    // completeness is decided before the source is looked at. A late or repeated lease therefore
    // cannot turn a landed file into a failure.
    deliverLease(leaseOf(DragPayloadLease::ProductionFileToken{1}), receiver, files, delivered.completion());
    EXPECT_EQ(delivered.outcomes, (std::vector<std::string>{"ok", "ok"}));
    EXPECT_TRUE(receiver.calls().empty());
    EXPECT_TRUE(receiver.isComplete());
}
