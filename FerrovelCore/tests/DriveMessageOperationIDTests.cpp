/*
 * Checks that a message reports the operation ID of whichever record it holds, and none for a
 * record without one. The case list is taken from the payload variant itself, so a new case is
 * tested without being named here.
 */
#include <gtest/gtest.h>

#include <variant>

#include "FerrovelCore/Drive/DriveMessage.h"

namespace ferrovel {
namespace {

// One case: its ID when the record has one, else none.
template <typename Case>
void checkCase(uint64_t raw, size_t& withID) {
    Case record{};
    if constexpr (requires { record.operationID; }) {
        record.operationID = DriveOperationID{raw};
        const DriveMessage message(record);
        EXPECT_EQ(message.operationID(), DriveOperationID{raw}) << int(message.tag());
        ++withID;
    } else {
        const DriveMessage message(record);
        EXPECT_EQ(message.operationID(), std::nullopt) << int(message.tag());
    }
}

// The pointer only lets the compiler deduce the case types and is never dereferenced, so null will
// do. The fold runs left to right, giving the cases the IDs 100, 101 and so on.
template <typename... Cases>
size_t checkEveryCase(std::variant<Cases...>*) {
    size_t withID = 0;
    uint64_t raw = 100;
    (checkCase<Cases>(raw++, withID), ...);
    return withID;
}

TEST(DriveMessageOperationID, ReadsTheFirstFieldOfEveryCaseButTheManifests) {
    EXPECT_EQ(checkEveryCase(static_cast<DriveMessage::Payload*>(nullptr)), 31u);
}

TEST(DriveMessageOperationID, NamesEveryErrorCode) {
    EXPECT_STREQ(DriveRPCErrorCodeName(DriveRPCErrorCode::notFound), "notFound");
    EXPECT_STREQ(DriveRPCErrorCodeName(DriveRPCErrorCode::staleOperation), "staleOperation");
    EXPECT_STREQ(DriveRPCErrorCodeName(DriveRPCErrorCode::noSpace), "noSpace");
}

}  // namespace
}  // namespace ferrovel
