#include <string>

#include <gtest/gtest.h>

#include "addin/xml/input_documents.hpp"

namespace tarvelon {
namespace {

TEST(Base64Attribute, Decodes)
{
    struct Case {
        std::string text;
        std::optional<ByteString> bytes;
    };
    const Case cases[] = {
        {"", ByteString()},
        {"QUJD", ByteString("ABC")},
        {"QUI=", ByteString("AB")},
        {"QUI", ByteString("AB")},       // padding may be left out
        {"QQ==", ByteString("A")},
        {"QQ", ByteString("A")},
        {"QQ=", ByteString("A")},        // two bytes decoded, the "=" drops the second
        {"QUJDREVG", ByteString("ABCDEF")},
        {"/+/+", ByteString("\xFF\xEF\xFE")},
        {"AAAA", ByteString(3, '\0')},
        {"QU=D", ByteString("A\x40\x03")}, // "=" inside reads as zero bits
        {"====", ByteString()},          // never below empty
        {"==", ByteString()},
        {"QUJD====", ByteString("AB")},  // six bytes decoded, four removed
        {"Q", std::nullopt},             // a lone character cannot complete a byte
        {"QUJDQ", std::nullopt},
        {"QU JD", std::nullopt},         // no white space
        {"QUJD\n", std::nullopt},
        {"QU-D", std::nullopt},          // the URL-safe alphabet is not accepted
        {"QU_D", std::nullopt},
        {"QU\xD0\x90", std::nullopt},    // non-ASCII
        {std::string("QU\0D", 4), std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(decodeBase64Attribute(c.text), c.bytes) << '"' << c.text << '"';
}

TEST(Base64Attribute, AllByteValuesRoundTrip)
{
    ByteString all;
    for (int i = 0; i < 256; ++i)
        all.push_back(static_cast<char>(i));
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string encoded;
    for (std::size_t i = 0; i < all.size(); i += 3) {
        const std::size_t n = std::min<std::size_t>(3, all.size() - i);
        uint32_t group = 0;
        for (std::size_t k = 0; k < 3; ++k)
            group = (group << 8) | (k < n ? static_cast<unsigned char>(all[i + k]) : 0u);
        for (std::size_t k = 0; k < 4; ++k)
            encoded.push_back(k <= n ? alphabet[(group >> (18 - 6 * k)) & 0x3F] : '=');
    }
    EXPECT_EQ(decodeBase64Attribute(encoded), all);
}

} // namespace
} // namespace tarvelon
