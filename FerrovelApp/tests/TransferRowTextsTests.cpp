/*
 * Checks the functions that turn a transfer row into its title, percent, byte, rate and badge,
 * with the locale passed in where numbers are formatted. An empty optional means the view leaves
 * that part out. The last tests take pulls both ways: pullRows puts a prefix before the pull's id
 * to make a row key, and cancelPullRow takes it off again to reach the pull.
 */
#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "FerrovelApp/Transfers/TransferRowTexts.h"

using namespace ferrovel;

namespace {

using State = TransferRow::State;
// Fixed, so that decimal points and unit names do not follow the machine the tests run on.
const QLocale english(QLocale::English, QLocale::UnitedStates);

TransferRow transferRow(uint64_t done, uint64_t total, State state = State::active(), double rate = 0) {
    return TransferRow{{"m-studio", 1}, "photo.heic", 1,   TransferRow::Direction::up, done,
                       total,           state,        rate};
}

// Spells a missing value as "(none)", which keeps it apart from a text that is present but empty.
std::string rowText(const std::optional<QString>& value) {
    return value ? value->toStdString() : "(none)";
}

}  // namespace

TEST(TransferRowTexts, TitleNamesTheFileCountFromTwo) {
    EXPECT_EQ(transferTitle("photo.heic", 0), "photo.heic");
    EXPECT_EQ(transferTitle("photo.heic", 1), "photo.heic");
    EXPECT_EQ(transferTitle("Studio", 3), "Studio (3 files)");
    // Filled in by two chained QString::arg calls, the name's own "%2" would take the count too
    // and read "3 odd (3 files)".
    EXPECT_EQ(transferTitle("%2 odd", 3), "%2 odd (3 files)") << "a name is shown as it is";
}

TEST(TransferRowTexts, PercentOnlyWhileActiveWithATotalCappedAndWithoutOverflow) {
    const uint64_t top = std::numeric_limits<uint64_t>::max();
    struct Case {
        TransferRow row;
        const char* expected;
    };
    // Percentages round down, so 100% means the last byte is in: top - 1 of top stays at 99%, and
    // top / 2, just under half of an odd number, gives 49%. Multiplying these by 100 would
    // overflow 64 bits, and a double could not tell top - 1 from top. Counts above the total stop
    // at 100%, and a zero total gives no percent.
    const Case cases[] = {
        {transferRow(1, 3), "33%"},
        {transferRow(0, 3), "0%"},
        {transferRow(5, 3), "100%"},
        {transferRow(3, 0), "(none)"},
        {transferRow(1, 3, State::done()), "(none)"},
        {transferRow(top - 1, top), "99%"},
        {transferRow(top / 2, top), "49%"},
        {transferRow(top, top), "100%"},
        {transferRow(top, 1), "100%"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.row.bytesDone) + " of " + std::to_string(c.row.bytesTotal));
        EXPECT_EQ(rowText(transferPercent(c.row)), c.expected);
    }
}

