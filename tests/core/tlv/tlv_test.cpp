// Items, serialisation, parsing, fill-ups and the tag table. Runs with
// QUENOR_LANG=en and log flag 0x10 set, so the function loggers write their
// warnings into the capture below.

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include <gtest/gtest.h>

#include "core/errors/exception.hpp"
#include "core/tlv/tag_info.hpp"
#include "core/tlv/tlv.hpp"
#include "tests/core/tlv/test_environment.hpp"
#include "toolkit/log/logging.hpp"

namespace quenor::tlv {
namespace {

// One captured warning: the logger name with its trailing blanks cut off, and the message text,
// both copied out of the callback's length-bounded buffers.
struct LogRecord {
    std::string logger;
    std::string text;
};

// The mutex orders captureLog's pushes against takeLog's swap, so a record lands either in the
// current batch or the next one, never in neither.
std::mutex logMutex;
std::vector<LogRecord> logRecords;

// Only warning-level records are kept, so each test can expect an exact count of records. The name
// and text arrive with explicit lengths and are copied by length, never read to a terminator.
void captureLog(int level, const char* name, std::size_t nameLength, const char* text, std::size_t textLength)
{
    if (level != SPDLOG_LEVEL_WARN)
        return; // the start banner and the like
    std::lock_guard lock(logMutex);
    std::string logger(name, nameLength);
    // Strips trailing blanks so the name compares equal to functionLogger's result. For an
    // all-blank name find_last_not_of gives npos, npos + 1 wraps to 0, and the whole name is
    // erased.
    logger.erase(logger.find_last_not_of(' ') + 1);
    logRecords.push_back({logger, std::string(text, textLength)});
}

// Must be in place before the first logger of the process is made.
// Both must be in place before the first logger of the process is made.
const bool logCaptureInstalled =
    (testing::setEnvironment("QUENOR_LOG_FLAGS", "16"), ostrel::setLogRecordCallback(&captureLog), true);

// A free function's logger name as this build forms it (qualified on Windows).
std::string functionLogger(const char* qualifiedName)
{
    // Builds the expected name with the same ostrel helpers the loggers use. It forms the name
    // from the qualified one, then truncates it to 32 characters with the build's ellipsis. The
    // tests then match whichever naming the build chose.
    return ostrel::truncateName(ostrel::functionLoggerName(qualifiedName, ostrel::qualifiedFunctionNames), 32,
                                ostrel::loggerNameEllipsis());
}

// Hands back everything captured so far and leaves the store empty, all under one lock. Tests call
// it once with the result dropped to discard records left by earlier steps.
std::vector<LogRecord> takeLog()
{
    std::lock_guard lock(logMutex);
    return std::exchange(logRecords, {});
}

// Taking int lets char literals, numbers and computed sizes share one braced list without
// narrowing errors; each value is cast to uint8_t, keeping its low 8 bits.
Bytes hex(std::initializer_list<int> values)
{
    Bytes out;
    for (int v : values)
        out.push_back(static_cast<uint8_t>(v));
    return out;
}

// Parses the whole buffer as top-level items (level 0), letting the project's tag table choose
// each item's kind.
std::vector<TlvPtr> parseAll(const Bytes& data)
{
    return parse(data.data(), data.size(), 0, getTagInfo);
}

// Returns the code of the quenor::Exception that fn throws. If nothing is thrown, it records a
// non-fatal failure and returns 0, which matches none of the expected codes (-9, 11). Any other
// exception type passes through and fails the test.
template <typename Fn>
int quenorCode(Fn&& fn)
{
    try {
        fn();
    } catch (const Exception& e) {
        return e.code;
    }
    ADD_FAILURE() << "no quenor::Exception";
    return 0;
}

// Same as quenorCode but for the message. It adds no failure of its own; when nothing is thrown,
// the sentinel text fails the caller's comparison instead.
template <typename Fn>
std::string quenorText(Fn&& fn)
{
    try {
        fn();
    } catch (const Exception& e) {
        return e.message;
    }
    return "<no exception>";
}

// ---- serialise and parse back, exact bytes per kind

struct RoundTripCase {
    // Shown through SCOPED_TRACE so a failing row names itself.
    const char* name;
    // A factory rather than an item, so every case builds a fresh object whose serialisation and
    // parsing are checked from scratch.
    std::function<TlvPtr()> make;
    // The full encoding: tag then length, each two bytes little-endian, then the value. For
    // example, Uint16TLV(1213, 0x1234) gives BD 04 | 02 00 | 34 12.
    Bytes wire;
    std::string valueText;
};

// The VLN 0x0102030405 needs five bytes, so the children take 4 + 3 and 4 + 5 bytes, and the
// structure's length is 16 (0x10).
std::unique_ptr<Stlv> twoChildStructure()
{
    auto s = std::make_unique<Stlv>(1059);
    s->add(std::make_unique<StringTLV>(1030, "abc"));
    s->add(std::make_unique<VlnTlv>(1229, 0x0102030405ULL));
    return s;
}

TEST(TlvRoundTrip, SerializeAndParseBackGiveTheSameBytes)
{
    // The rows probe the edges: VLN width stepping from one byte at 255 to two at 256, the 64-bit
    // and 32-bit maxima, empty values, and FVLN zero stored as point 0 plus one zero digit byte. A
    // structure's valueText puts each child on its own line with a leading blank.
    const std::vector<RoundTripCase> cases = {
        {"uint8", [] { return std::make_unique<Uint8TLV>(1054, 1); }, hex({0x1E, 0x04, 0x01, 0x00, 0x01}), "1"},
        {"uint16", [] { return std::make_unique<Uint16TLV>(1213, 0x1234); },
         hex({0xBD, 0x04, 0x02, 0x00, 0x34, 0x12}), "4660"},
        {"uint32", [] { return std::make_unique<Uint32TLV>(1038, 0x01020304); },
         hex({0x0E, 0x04, 0x04, 0x00, 0x04, 0x03, 0x02, 0x01}), "16909060"},
        {"unix time 0", [] { return std::make_unique<UnixTimeTLV>(1012, 0); },
         hex({0xF4, 0x03, 0x04, 0x00, 0, 0, 0, 0}), "01.01.1970 00:00:00"},
        {"unix time", [] { return std::make_unique<UnixTimeTLV>(1012, 1709251199); },
         hex({0xF4, 0x03, 0x04, 0x00, 0x7F, 0x1A, 0xE1, 0x65}), "29.02.2024 23:59:59"},
        {"unix time max", [] { return std::make_unique<UnixTimeTLV>(1012, 0xFFFFFFFF); },
         hex({0xF4, 0x03, 0x04, 0x00, 0xFF, 0xFF, 0xFF, 0xFF}), "07.02.2106 06:28:15"},
        {"vln 0", [] { return std::make_unique<VlnTlv>(1229, 0); }, hex({0xCD, 0x04, 0x01, 0x00, 0x00}), "0"},
        {"vln 255", [] { return std::make_unique<VlnTlv>(1229, 255); }, hex({0xCD, 0x04, 0x01, 0x00, 0xFF}),
         "255"},
        {"vln 256", [] { return std::make_unique<VlnTlv>(1229, 0x100); },
         hex({0xCD, 0x04, 0x02, 0x00, 0x00, 0x01}), "256"},
        {"vln max", [] { return std::make_unique<VlnTlv>(1229, UINT64_MAX); },
         hex({0xCD, 0x04, 0x08, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}), "18446744073709551615"},
        {"fvln 12.345", [] { return std::make_unique<FvlnTLV>(1023, uint64_t{12345}, uint8_t{3}); },
         hex({0xFF, 0x03, 0x03, 0x00, 0x03, 0x39, 0x30}), "12.345"},
        {"fvln 0", [] { return std::make_unique<FvlnTLV>(1023, uint64_t{0}, uint8_t{0}); },
         hex({0xFF, 0x03, 0x02, 0x00, 0x00, 0x00}), "0"},
        {"fvln 100 point 0", [] { return std::make_unique<FvlnTLV>(1023, uint64_t{100}, uint8_t{0}); },
         hex({0xFF, 0x03, 0x02, 0x00, 0x00, 0x64}), "100"},
        {"string cp866", [] { return std::make_unique<StringTLV>(1021, "Петр1"); },
         hex({0xFD, 0x03, 0x05, 0x00, 0x8F, 0xA5, 0xE2, 0xE0, 0x31}), "Петр1"},
        {"string empty", [] { return std::make_unique<StringTLV>(1021, ""); }, hex({0xFD, 0x03, 0x00, 0x00}), ""},
        {"bytes", [] { return std::make_unique<ByteArrayTLV>(1162, hex({0x01, 0xAB})); },
         hex({0x8A, 0x04, 0x02, 0x00, 0x01, 0xAB}), "01 AB"},
        {"bytes empty", [] { return std::make_unique<ByteArrayTLV>(1162, Bytes{}); },
         hex({0x8A, 0x04, 0x00, 0x00}), ""},
        {"stlv empty", [] { return std::make_unique<Stlv>(1059); }, hex({0x23, 0x04, 0x00, 0x00}), ""},
        {"stlv two children", [] { return twoChildStructure(); },
         hex({0x23, 0x04, 0x10, 0x00,                                  // 1059, 16 bytes
              0x06, 0x04, 0x03, 0x00, 'a', 'b', 'c',                   // 1030 "abc"
              0xCD, 0x04, 0x05, 0x00, 0x05, 0x04, 0x03, 0x02, 0x01}), // 1229 VLN
         " abc\n 4328719365"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const TlvPtr item = c.make();
        // serialize must give the whole item, header included, byte for byte.
        EXPECT_EQ(serialize(*item), c.wire);
        // bytes() is the value alone: the wire minus its 4-byte header.
        EXPECT_EQ(item->bytes(), Bytes(c.wire.begin() + 4, c.wire.end()));
        // Appended after what a kept buffer already holds, nothing else touched.
        Bytes kept = hex({0xAA, 0xBB});
        // serializeInto appends to what the buffer holds; the two sentinel bytes in front must
        // survive untouched.
        serializeInto(*item, kept);
        Bytes expected = hex({0xAA, 0xBB});
        expected.insert(expected.end(), c.wire.begin(), c.wire.end());
        EXPECT_EQ(kept, expected);
        // length() counts only the value bytes, matching the length field written in the header.
        EXPECT_EQ(item->length(), c.wire.size() - 4);
        EXPECT_EQ(item->valueText(), c.valueText);

        // Parsing back must rebuild the same tag and re-serialise to identical bytes. The parsed
        // item therefore keeps the minimal width, e.g. one VLN byte for 255.
        const auto parsed = parseAll(c.wire);
        ASSERT_EQ(parsed.size(), 1u);
        EXPECT_EQ(parsed[0]->tag(), item->tag());
        EXPECT_EQ(serialize(*parsed[0]), c.wire);
        EXPECT_EQ(parsed[0]->valueText(), c.valueText);
    }
}

// The nine items are concatenated and parsed in one pass; each must come back as the concrete
// class the table names for its tag.
TEST(TlvRoundTrip, ParseBuildsTheKindTheTableNames)
{
    Bytes data;
    for (const Bytes& part : {serialize(Uint8TLV(1054, 2)), serialize(Uint16TLV(1213, 7)),
                              serialize(Uint32TLV(1040, 9)), serialize(UnixTimeTLV(1012, 5)),
                              serialize(VlnTlv(1020, 1)), serialize(FvlnTLV(1023, uint64_t{15}, uint8_t{1})),
                              serialize(StringTLV(1030, "x")), serialize(ByteArrayTLV(1077, hex({1}))),
                              serialize(Stlv(1059))})
        data.insert(data.end(), part.begin(), part.end());
    const auto items = parseAll(data);
    ASSERT_EQ(items.size(), 9u);
    EXPECT_NE(dynamic_cast<Uint8TLV*>(items[0].get()), nullptr);
    EXPECT_NE(dynamic_cast<Uint16TLV*>(items[1].get()), nullptr);
    EXPECT_NE(dynamic_cast<Uint32TLV*>(items[2].get()), nullptr);
    EXPECT_EQ(dynamic_cast<UnixTimeTLV*>(items[2].get()), nullptr);
    EXPECT_NE(dynamic_cast<UnixTimeTLV*>(items[3].get()), nullptr);
    EXPECT_NE(dynamic_cast<VlnTlv*>(items[4].get()), nullptr);
    EXPECT_EQ(dynamic_cast<FvlnTLV*>(items[4].get()), nullptr);
    EXPECT_NE(dynamic_cast<FvlnTLV*>(items[5].get()), nullptr);
    EXPECT_NE(dynamic_cast<StringTLV*>(items[6].get()), nullptr);
    EXPECT_NE(dynamic_cast<ByteArrayTLV*>(items[7].get()), nullptr);
    EXPECT_NE(dynamic_cast<Stlv*>(items[8].get()), nullptr);
}

// ---- parser rules

TEST(TlvParse, ShortAndTruncatedData)
{
    // Three bytes cannot hold a 4-byte header, so nothing is parsed and no error is raised; a null
    // pointer with size 0 behaves the same.
    const Bytes three = hex({0x1E, 0x04, 0x01});
    EXPECT_TRUE(parse(three.data(), three.size(), 0, getTagInfo).empty());
    EXPECT_TRUE(parse(nullptr, 0, 0, getTagInfo).empty());

    // An item whose length runs past the data.
    const Bytes cut = hex({0x06, 0x04, 0x05, 0x00, 'a', 'b', 'c', 'd'});
    // The header claims 5 value bytes but only 4 follow, giving code -9 with this exact message.
    EXPECT_EQ(quenorCode([&] { parseAll(cut); }), -9);
    EXPECT_EQ(quenorText([&] { parseAll(cut); }), "tlv data less then expected");

    // A good item followed by 3 stray bytes: the stray bytes are ignored.
    const Bytes trailing = hex({0x1E, 0x04, 0x01, 0x00, 0x03, 0x01, 0x02, 0x03});
    // The three stray bytes are fewer than a header, so parsing stops after the good item. That
    // item holds the value 3.
    const auto items = parseAll(trailing);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0]->valueText(), "3");
}

// The tag lookup's LogicException (code 11) passes through the parser unchanged rather than being
// turned into a data error.
TEST(TlvParse, UnknownTagLeavesTheParser)
{
    const Bytes data = hex({0x0F, 0x27, 0x01, 0x00, 0x00}); // tag 9999
    try {
        parseAll(data);
        FAIL() << "no exception";
    } catch (const LogicException& e) {
        EXPECT_EQ(e.code, 11);
        EXPECT_STREQ(e.what(), "Unknown tag 9999");
    }
}

TEST(TlvParse, NestedStructureLevels)
{
    // Builds structure 1059 holding a string and structure 1223, which holds one more string:
    // three levels in all.
    auto inner = std::make_unique<Stlv>(1223);
    inner->add(std::make_unique<StringTLV>(1005, "addr"));
    Stlv outer(1059);
    outer.add(std::make_unique<StringTLV>(1030, "name"));
    outer.add(std::move(inner));
    const Bytes wire = serialize(outer);

    const auto items = parseAll(wire);
    ASSERT_EQ(items.size(), 1u);
    // Levels count from the call's starting level 0: the outer item is 0, its children 1, the
    // grandchild 2.
    EXPECT_EQ(items[0]->level(), 0);
    const auto* structure = dynamic_cast<Stlv*>(items[0].get());
    ASSERT_NE(structure, nullptr);
    ASSERT_EQ(structure->children().size(), 2u);
    EXPECT_EQ(structure->children()[0]->level(), 1);
    EXPECT_EQ(structure->children()[0]->valueText(), "name");
    const auto* nested = dynamic_cast<Stlv*>(structure->children()[1].get());
    ASSERT_NE(nested, nullptr);
    EXPECT_EQ(nested->level(), 1);
    ASSERT_EQ(nested->children().size(), 1u);
    EXPECT_EQ(nested->children()[0]->level(), 2);
    // Re-serialising the parsed tree must reproduce the original bytes exactly, so nesting loses
    // nothing.
    EXPECT_EQ(serialize(*items[0]), wire);
}

// A bitset must have exactly the width its table row gives: 1055 takes one byte, 1205 takes four.
// Any other width fails with -9, even the other allowed size, e.g. four bytes for 1055.
TEST(TlvParse, BitSetsMustMatchTheirTableLength)
{
    struct Case {
        const char* name;
        Bytes wire;
        bool ok;
        std::string value;
    };
    // Accepted values read little-endian: 0x21 is 33, and 05 00 00 01 is 0x01000005 = 16777221.
    const std::vector<Case> cases = {
        {"1055 one byte", hex({0x1F, 0x04, 0x01, 0x00, 0x21}), true, "33"},
        {"1055 four bytes", hex({0x1F, 0x04, 0x04, 0x00, 1, 0, 0, 0}), false, ""},
        {"1055 empty", hex({0x1F, 0x04, 0x00, 0x00}), false, ""},
        {"1205 four bytes", hex({0xB5, 0x04, 0x04, 0x00, 0x05, 0x00, 0x00, 0x01}), true, "16777221"},
        {"1205 one byte", hex({0xB5, 0x04, 0x01, 0x00, 0x05}), false, ""},
        {"1205 two bytes", hex({0xB5, 0x04, 0x02, 0x00, 0x05, 0x00}), false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.ok) {
            const auto items = parseAll(c.wire);
            ASSERT_EQ(items.size(), 1u);
            EXPECT_EQ(items[0]->valueText(), c.value);
            EXPECT_EQ(serialize(*items[0]), c.wire);
        } else {
            // Both the code and the exact message are checked, so each refused case is parsed
            // twice.
            EXPECT_EQ(quenorCode([&] { parseAll(c.wire); }), -9);
            EXPECT_EQ(quenorText([&] { parseAll(c.wire); }), "TLV bitset may only be 1 or 4 bytes length");
        }
    }
}

// Numbers shorter than their type read only their own bytes; the bytes after the
// item (here a stray 0xFF tail) must never leak into the value.
TEST(TlvParse, ShortNumbersReadOnlyTheirBytes)
{
    struct Case {
        const char* name;
        Bytes item;
        std::string value;
    };
    // A short value reads only its own bytes. Three bytes for a uint16 keep 01 02 (0x0201 = 513)
    // and drop 03. Two bytes 3C 00 of a Unix time are 60 seconds, giving 00:01:00. Eight VLN bytes
    // ending in 0x80 are 2^63 + 1. An FVLN holding only point 3 prints "0.000".
    const std::vector<Case> cases = {
        {"uint8 empty", hex({0x1E, 0x04, 0x00, 0x00}), "0"},
        {"uint16 one byte", hex({0xBD, 0x04, 0x01, 0x00, 0x07}), "7"},
        {"uint16 three bytes cut to 16 bits", hex({0xBD, 0x04, 0x03, 0x00, 0x01, 0x02, 0x03}), "513"},
        {"uint32 two bytes", hex({0x0E, 0x04, 0x02, 0x00, 0x01, 0x02}), "513"},
        {"uint32 empty", hex({0x0E, 0x04, 0x00, 0x00}), "0"},
        {"unix time two bytes", hex({0xF4, 0x03, 0x02, 0x00, 0x3C, 0x00}), "01.01.1970 00:01:00"},
        {"vln empty", hex({0xCD, 0x04, 0x00, 0x00}), "0"},
        {"vln eight bytes", hex({0xCD, 0x04, 0x08, 0x00, 1, 0, 0, 0, 0, 0, 0, 0x80}), "9223372036854775809"},
        {"fvln point only", hex({0xFF, 0x03, 0x01, 0x00, 0x03}), "0.000"},
        {"fvln empty", hex({0xFF, 0x03, 0x00, 0x00}), "0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes data = c.item;
        // Three 0xFF bytes follow the item; they are too few for a header and so are skipped. A
        // reader that overran its length would fold them into the value.
        data.insert(data.end(), {0xFF, 0xFF, 0xFF});
        const auto items = parseAll(data);
        ASSERT_EQ(items.size(), 1u);
        EXPECT_EQ(items[0]->valueText(), c.value);
    }
}

TEST(TlvParse, NumbersLongerThanEightBytesAreRefused)
{
    // Nine value bytes are one too many for a 64-bit number. For FVLN the length is 10: the point
    // byte plus nine digit bytes.
    const std::vector<Bytes> cases = {
        hex({0xCD, 0x04, 0x09, 0x00, 1, 2, 3, 4, 5, 6, 7, 8, 9}),     // VLN
        hex({0xBD, 0x04, 0x09, 0x00, 1, 2, 3, 4, 5, 6, 7, 8, 9}),     // uint16
        hex({0x0E, 0x04, 0x09, 0x00, 1, 2, 3, 4, 5, 6, 7, 8, 9}),     // uint32
        hex({0xF4, 0x03, 0x09, 0x00, 1, 2, 3, 4, 5, 6, 7, 8, 9}),     // Unix time
        hex({0xFF, 0x03, 0x0A, 0x00, 2, 1, 2, 3, 4, 5, 6, 7, 8, 9}),  // FVLN: point + 9 digit bytes
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(quenorCode([&] { parseAll(cases[i]); }), -9);
    }
}

// Parsing normalises an FVLN by dropping trailing zero digits while lowering the point: 1500 with
// point 3 becomes 15 with point 1. A zero value keeps its point (here 4), and point 0 cannot drop
// further.
TEST(TlvParse, FvlnIsNormalised)
{
    struct Case {
        const char* name;
        Bytes wire;
        uint64_t digits;
        uint8_t point;
        double number;
    };
    const std::vector<Case> cases = {
        {"100 point 0 stays 100", hex({0xFF, 0x03, 0x02, 0x00, 0x00, 0x64}), 100, 0, 100.0},
        {"1500 point 3 becomes 15 point 1", hex({0xFF, 0x03, 0x03, 0x00, 0x03, 0xDC, 0x05}), 15, 1, 1.5},
        {"12345 point 3", hex({0xFF, 0x03, 0x03, 0x00, 0x03, 0x39, 0x30}), 12345, 3, 12.345},
        {"point only keeps the point", hex({0xFF, 0x03, 0x01, 0x00, 0x04}), 0, 4, 0.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto items = parseAll(c.wire);
        ASSERT_EQ(items.size(), 1u);
        const auto* fvln = dynamic_cast<FvlnTLV*>(items[0].get());
        ASSERT_NE(fvln, nullptr);
        EXPECT_EQ(fvln->digits(), c.digits);
        EXPECT_EQ(fvln->point(), c.point);
        EXPECT_DOUBLE_EQ(fvln->number(), c.number);
    }
}

// Hostile data nests structures as deep as its bytes allow; the parser must stop
// with an error instead of recursing until the stack runs out.
TEST(TlvParse, NestingDepthIsLimited)
{
    // Each loop wraps the data so far in a 1059 header whose little-endian length is the current
    // size, so depth d gives 4·d bytes. Even 16000 levels stay at 64000 bytes, below 65536, so
    // only the depth limit can stop the parse, not the length field.
    auto nested = [](int depth) {
        Bytes data;
        for (int i = 0; i < depth; ++i) {
            Bytes outer = hex({0x23, 0x04, static_cast<int>(data.size() & 0xFF), static_cast<int>(data.size() >> 8)});
            outer.insert(outer.end(), data.begin(), data.end());
            data = std::move(outer);
        }
        return data;
    };
    // Levels 0 to maxParseDepth - 1 are fine.
    const auto deepest = parseAll(nested(maxParseDepth));
    ASSERT_EQ(deepest.size(), 1u);
    EXPECT_EQ(quenorCode([&] { parseAll(nested(maxParseDepth + 1)); }), -9);
    // 16000 levels would recurse deep enough to matter; the parser must refuse with -9 well before
    // that.
    EXPECT_EQ(quenorCode([&] { parseAll(nested(16000)); }), -9);
}

// ---- values that do not fit their 16-bit length

TEST(TlvLimits, TextAndBytesOverSixtyFourKAreRefused)
{
    // 65535 is the largest value a 16-bit length can state; one more byte fails with -9, and the
    // raw-pointer constructor applies the same limit.
    EXPECT_EQ(StringTLV(1000, std::string(65535, 'a')).length(), 65535);
    EXPECT_EQ(quenorCode([] { StringTLV(1000, std::string(65536, 'a')); }), -9);
    const std::string raw(70000, 'b');
    EXPECT_EQ(quenorCode([&] { StringTLV(1000, reinterpret_cast<const uint8_t*>(raw.data()), raw.size()); }), -9);

    EXPECT_EQ(ByteArrayTLV(1162, Bytes(65535, 1)).length(), 65535);
    EXPECT_EQ(quenorCode([] { ByteArrayTLV(1162, Bytes(65536, 1)); }), -9);
}

TEST(TlvLimits, StructureLengthMustFitSixteenBits)
{
    Stlv s(1059);
    s.add(std::make_unique<ByteArrayTLV>(1162, Bytes(60000, 1)));
    // The child adds 60000 value bytes plus its 4-byte header.
    EXPECT_EQ(s.length(), 60004);
    // 60004 + 5527 + 4 = 65535 fits exactly; one byte more does not.
    EXPECT_EQ(quenorCode([&] { s.add(std::make_unique<ByteArrayTLV>(1162, Bytes(5528, 2))); }), -9);
    // A refused add leaves the structure as it was: still one child, length 60004.
    EXPECT_EQ(s.children().size(), 1u);
    s.add(std::make_unique<ByteArrayTLV>(1162, Bytes(5527, 2)));
    EXPECT_EQ(s.length(), 65535);
    // The serialized form is the full 65535-byte value plus the 4-byte header.
    EXPECT_EQ(serialize(s).size(), 65539u);

    // A child that grows after it was added is caught when the length is asked.
    Stlv parent(1059);
    auto child = std::make_unique<Stlv>(1223);
    // The raw pointer stays usable after the move because the parent now owns the child; it lets
    // the child grow behind the parent's back.
    Stlv* childView = child.get();
    parent.add(std::move(child));
    childView->add(std::make_unique<ByteArrayTLV>(1162, Bytes(40000, 1)));
    childView->add(std::make_unique<ByteArrayTLV>(1162, Bytes(25527, 1)));
    // 40004 + 25531 = 65535, so the child alone still fits, but as a child its 4-byte header
    // brings the parent to 65539.
    EXPECT_EQ(childView->length(), 65535);
    EXPECT_EQ(quenorCode([&] { parent.length(); }), -9);
    EXPECT_EQ(quenorCode([&] { serialize(parent); }), -9);
}

// ---- FVLN from text and from a double

TEST(TlvFvln, FromText)
{
    struct Case {
        const char* text;
        uint64_t digits;
        uint8_t point;
        double number;
    };
    // Text parsing strips trailing zeros after the point and leading zeros: "12.3400" becomes 1234
    // with point 2, "007.50" becomes 75 with point 1. A trailing "." alone is accepted, while
    // zeros before the point stay digits: "100" is 100 with point 0.
    const std::vector<Case> cases = {
        {"12.3400", 1234, 2, 12.34},
        {"100", 100, 0, 100.0},
        {"100.00", 100, 0, 100.0},
        {"12.345", 12345, 3, 12.345},
        {"0", 0, 0, 0.0},
        {"0.5", 5, 1, 0.5},
        {"5.", 5, 0, 5.0},
        {"007.50", 75, 1, 7.5},
        {"18446744073709551615", UINT64_MAX, 0, 18446744073709551615.0},
        {"1.000001", 1000001, 6, 1.000001},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const FvlnTLV item(1023, std::string_view(c.text));
        EXPECT_EQ(item.digits(), c.digits);
        EXPECT_EQ(item.point(), c.point);
        EXPECT_DOUBLE_EQ(item.number(), c.number);
    }
}

TEST(TlvFvln, BadTextsAreRefused)
{
    // Each bad text expects one exception type, so the enum selects which EXPECT_THROW form is
    // used.
    enum class Error { BadCast, InvalidArgument, OutOfRange };
    // Both out-of-range texts carry the digits of 2^64, one past UINT64_MAX; the point does not
    // rescue the second.
    const std::vector<std::pair<const char*, Error>> cases = {
        {"12.3a", Error::BadCast},
        {"1.2.3", Error::BadCast},
        {"1. 5", Error::BadCast},
        {"-15", Error::InvalidArgument},
        {"+15", Error::InvalidArgument},
        {" 15", Error::InvalidArgument},
        {"", Error::InvalidArgument},
        {".5", Error::InvalidArgument},
        {"1,5", Error::InvalidArgument},
        {"1e5", Error::InvalidArgument},
        {"abc", Error::InvalidArgument},
        {"0x10", Error::InvalidArgument},
        {"18446744073709551616", Error::OutOfRange},
        {"1844674407370955161.6", Error::OutOfRange},
    };
    for (const auto& [text, error] : cases) {
        SCOPED_TRACE(text);
        switch (error) {
        case Error::BadCast:
            EXPECT_THROW(FvlnTLV(1023, std::string_view(text)), std::bad_cast);
            break;
        case Error::InvalidArgument:
            EXPECT_THROW(FvlnTLV(1023, std::string_view(text)), std::invalid_argument);
            break;
        case Error::OutOfRange:
            EXPECT_THROW(FvlnTLV(1023, std::string_view(text)), std::out_of_range);
            break;
        }
    }
    // More decimals than the point byte can say.
    EXPECT_THROW(FvlnTLV(1023, std::string_view("0." + std::string(255, '0') + "1")), std::out_of_range);
    const FvlnTLV longest(1023, std::string_view("0." + std::string(254, '0') + "1"));
    EXPECT_EQ(longest.point(), 255);
    EXPECT_EQ(longest.digits(), 1u);
}

TEST(TlvFvln, FromDouble)
{
    struct Case {
        double x;
        uint8_t point;
        uint64_t digits;
        uint8_t expectedPoint;
        std::string text;
    };
    // The double is rounded to the requested decimals, then normalised. 0.1234567 at 6 gives
    // 123457, rounding the last digit up. 2.5 at point 2 gives 250, stored as 25 with point 1. 0.0
    // ends with point 0.
    const std::vector<Case> cases = {
        {2.5, 2, 25, 1, "2.5"},
        {100.0, 0, 100, 0, "100"},
        {0.1234567, 6, 123457, 6, "0.123457"},
        {1.0, 3, 1, 0, "1"},
        {0.0, 3, 0, 0, "0"},
        {12.34, 2, 1234, 2, "12.34"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.x);
        const FvlnTLV item(1023, c.x, c.point);
        EXPECT_EQ(item.digits(), c.digits);
        EXPECT_EQ(item.point(), c.expectedPoint);
        EXPECT_EQ(item.valueText(), c.text);
    }
    // Negative values and NaN are refused as invalid arguments; 1e30 has more digits than a
    // uint64_t holds, so it is out of range.
    EXPECT_THROW(FvlnTLV(1023, -1.5, 2), std::invalid_argument);
    EXPECT_THROW(FvlnTLV(1023, std::nan(""), 2), std::invalid_argument);
    EXPECT_THROW(FvlnTLV(1023, 1e30, 0), std::out_of_range);
}

TEST(TlvFvln, FromDigitsKeepsThePoint)
{
    // Built from digits, the value is kept exactly as given, trailing zeros included. Its bytes
    // equal the wire that parsing turns into 15 with point 1.
    const FvlnTLV item(1023, uint64_t{1500}, uint8_t{3});
    EXPECT_EQ(item.valueText(), "1.500");
    EXPECT_DOUBLE_EQ(item.number(), 1.5);
    EXPECT_EQ(serialize(item), hex({0xFF, 0x03, 0x03, 0x00, 0x03, 0xDC, 0x05}));
}

// ---- fill-ups and string construction

TEST(TlvFillup, FixedWidthTextsArePaddedInBytes)
{
    struct Case {
        uint16_t tag;
        std::string text;
        Bytes stored;
    };
    // Spells expected stored bytes from plain text, so padding blanks show up visibly in each row.
    auto bytes = [](std::string_view text) { return Bytes(text.begin(), text.end()); };
    // A fill-up pads with blanks to the tag's fixed width: 12 for 1018, 3 for 1244 and 1230, 20
    // for 1036. Empty text becomes all blanks, and text already at full width is left as is.
    const std::vector<Case> cases = {
        {1018, "1234567890", bytes("1234567890  ")},
        {1018, "123456789012", bytes("123456789012")},
        {1018, "", bytes("            ")},
        {1016, "7707083893", bytes("7707083893  ")},
        {1244, "RU", bytes("RU ")},
        {1036, "A1", bytes("A1                  ")},
        {1230, "64", bytes("64 ")},
        // Counted in code page 866 bytes: two Cyrillic letters are two bytes.
        {1230, "РФ", hex({0x90, 0x94, 0x20})},
        // No fill-up for this tag: kept as given.
        {1021, "ab", bytes("ab")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tag);
        SCOPED_TRACE(c.text);
        const StringTLV item(c.tag, c.text);
        EXPECT_EQ(item.bytes(), c.stored);
        EXPECT_EQ(item.length(), c.stored.size());
    }

    // The raw-bytes constructor, and so the parser, fill up as well.
    const Bytes wire = hex({0xFA, 0x03, 0x0A, 0x00, '1', '2', '3', '4', '5', '6', '7', '8', '9', '0'});
    const auto items = parseAll(wire);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0]->length(), 12);
    EXPECT_EQ(items[0]->valueText(), "1234567890  ");
}

TEST(TlvFillup, TooLongTextsStayAndWarn)
{
    struct Case {
        uint16_t tag;
        std::string text;
        std::string logger;
        std::string warning;
    };
    // Each too-long text keeps its full content, and exactly one warning is logged under the
    // fill-up function's own logger name.
    const std::vector<Case> cases = {
        {1018, "1234567890123", functionLogger("quenor::tlv::fillupINNto12"), "INN length can't be >12"},
        {1244, "RUSS", functionLogger("quenor::tlv::fillupINNto3"), "INN length can't be >3"},
        {1036, std::string(21, '7'), functionLogger("quenor::tlv::fillupSNto20"), "SN length can't be >20"},
        {1230, "6431", functionLogger("quenor::tlv::fillupCountryCodeto3"), "Country code length can't be >3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.warning);
        // Drops earlier records so that only this construction's warnings are counted.
        takeLog();
        const StringTLV item(c.tag, c.text);
        EXPECT_EQ(item.valueText(), c.text);
        const auto log = takeLog();
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0].logger, c.logger);
        EXPECT_EQ(log[0].text, c.warning);
    }

