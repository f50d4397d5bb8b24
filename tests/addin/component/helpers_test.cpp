// The component's helpers, in-process: the amount of CashInOutcome, the answer
// of GetClassObject, the host texts a variant receives.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "addin/component/add_in_native.hpp"
#include "addin/component/methods.hpp"
#include "addin/component/variants.hpp"
#include "harness/memory_manager.hpp"

namespace tarvelon {
namespace {

TEST(CashAmount, WholeUnitsBecomeHundredthsWhileTheyFit)
{
    struct Case {
        int64_t units;
        int64_t hundredths; // -1: refused
    };
    const Case cases[] = {
        {15, 1500},
        {0, 0},
        {-15, -1500},
        {21474836, 2147483600},
        {-21474836, -2147483600},
        {21474837, -1},
        {-21474837, -1},
        {std::numeric_limits<int32_t>::max(), -1},
        {std::numeric_limits<int32_t>::min(), -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.units);
        if (c.hundredths == -1) {
            try {
                cashAmountHundredths(c.units);
                ADD_FAILURE() << "accepted";
            } catch (const Exception& e) {
                EXPECT_EQ(e.code, error_code::badParameterType);
            }
        } else {
            EXPECT_EQ(cashAmountHundredths(c.units), c.hundredths);
        }
    }
}

TEST(CashAmount, FractionsRoundHalfAwayFromZeroWhileTheyFit)
{
    struct Case {
        double units;
        int64_t hundredths; // -1 refused
    };
    const Case cases[] = {
        {15.5, 1550},
        {-12.345, -1235},
        {0.005, 1},
        {21474836.47, 2147483647},
        {-21474836.48, -2147483648LL},
        {21474836.48, -1},
        {-21474836.49, -1},
        {1e300, -1},
        {std::numeric_limits<double>::infinity(), -1},
        {-std::numeric_limits<double>::infinity(), -1},
        {std::numeric_limits<double>::quiet_NaN(), -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.units);
        if (c.hundredths == -1) {
            EXPECT_THROW(cashAmountHundredths(c.units), Exception);
        } else {
            EXPECT_EQ(cashAmountHundredths(c.units), c.hundredths);
        }
    }
}

TEST(ClassObjectAnswer, IsNeverZeroForAnObject)
{
    int object = 0;
    EXPECT_NE(classObjectAnswer(&object), 0);
    EXPECT_EQ(classObjectAnswer(nullptr), 0);
    if constexpr (sizeof(void*) > sizeof(long)) {
        // An address whose low half is zero, as a 64-bit host may hand out.
        EXPECT_NE(classObjectAnswer(reinterpret_cast<void*>(uintptr_t{1} << 32)), 0);
    }
}

TEST(StoreStringResult, MarksTheVariantAsTextOnlyOnceTheTextIsInPlace)
{
    addinharness::TrackingMemoryManager memory;
    auto* host = static_cast<IMemoryManager*>(memory.hostInterface());
    tVariant target;
    std::memset(&target, 0, sizeof target);

    memory.refuseAllocation();
    EXPECT_THROW(storeStringResult(host, target, "Ёж"), Exception);
    EXPECT_EQ(target.vt, VTYPE_EMPTY);
    EXPECT_EQ(target.wstr.pwstrVal, nullptr);
    EXPECT_THROW(storeStringResult(nullptr, target, "Ёж"), Exception);
    EXPECT_EQ(target.vt, VTYPE_EMPTY);

    storeStringResult(host, target, "Ёж");
    ASSERT_EQ(target.vt, VTYPE_PWSTR);
    EXPECT_EQ(target.wstr.wstrLen, 2u);
    EXPECT_EQ(memory.blockSize(target.wstr.pwstrVal), 6u);
    EXPECT_EQ(std::u16string(target.wstr.pwstrVal), u"Ёж");
    memory.release(target.wstr.pwstrVal);
}

TEST(ParamConversion, WrongTypesAndBrokenTextsAreParameterErrors)
{
    tVariant value;
    std::memset(&value, 0, sizeof value);
    value.vt = VTYPE_PWSTR;
    value.wstr.wstrLen = 3; // and no text
    EXPECT_THROW(getStringParam(value), Exception);
    value.wstr.wstrLen = 0;
    EXPECT_EQ(getStringParam(value), "");
    EXPECT_THROW(getIntParam(value), Exception);
    value.vt = VTYPE_BOOL;
    value.ui8Val = 2;
    EXPECT_TRUE(getBoolParam(value));
}

} // namespace
} // namespace tarvelon