TEST(TransferRowTexts, ByteAndRateTexts) {
    EXPECT_EQ(rowText(transferByteText(transferRow(1'500, 3'000'000), english)), "1.5 kB / 3.0 MB");
    EXPECT_EQ(rowText(transferByteText(transferRow(1'500, 0), english)), "(none)") << "no total";
    EXPECT_EQ(rowText(transferByteText(transferRow(10, 20, State::failed("x")), english)),
              "10 bytes / 20 bytes")
        << "finished rows keep their counts";
    // A count above the signed 64-bit range is shown as that range's maximum rather than wrapping
    // to a negative size.
    EXPECT_EQ(transferByteCount(std::numeric_limits<uint64_t>::max(), english),
              transferByteCount(std::numeric_limits<int64_t>::max(), english));

    struct Case {
        double rate;
        State state;
        const char* expected;
    };
    // Rates below one byte per second have no text, nor has NaN. 1e20 and infinity do not fit a
    // signed 64-bit integer, where a plain cast would be undefined, so they stop at its maximum,
    // about 9.22e18 or "9.2 EB/s". A finished row shows no rate even when it still carries one.
    const Case cases[] = {
        {0.5, State::active(), "(none)"},
        {1.0, State::active(), "1 bytes/s"},
        {1'999.9, State::active(), "2.0 kB/s"},
        {1e20, State::active(), "9.2 EB/s"},
        {std::numeric_limits<double>::infinity(), State::active(), "9.2 EB/s"},
        {std::numeric_limits<double>::quiet_NaN(), State::active(), "(none)"},
        {5'000, State::done(), "(none)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rate);
        EXPECT_EQ(rowText(transferRateText(transferRow(0, 0, c.state, c.rate), english)), c.expected);
    }
}

TEST(TransferRowTexts, BadgePerState) {
    EXPECT_EQ(transferBadge(transferRow(1, 3)), (TransferBadge{QString("33%"), "", ""}));
    // Active without a total: neither percent nor symbol, so the badge is wholly blank.
    EXPECT_EQ(transferBadge(transferRow(1, 0)), (TransferBadge{std::nullopt, "", ""}));
    EXPECT_EQ(transferBadge(transferRow(1, 3, State::done())),
              (TransferBadge{std::nullopt, "checkmark.circle.fill", "green"}));
    EXPECT_EQ(transferBadge(transferRow(1, 3, State::canceled())),
              (TransferBadge{std::nullopt, "slash.circle.fill", "orange"}));
    EXPECT_EQ(transferBadge(transferRow(1, 3, State::failed("disk full"))),
              (TransferBadge{std::nullopt, "exclamationmark.circle.fill", "red"}));
}

TEST(TransferRowTexts, PullsBecomeDownRowsUnderThePullKey) {
    const std::vector<PullTransferRow> pulls = {
        {"7-0", "photo.heic", 10, 100, PullTransferRow::State::active, 12.5},
        {"7-1", "notes.txt", 5, 5, PullTransferRow::State::done, 0},
        {"8-0", "file", 1, 0, PullTransferRow::State::failed, 0},
    };
    const auto down = TransferRow::Direction::down;
    // A pull counts as one file and gets operation number 0, so the prefixed id alone tells pull
    // rows apart.
    EXPECT_EQ(pullRows(pulls),
              (std::vector<TransferRow>{
                  {{"clipboard-pull:7-0", 0}, "photo.heic", 1, down, 10, 100, State::active(), 12.5},
                  {{"clipboard-pull:7-1", 0}, "notes.txt", 1, down, 5, 5, State::done(), 0},
                  {{"clipboard-pull:8-0", 0}, "file", 1, down, 1, 0, State::failed(""), 0},
              }));
    // Failed states compare by message as well, which is what lets this tell the two apart.
    EXPECT_FALSE(pullRows(pulls)[2].state == State::failed("stalled")) << "the failure message is empty";
}

TEST(TransferRowTexts, CancellingAPullRowStripsOnlyTheFirstPrefix) {
    TransferProgressModel progress(std::make_shared<platform::ManualClock>());
    std::vector<std::string> cancelled;
    progress.setCanceller([&](const std::string& id) { cancelled.push_back(id); });
    // Only one prefix comes off, so the id "clipboard-pull:7" arrives whole. No pull was started
    // here: the canceller is called, and true returned, for an unlisted id too.
    EXPECT_TRUE(cancelPullRow(progress, {"clipboard-pull:clipboard-pull:7", 0}));
    EXPECT_FALSE(cancelPullRow(progress, {"m-studio", 7}));
    // The prefix has to stand at the very start of the peer's name; found further in, it does not
    // make a pull row.
    EXPECT_FALSE(cancelPullRow(progress, {"xclipboard-pull:7", 0}));
    // From the view: the same, with the operation number as text.
    progress.cancelRow("clipboard-pull:9-1", "0");
    EXPECT_EQ(cancelled, (std::vector<std::string>{"clipboard-pull:7", "9-1"}));
}
