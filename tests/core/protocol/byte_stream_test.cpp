/*
 * Tests for ByteStream's read and end positions, storage growth, little-endian integers of a
 * chosen width and strings shaped by a size range, plus the Deadline timer, deviceDateToTime and
 * the trim helpers. Each stream test builds its own stream and resets it before use. codeOf turns
 * a thrown quenor::Exception into its code, so a bounds check can be asserted in one line.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "core/errors/exception.hpp"
#include "core/protocol/byte_stream.hpp"
#include "core/protocol/helpers.hpp"

namespace {

// Runs f and returns the code of any quenor::Exception it throws, or 0 when f returns normally;
// other exception types escape and fail the test.
template <typename F>
int codeOf(F&& f)
{
    try {
        f();
    } catch (const quenor::Exception& e) {
        return e.code;
    }
    return 0;
}

TEST(ByteStream, ResetKeepsRoomAndWritesAppend)
{
    // A stream built with 384 bytes starts with both positions at 384, as if all of it were
    // already written.
    ByteStream s(384);
    EXPECT_EQ(s.readPosition(), 384u);
    EXPECT_EQ(s.endPosition(), 384u);
    // reset(false) moves both positions back to 0 but keeps the 384-byte storage, so the next
    // write lands at offset 0 and the storage size stays 384.
    s.reset(false);
    EXPECT_EQ(s.storage().size(), 384u);
    EXPECT_EQ(s.readPosition(), 0u);
    EXPECT_EQ(s.endPosition(), 0u);
    const uint8_t bytes[3] = {1, 2, 3};
    s.write(bytes, 3);
    EXPECT_EQ(s.endPosition(), 3u);
    EXPECT_EQ(s.storage().size(), 384u);
}

TEST(ByteStream, GrowsOnWriteAndRefusesOverread)
{
    ByteStream s(0);
    // Starting from empty storage, the two writes must grow it to exactly 7 bytes, the sum of 2
    // and 5.
    s.reset(true);
    const uint8_t two[2] = {1, 2};
    const uint8_t five[5] = {3, 4, 5, 6, 7};
    s.write(two, 2);
    s.write(five, 5);
    EXPECT_EQ(s.storage().size(), 7u);
    uint8_t out[8] = {};
    s.read(out, 7);
    EXPECT_EQ(out[6], 7);
    // Reading past the end throws code -9 with this message and leaves the read position at 7, so
    // a failed read consumes nothing.
    try {
        s.read(out, 1);
        FAIL();
    } catch (const quenor::OutOfRangeException& e) {
        EXPECT_EQ(e.code, -9);
        EXPECT_STREQ(e.what(), "ByteStream logical data size < buffer for output");
    }
    EXPECT_EQ(s.readPosition(), 7u);
}

TEST(ByteStream, IntegersAreLittleEndianOfGivenWidth)
{
    ByteStream s(0);
    s.reset(false);
    // The low 5 bytes are written least significant first; with width 1 only the low byte 0x46 of
    // 0xFF46 is written and 0xFF is dropped.
    s.writeInt(uint64_t{0x1122334455}, 5);
    s.writeInt(uint16_t{0xFF46}, 1);
    ASSERT_EQ(s.endPosition(), 6u);
    EXPECT_EQ(std::vector<uint8_t>(s.storage().begin(), s.storage().end()),
              (std::vector<uint8_t>{0x55, 0x44, 0x33, 0x22, 0x11, 0x46}));
    // v starts as all ones, so the check shows that readInt clears the upper 3 bytes instead of
    // merging into them.
    uint64_t v = 0xFFFFFFFFFFFFFFFF;
    s.readInt(v, 5);
    EXPECT_EQ(v, 0x1122334455u);
    // After the 5-byte read only 1 byte remains, so a 2-byte read fails with -9.
    EXPECT_EQ(codeOf([&] { s.readInt(v, 2); }), -9);
}

TEST(ByteStream, StringsAreCutAndPaddedBySizeRange)
{
    ByteStream s(0);
    s.reset(false);
    // With a range of 40 to 64, the 3-byte string is padded with zeros up to the 40-byte minimum.
    s.setSizeRange(ByteStream::SizeRange(40, 64));
    s.writeString("ABC");
    EXPECT_EQ(s.endPosition(), 40u);
    EXPECT_EQ(s.storage()[2], 'C');
    EXPECT_EQ(s.storage()[3], 0);
    // A 100-byte string is cut to the 64-byte maximum, so the end moves from 40 to 104.
    s.writeString(std::string(100, 'x'));
    EXPECT_EQ(s.endPosition(), 104u);
    // A minimum above the maximum is rejected with -9, while equal bounds are accepted.
    EXPECT_EQ(codeOf([] { ByteStream::SizeRange(5, 3); }), -9);
    EXPECT_EQ(codeOf([] { ByteStream::SizeRange(4, 4); }), 0);
}

TEST(ByteStream, ReadStringUsesTheWholeWindow)
{
    ByteStream s(0);
    s.reset(false);
    // The zero at offset 2 ends the text, but readString still consumes the whole 8-byte window.
    const uint8_t bytes[] = {0x41, 0x42, 0x00, 0x43, 0x44, 0x45, 0x46, 0x47};
    s.write(bytes, sizeof bytes);
    s.setSizeRange(ByteStream::SizeRange(8));
    std::string text = "old";
    s.readString(text);
    EXPECT_EQ(text, "AB");
    EXPECT_EQ(s.readPosition(), 8u);

    // From offset 1 only 7 bytes remain for the 8-byte window, so readString fails with -11 and
    // changes neither the string nor the read position.
    s.seekRead(1);
    text = "old";
    EXPECT_EQ(codeOf([&] { s.readString(text); }), -11);
    EXPECT_EQ(text, "old");
    EXPECT_EQ(s.readPosition(), 1u);

    std::vector<uint8_t> arr(10, 0xEE);
    // A 3-byte window copies bytes from offset 1 to the front of arr, so arr[0] becomes 0x42 and
    // arr[3] keeps its 0xEE fill.
    s.setSizeRange(ByteStream::SizeRange(3));
    s.readBytes(arr);
    EXPECT_EQ(arr[0], 0x42);
    EXPECT_EQ(arr[3], 0xEE);
}

TEST(ByteStream, SeeksAreBounded)
{
    ByteStream s(16);
    s.reset(false);
    const uint8_t bytes[4] = {};
    s.write(bytes, 4);
    // Seeking the read position to the end (4) is allowed. One past the end fails with -11, and so
    // does moving the end to 3 while the read position is 4.
    s.seekRead(4);
    EXPECT_EQ(codeOf([&] { s.seekRead(5); }), -11);
    EXPECT_EQ(codeOf([&] { s.seekEnd(3); }), -11);
    s.seekRead(0);
    s.seekEnd(100); // beyond the storage: the room grows, reads stay inside
    EXPECT_GE(s.storage().size(), 100u);
    uint8_t out[100];
    // All 100 bytes can be read, so the bytes up to the new end count as data.
    s.read(out, 100);
}

TEST(Deadline, ZeroBudgetIsExpiredAtOnce)
{
    // A zero budget is expired at once and has nothing left. A 60000 budget still has more than
    // 59000 left right after it is built.
    quenor::Deadline d(0);
    EXPECT_TRUE(d.expired());
    EXPECT_LE(d.remaining(), 0);
    quenor::Deadline later(60000);
    EXPECT_FALSE(later.expired());
    EXPECT_GT(later.remaining(), 59000);
}

// The device's date taken at the current local time of day, with the current
// daylight-saving flag: where the device's date lies on the other side of a
// daylight-saving change than today, the result moves by that hour. Checked in
// the machine's own zone and in zones whose daylight saving covers December,
// covers all but December, or does not exist.
class DeviceDate : public ::testing::Test {
protected:
    // Saves TZ so that TearDown can restore it, or remove it if it was unset; useZone changes the
    // zone for the whole process.
    void SetUp() override
    {
        const char* zone = std::getenv("TZ");
        hadZone_ = zone != nullptr;
        if (hadZone_)
            savedZone_ = zone;
    }
    void TearDown() override
    {
        if (hadZone_)
            setenv("TZ", savedZone_.c_str(), 1);
        else
            unsetenv("TZ");
        // tzset re-reads TZ so that later local-time conversions in the process use the restored
        // zone.
        tzset();
    }

    // nullptr keeps the machine's zone; the other three are POSIX TZ rules for the zones described
    // above.
    static std::vector<const char*> zones() { return {nullptr, "UTC0", "XST0XDT,M12.1.0,M12.3.0", "XST0XDT,M1.1.0,M12.1.0"}; }

    static void useZone(const char* zone)
    {
        if (zone != nullptr) {
            setenv("TZ", zone, 1);
            tzset();
        }
    }

    // The same date and time of day with the zone's own daylight-saving state.
    static std::time_t wallClock(std::tm broken)
    {
        // tm_isdst -1 lets mktime choose the daylight-saving state for that date, instead of
        // keeping the flag copied from today.
        broken.tm_isdst = -1;
        return std::mktime(&broken);
    }

private:
    bool hadZone_ = false;
    std::string savedZone_;
};

TEST_F(DeviceDate, TakesTheDateAtTheCurrentTimeOfDayAndDaylightSavingFlag)
{
    for (const char* zone : zones()) {
        useZone(zone);
        const std::string name = zone ? zone : "machine's zone";

        struct Case {
            uint8_t day, month, year;
            int mday, mon, yearSince1900; // after normalisation
        } cases[] = {
            {31, 12, 23, 31, 11, 123},
            {15, 6, 24, 15, 5, 124},
            {0, 3, 24, 29, 1, 124}, // day 0 rolls into the previous month
        };
        for (const auto& c : cases) {
            // The conversion reads the clock itself: take it again when a
            // second ended during the call, so both sides saw the same time.
            std::tm today{};
            std::time_t t = 0;
            for (int attempt = 0; attempt < 5; ++attempt) {
                const std::time_t before = std::time(nullptr);
                t = static_cast<std::time_t>(quenor::deviceDateToTime(c.day, c.month, c.year));
                if (std::time(nullptr) == before) {
                    localtime_r(&before, &today);
                    break;
                }
            }
            // expected keeps today's time of day and daylight-saving flag, so mktime on it must
            // give the same result as the conversion. wall lets the zone choose the flag instead.
            std::tm expected = today;
            // Device year 23 becomes tm_year 123 and month 12 becomes tm_mon 11. Day 0 is left for
            // mktime to normalise into the previous month's last day.
            expected.tm_mday = c.day;
            expected.tm_mon = c.month - 1;
            expected.tm_year = c.year + 100;
            const std::time_t wall = wallClock(expected);
            // Today's daylight-saving flag is kept: at most that hour apart
            // from the same time of day on the device's date.
            EXPECT_TRUE(t == wall || t - wall == 3600 || wall - t == 3600) << name << " " << int(c.day);
            EXPECT_EQ(t, std::mktime(&expected)) << name << " " << int(c.day);
            std::tm shown{};
            localtime_r(&wall, &shown);
            EXPECT_EQ(shown.tm_mday, c.mday) << name;
            EXPECT_EQ(shown.tm_mon, c.mon) << name;
            EXPECT_EQ(shown.tm_year, c.yearSince1900) << name;
            // Compares hours and minutes only; seconds may differ because the clock was read
            // separately.
            EXPECT_EQ(shown.tm_hour * 60 + shown.tm_min, today.tm_hour * 60 + today.tm_min) << name;
        }
    }
}

TEST(Trim, RemovesClassicWhiteSpace)
{
    // Vertical tab and form feed count as white space, inner spaces are never removed, and an
    // all-blank input becomes empty.
    struct Case {
        std::string in, all, left, right;
    } cases[] = {
        {" \t1A:100 \r\n", "1A:100", "1A:100 \r\n", " \t1A:100"},
        {"   ", "", "", ""},
        {"", "", "", ""},
        {"a b", "a b", "a b", "a b"},
        {"\v\fx", "x", "x", "\v\fx"},
    };
    for (const auto& c : cases) {
        std::string t = c.in, l = c.in, r = c.in;
        trim(t);
        ltrim(l);
        rtrim(r);
        EXPECT_EQ(t, c.all) << c.in;
        EXPECT_EQ(l, c.left) << c.in;
        EXPECT_EQ(r, c.right) << c.in;
    }
}

} // namespace
