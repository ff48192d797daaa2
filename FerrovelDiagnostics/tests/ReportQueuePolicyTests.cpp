#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "FerrovelDiagnostics/Envelope/ReportCoding.h"
#include "FerrovelDiagnostics/Queue/ReportQueuePolicy.h"

namespace ferrovel {
namespace {

using namespace std::chrono;

const ReportDate policyNow = ReportDate(seconds(1'766'150'707));

QueuedReport queued(const std::string& id, seconds queuedAgo, seconds consentedAgo = seconds(0)) {
    ReportEnvelope e;
    e.reportID = id;
    e.occurredAt = policyNow - queuedAgo;
    return {e, policyNow - queuedAgo, policyNow - consentedAgo};
}

std::vector<std::string> ids(const std::vector<QueuedReport>& queue) {
    std::vector<std::string> out;
    for (const auto& q : queue)
        out.push_back(q.envelope.reportID);
    return out;
}

TEST(ReportQueuePolicy, AdmitKeepsTheThreeNewest) {
    const std::vector<QueuedReport> three = {queued("a", seconds(10)), queued("b", seconds(30)),
                                             queued("c", seconds(20))};
    const struct {
        const char* what;
        QueuedReport adding;
        std::vector<std::string> expected;
    } cases[] = {
        {"a fourth drops the oldest", queued("new", seconds(0)), {"new", "a", "c"}},
        {"an equal time puts the new one first", queued("new", seconds(10)), {"new", "a", "c"}},
        {"older than all goes itself", queued("new", seconds(40)), {"a", "c", "b"}},
        {"exactly seven days old is dropped", queued("new", ReportQueuePolicy::maxAge), {"a", "c", "b"}},
        {"queued in the future is kept", queued("new", seconds(-60)), {"new", "a", "c"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(ids(ReportQueuePolicy::admit(three, c.adding, policyNow)), c.expected);
    }
    const std::vector<QueuedReport> stale = {queued("old", ReportQueuePolicy::maxAge + seconds(1)),
                                             queued("edge", ReportQueuePolicy::maxAge - seconds(1))};
    EXPECT_EQ(ids(ReportQueuePolicy::admit(stale, queued("new", seconds(0)), policyNow)),
              (std::vector<std::string>{"new", "edge"}));
}

TEST(ReportQueuePolicy, RestoreDropsWhatCannotBeTrusted) {
    const std::vector<QueuedReport> stored = {
        queued("consent in the future", seconds(10), seconds(-1)),
        queued("queued in the future", seconds(-1), seconds(0)),
        queued("consent seven days ago", seconds(10), ReportQueuePolicy::maxAge),
        queued("queued seven days ago", ReportQueuePolicy::maxAge, seconds(0)),
        queued("b", seconds(30)),
        queued("a", seconds(5)),
        queued("c", seconds(40)),
        queued("d", seconds(50)),
    };
    EXPECT_EQ(ids(ReportQueuePolicy::restore(stored, policyNow)), (std::vector<std::string>{"a", "b", "c"}));
}

TEST(ReportQueuePolicy, MayResendForSevenDaysOfConsent) {
    EXPECT_FALSE(ReportQueuePolicy::mayResend(queued("x", seconds(0), seconds(604'800)), policyNow));
    EXPECT_TRUE(ReportQueuePolicy::mayResend(queued("x", seconds(0), seconds(604'799)), policyNow));
    EXPECT_TRUE(ReportQueuePolicy::mayResend(queued("x", seconds(0), seconds(0)), policyNow));
    EXPECT_FALSE(ReportQueuePolicy::mayResend(queued("x", seconds(0), seconds(-1)), policyNow));
}

TEST(ReportQueuePolicy, AfterSend) {
    EXPECT_EQ(ReportQueuePolicy::afterSend(SendOutcome::sent), QueueDecision::drop);
    EXPECT_EQ(ReportQueuePolicy::afterSend(SendOutcome::rateLimited), QueueDecision::keep);
    EXPECT_EQ(ReportQueuePolicy::afterSend(SendOutcome::rejected), QueueDecision::drop);
    EXPECT_EQ(ReportQueuePolicy::afterSend(SendOutcome::transportFailure), QueueDecision::keep);
}

TEST(QueuedReportDecoder, RoundTripsThroughTheReportCoding) {
    QueuedReport report = queued("r", seconds(100), seconds(50));
    report.envelope.log = HarvestedLog::text("x/y");
    const std::vector<QueuedReport> list = {report, queued("s", seconds(1))};
    const std::string bytes = ReportCoding::write(nlohmann::json(list));
    EXPECT_NE(bytes.find(R"("consentedAt":"2025-12-19T13:24:17Z","envelope":{)"), std::string::npos) << bytes;
    EXPECT_EQ(ReportCoding::read(bytes).get<std::vector<QueuedReport>>(), list);

    nlohmann::json missing = nlohmann::json(report);
    missing.erase("consentedAt");
    EXPECT_THROW(missing.get<QueuedReport>(), ReportCodingError);
    nlohmann::json extra = nlohmann::json(report);
    extra["note"] = "ignored";
    EXPECT_EQ(extra.get<QueuedReport>(), report);
}

}  // namespace
}  // namespace ferrovel