    // Called directly, a fill-up pads the string in place to its width.
    std::string inn = "12345";
    fillupINNto12(inn);
    EXPECT_EQ(inn, "12345       ");
}

TEST(TlvString, UnknownTagKeepsTheTextAndWarns)
{
    // An unknown tag does not stop construction. It logs one warning under
    // StringTLV::correctData's logger and keeps the text.
    takeLog();
    const StringTLV item(9999, "abc");
    EXPECT_EQ(item.valueText(), "abc");
    const auto log = takeLog();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].logger, functionLogger("quenor::tlv::StringTLV::correctData"));
    EXPECT_EQ(log[0].text, "tag 9999 not found in taginfo");
    // Its text() needs the table and lets the lookup's error through.
    EXPECT_EQ(quenorCode([&] { item.text(); }), 11);
}

TEST(TlvString, CharactersWithoutCp866FormBecomeBlanks)
{
    // A character with no code page 866 form, such as the euro sign, is stored as one blank.
    // Cyrillic letters become single bytes, and valueText converts them back to the original
    // UTF-8.
    const StringTLV item(1030, "a€b");
    EXPECT_EQ(item.bytes(), hex({'a', ' ', 'b'}));
    const StringTLV cyrillic(1030, "Ёж ёж");
    EXPECT_EQ(cyrillic.bytes(), hex({0xF0, 0xA6, ' ', 0xF1, 0xA6}));
    EXPECT_EQ(cyrillic.valueText(), "Ёж ёж");
}

