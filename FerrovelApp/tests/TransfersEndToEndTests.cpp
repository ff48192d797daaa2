// Two paired app models over loopback TLS: a batch of files from A lands on B and both transfer
// lists follow it to its end; the user's cancel on A ends the transfer on B too.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "FerrovelApp/Settings/SettingsKey.h"
#include "FerrovelApp/Transfers/TransferCenter.h"
#include "FerrovelApp/tests/TwoModelsPairingFixture.h"
#include "testsupport/TemporaryFolder.h"

namespace ferrovel {
namespace {

namespace fs = std::filesystem;
using State = TransferRow::State;

struct TwoModelsTransfers : modeltest::TwoModelsPairingFixture {
    testsupport::TemporaryFolder tmp;

    TwoModelsTransfers() {
        // Read at B's first received file.
        testB.defaults->set(SettingsKey::transferDestinationPath, (tmp.path() / "received").string());
        fs::create_directories(tmp.path() / "out");
    }
    // The models stop before their folder goes.
    ~TwoModelsTransfers() override { shutDown(); }
    bool pairBoth() {
        if (!startPairing())
            return false;
        a->acceptPendingPairing();
        b->acceptPendingPairing();
        return paired();
    }
    // Sends as soon as A's session to B has its bulk channel.
    std::optional<BulkSendHandle> send(const std::vector<fs::path>& files) {
        std::optional<BulkSendHandle> handle;
        pumpUntil([&] {
            handle = a->sessionManager()->sendFiles(files, BulkOrigin::drag, "m-bravo");
            return handle.has_value();
        });
        return handle;
    }
    static std::optional<TransferRow> row(const PairingViewModel& model, const std::string& peer,
                                          uint64_t batch) {
        for (const TransferRow& r : model.transferCenter()->rows())
            if (r.id == PeerOperationKey{peer, batch})
                return r;
        return std::nullopt;
    }
};

TEST_F(TwoModelsTransfers, ABatchOfThreeFilesLandsOnBAndEndsDoneOnBothMacs) {
    ASSERT_TRUE(pairBoth());
    std::vector<fs::path> files;
    for (const std::string name : {"one.txt", "two.txt", "three.txt"}) {
        files.push_back(tmp.path() / "out" / name);
        std::ofstream(files.back()) << std::string(10'000, name[0]);
    }
    const auto handle = send(files);
    ASSERT_TRUE(handle);
    const uint64_t batch = handle->key.operationID;
    ASSERT_TRUE(pumpUntil([&] {
        const auto onA = row(*a, "m-bravo", batch);
        const auto onB = row(*b, "m-alpha", batch);
        return onA && onA->state == State::done() && onB && onB->state == State::done();
    }));
    EXPECT_EQ(row(*a, "m-bravo", batch)->direction, TransferRow::Direction::up);
    EXPECT_EQ(row(*b, "m-alpha", batch)->direction, TransferRow::Direction::down);
    EXPECT_EQ(row(*b, "m-alpha", batch)->name, b->displayName("m-alpha"));
    size_t landed = 0;
    for (const auto& entry : fs::directory_iterator(tmp.path() / "received"))
        landed += entry.is_regular_file() && fs::file_size(entry.path()) == 10'000 ? 1 : 0;
    EXPECT_EQ(landed, 3u);
}

TEST_F(TwoModelsTransfers, TheUsersCancelOnAEndsTheTransferOnB) {
    ASSERT_TRUE(pairBoth());
    // Far more than the sockets hold in flight, so B is still receiving when the cancel reaches it.
    const fs::path big = tmp.path() / "out" / "big.bin";
    std::ofstream(big).close();
    fs::resize_file(big, uint64_t{1} << 30);
    const auto handle = send({big});
    ASSERT_TRUE(handle);
    const uint64_t batch = handle->key.operationID;
    ASSERT_TRUE(pumpUntil([&] { return row(*b, "m-alpha", batch).has_value(); }))
        << "B lists the batch on its first progress";

    a->transferCenter()->requestCancel("m-bravo", QString::number(batch));
    EXPECT_EQ(row(*a, "m-bravo", batch)->state, State::canceled());
    ASSERT_TRUE(pumpUntil([&] { return !row(*b, "m-alpha", batch)->state.isActive(); }));
    // The receiving side hears of a sender's cancel as a transfer that ended with that reason.
    EXPECT_EQ(row(*b, "m-alpha", batch)->state, State::failed("canceled"));
    EXPECT_EQ(row(*a, "m-bravo", batch)->state, State::canceled()) << "A's own ending keeps the user's state";
}

}  // namespace
}  // namespace ferrovel
