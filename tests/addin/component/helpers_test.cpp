// The component's helpers, in-process: the amount of CashInOutcome, the answer
// of GetClassObject, the host texts a variant receives.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>

#include "addin/component/add_in_native.hpp"
#include "addin/component/methods.hpp"
#include "addin/component/variants.hpp"
#include "harness/memory_manager.hpp"

namespace tarvelon {
namespace {

TEST(CashAmount, WholeUnitsBecomeHundredthsWithoutWrapping)
{
    EXPECT_EQ(cashHundredthsFromUnits(15), 1500);
    EXPECT_EQ(cashHundredthsFromUnits(-15), -1500);
    // Beyond 21474836 units a 32-bit product would wrap, a deposit turning into
    // a withdrawal.
    EXPECT_EQ(cashHundredthsFromUnits(30000000), 3000000000LL);
    EXPECT_EQ(cashHundredthsFromUnits(std::numeric_limits<int32_t>::max()), 214748364700LL);
    EXPECT_EQ(cashHundredthsFromUnits(std::numeric_limits<int32_t>::min()), -214748364800LL);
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