// ---- the tag table

TEST(TlvTagTable, RowsAndValueTypes)
{
    const auto table = tagTable();
    // The per-type counts below sum to this 235: 38 + 41 + 1 + 16 + 5 + 40 + 1 + 5 + 80 + 8.
    ASSERT_EQ(table.size(), 235u);

    std::set<uint16_t> tags;
    std::map<ValueType, int> perType;
    for (const TagInfo& row : table) {
        EXPECT_TRUE(tags.insert(row.tag).second) << "duplicate tag " << row.tag;
        ++perType[row.type];
        ASSERT_NE(row.name, nullptr);
        ASSERT_NE(row.printName, nullptr);
        EXPECT_NE(std::string(row.name), "") << row.tag;
        EXPECT_NE(std::string(row.printName), "") << row.tag;
        // Address equality shows getTagInfo returns a reference to the very row in the table, not
        // a copy.
        EXPECT_EQ(&getTagInfo(row.tag), &row);
    }
    const std::map<ValueType, int> expected = {
        {ValueType::Stlv, 38},   {ValueType::Uint8, 41},    {ValueType::Uint16, 1}, {ValueType::Uint32, 16},
        {ValueType::BitSet, 5},  {ValueType::Vln, 40},      {ValueType::Fvln, 1},   {ValueType::UnixTime, 5},
        {ValueType::String, 80}, {ValueType::Bytes, 8},
    };
    EXPECT_EQ(perType, expected);
}

