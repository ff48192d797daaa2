#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

#include "FerrovelCore/Support/ExceptionBridge.h"
#include "FerrovelCore/Codec/WireError.h"

using namespace ferrovel;

namespace {

struct Foreign {
    int code = 0;
};

std::optional<ObjCExceptionError> containedError(const std::function<void()>& body) {
    try {
        catchingObjCException(body);
    } catch (const ObjCExceptionError& e) {
        return e;
    }
    return std::nullopt;
}

}  // namespace

TEST(ExceptionBridge, DescribesNameAndReason) {
    EXPECT_EQ(ObjCExceptionError("N", "R").description(), "N: R");
    EXPECT_STREQ(ObjCExceptionError("N", "R").what(), "N: R");
    EXPECT_EQ(ObjCExceptionError("N", "").description(), "N");
    EXPECT_EQ(ObjCExceptionError("N").description(), "N");
    EXPECT_EQ(ObjCExceptionError("N", "R"), ObjCExceptionError("N", "R"));
    EXPECT_FALSE(ObjCExceptionError("N", "") == ObjCExceptionError("N"));
}

TEST(ExceptionBridge, ReturnsTheValueAndPassesErrorsOn) {
    EXPECT_EQ(catchingObjCException([] { return 42; }), 42);
    auto owned = catchingObjCException([] { return std::make_unique<int>(5); });
    EXPECT_EQ(*owned, 5);
    int runs = 0;
    catchingObjCException([&] { ++runs; });
    EXPECT_EQ(runs, 1);

    try {
        catchingObjCException([]() -> int { throw WireError::invalidValue("mine"); });
        FAIL() << "no error";
    } catch (const WireError& e) {
        EXPECT_EQ(e, WireError::invalidValue("mine"));
    }
    EXPECT_THROW(catchingObjCException([] { throw std::out_of_range("index"); }), std::out_of_range);
    // An already bridged error stays what it was.
    EXPECT_EQ(containedError([] { throw ObjCExceptionError("NSRangeException", "index 3 beyond bounds"); }),
              ObjCExceptionError("NSRangeException", "index 3 beyond bounds"));
}

TEST(ExceptionBridge, ContainsRaisedObjects) {
    const std::string unknown = ObjCExceptionError::unknownName;
    EXPECT_EQ(containedError([] { throw "bad state"; }), ObjCExceptionError(unknown, "bad state"));
    EXPECT_EQ(containedError([] { throw std::string("lost"); }), ObjCExceptionError(unknown, "lost"));
    EXPECT_EQ(containedError([] { throw Foreign{3}; }),
              ObjCExceptionError(unknown, "an object of type (anonymous namespace)::Foreign"));
    EXPECT_EQ(containedError([] {}), std::nullopt);
}
