// hexToBytes: digit pairs to bytes, whatever stands between the digits.
#include <gtest/gtest.h>

#include "android/jni/hex_bytes.hpp"

namespace {

// One table row: the text handed to hexToBytes, the bytes it must yield, and a name that labels
// the row when its expectation fails.
struct Case {
    const char* name;
    std::string_view text;
    std::vector<uint8_t> bytes;
};

const Case cases[] = {
    {"empty", "", {}},
    {"both cases of letters", "00aBFf7e", {0x00, 0xAB, 0xFF, 0x7E}},
    {"separators skipped", "DE:AD be-ef\n01", {0xDE, 0xAD, 0xBE, 0xEF, 0x01}},
    {"a separator inside a pair", "1 2", {0x12}},
    {"lone last digit dropped", "abc", {0xAB}},
    {"one digit only", "7", {}},
    {"letters past f are no digits", "0g1G2z3", {0x01, 0x23}},
    {"bytes outside ASCII skipped", "\xD0\xA4" "12\xFF" "34", {0x12, 0x34}},
    {"a zero byte in the text skipped", std::string_view("1\0" "2", 3), {0x12}},
};

TEST(HexToBytes, Cases)
{
    // EXPECT_EQ rather than ASSERT_EQ, so every row is checked even after one fails, and the
    // streamed name shows which row differed.
    for (const Case& c : cases) {
        EXPECT_EQ(ostrel::hexToBytes(c.text), c.bytes) << c.name;
    }
}

} // namespace