TEST(TlvTagTable, FlagsFormattersAndFillups)
{
    // These 24 tags, and only these, have the fixedLength flag, and each needs a positive
    // maxLength.
    const std::set<uint16_t> fixed = {1016, 1017, 1018, 1037, 1041, 1054, 1055, 1062, 1077, 1203, 1226, 1228,
                                      1230, 1243, 1244, 1245, 1263, 1301, 1302, 1303, 1307, 1308, 1309, 2115};
    // Tag 1036 has a fill-up although it is not in the fixed-length set, so the two properties are
    // checked independently.
    const std::map<uint16_t, Fillup> fillups = {
        {1016, fillupINNto12}, {1017, fillupINNto12}, {1018, fillupINNto12},       {1226, fillupINNto12},
        {1228, fillupINNto12}, {1244, fillupINNto3},  {1036, fillupSNto20}, {1230, fillupCountryCodeto3},
    };
    const std::map<uint16_t, Formatter> others = {
        {1008, formatPhoneOrEmail}, {1054, formatOperationKind}, {1055, formatTaxSystem},
        {1062, formatTaxSystems},   {1077, formatFiscalSign},    {1205, formatReasonCodes},
        {1189, formatFfdVersion},   {1209, formatFfdVersion},
    };
    // Counts the rows whose money flag is set.
    int money = 0;
    for (const TagInfo& row : tagTable()) {
        SCOPED_TRACE(row.tag);
        EXPECT_EQ(row.fixedLength == 1, fixed.count(row.tag) == 1);
        if (row.fixedLength) {
            EXPECT_GT(row.maxLength, 0);
        }
        // The money flag and the formatMoney formatter must go together, and every money row must
        // be a VLN.
        EXPECT_EQ(row.money == 1, row.formatter == &formatMoney);
        if (row.money) {
            ++money;
            EXPECT_EQ(row.type, ValueType::Vln);
        }
        const auto fillup = fillups.find(row.tag);
        EXPECT_EQ(row.fillup, fillup == fillups.end() ? nullptr : fillup->second);
        if (row.fillup) {
            EXPECT_EQ(row.type, ValueType::String);
        }
        // Any formatter other than formatMoney must be the one listed for that tag; a row without
        // a formatter must not appear in the list.
        if (row.formatter && !row.money) {
            const auto other = others.find(row.tag);
            ASSERT_NE(other, others.end());
            EXPECT_EQ(row.formatter, other->second);
        }
        if (!row.formatter) {
            EXPECT_EQ(others.count(row.tag), 0u);
        }
    }
    EXPECT_EQ(money, 37);
    // Plain numbers, although they are VLN amounts elsewhere.
    for (uint16_t tag : {1229, 1293, 1294})
        EXPECT_EQ(getTagInfo(tag).formatter, nullptr);
}

TEST(TlvTagTable, SampleRows)
{
    // The table starts at tag 1 and ends at 2115; the Russian names and print names are compared
    // byte for byte.
    const auto table = tagTable();
    EXPECT_EQ(table.front().tag, 1);
    EXPECT_STREQ(table.front().name, "Отчёт о регистрации");
    EXPECT_STREQ(table.front().printName, "ОТЧЕТ О РЕГ.");
    EXPECT_EQ(table.back().tag, 2115);
    EXPECT_STREQ(table.back().name, "контрольный код КМ");

    // 1163 stands after 1233 and is still found.
    const auto at = [&](uint16_t tag) {
        return std::find_if(table.begin(), table.end(), [&](const TagInfo& r) { return r.tag == tag; }) -
               table.begin();
    };
    // 1163 is stored right after 1233, out of ascending order; getTagInfo must still return its
    // row.
    EXPECT_EQ(at(1163), at(1233) + 1);
    const TagInfo& goodsCode = getTagInfo(1163);
    EXPECT_EQ(goodsCode.type, ValueType::Stlv);
    EXPECT_EQ(goodsCode.maxLength, 64);
    EXPECT_STREQ(goodsCode.name, "код товара");

    const TagInfo& prepaid = getTagInfo(1215);
    EXPECT_STREQ(prepaid.name, "сумма по чеку (БСО) предоплатой (зачетом аванса))");
    EXPECT_EQ(prepaid.maxLength, 6);
    EXPECT_EQ(prepaid.type, ValueType::Vln);

    EXPECT_STREQ(getTagInfo(1008).printName, "ТЕЛ. ИЛИ EMAIL ПОКУПАТЕЛЯ");
    EXPECT_STREQ(getTagInfo(1010).printName, "РАЗМЕР ВОЗНАГР. БАНК. АГЕНТА");
    EXPECT_STREQ(getTagInfo(1055).printName, "ПРИМЕН. СИСТ. НАЛОГООБЛОЖЕНИЯ");
    EXPECT_STREQ(getTagInfo(1229).printName, "АКЦИЗ");
    EXPECT_STREQ(getTagInfo(2000).printName, "КМ");
    EXPECT_STREQ(getTagInfo(1017).printName, getTagInfo(1017).name);
    // The print name of 1280 is its name plus one trailing tab character.
    EXPECT_EQ(std::string(getTagInfo(1280).printName), std::string(getTagInfo(1280).name) + "\t");
    EXPECT_STREQ(getTagInfo(1325).printName, "КТ Ф.6");
    EXPECT_STREQ(getTagInfo(1129).name, "счетчики операций \"приход\"");

    const TagInfo& mark = getTagInfo(2000);
    EXPECT_EQ(mark.type, ValueType::String);
    EXPECT_EQ(mark.maxLength, 256);
    const TagInfo& fiscalSign = getTagInfo(1077);
    EXPECT_EQ(fiscalSign.type, ValueType::Bytes);
    EXPECT_EQ(fiscalSign.maxLength, 6);
    EXPECT_EQ(getTagInfo(1290).type, ValueType::Uint32);
    EXPECT_EQ(getTagInfo(1290).maxLength, 1);
    EXPECT_EQ(getTagInfo(1205).type, ValueType::BitSet);
    EXPECT_EQ(getTagInfo(1205).maxLength, 4);
    EXPECT_EQ(getTagInfo(1265).maxLength, 265);
    EXPECT_EQ(getTagInfo(1000).maxLength, 0);
}

TEST(TlvTagTable, UnknownTag)
{
    // Tag 0, the top value 65535 and unlisted tags in between all fail the same way: a
    // LogicException with code 11 naming the tag.
    for (uint16_t tag : {0, 8, 1003, 1234, 9999, 65535}) {
        SCOPED_TRACE(tag);
        try {
            getTagInfo(tag);
            FAIL() << "no exception";
        } catch (const LogicException& e) {
            EXPECT_EQ(e.code, 11);
            EXPECT_EQ(e.message, "Unknown tag " + std::to_string(tag));
        }
    }
}

} // namespace
} // namespace quenor::tlv
