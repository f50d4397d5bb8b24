// Every text conversion on arbitrary bytes: no crash, no read past the input,
// and the code page round trips hold.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "toolkit/text/encodings.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    const std::string bytes(reinterpret_cast<const char*>(data), size);

    // With replacement 0, the round trip through UTF-8 is expected to bring byte 0x98 back as a
    // space, so the expected text mirrors that substitution.
    std::string expected = bytes;
    for (char& c : expected) {
        if (static_cast<uint8_t>(c) == 0x98)
            c = ' ';
    }
    if (ostrel::utf8ToCp1251(ostrel::cp1251ToUtf8(bytes), 0) != expected)
        std::abort();

    const std::string blank = ostrel::utf8ToCp1251(bytes, ' ');
    const std::string none = ostrel::utf8ToCp1251(bytes, 0);
    // The variant with replacement 0 may yield no more bytes than the one with ' ', and that one
    // no more than the input.
    if (none.size() > blank.size() || blank.size() > bytes.size())
        std::abort();
    (void)ostrel::utf8ToCp866(bytes);
    (void)ostrel::cp866ToUtf8(bytes);

    try {
        // Valid UTF-8 must round trip exactly; invalid input raises range_error, which is
        // tolerated.
        const std::u16string wide = ostrel::utf8ToUtf16(bytes);
        if (ostrel::utf16ToUtf8(wide) != bytes)
            std::abort();
    } catch (const std::range_error&) {
    }
    // Byte pairs become little-endian units and an odd trailing byte is dropped, so size 5 gives
    // two units from bytes 0 to 3.
    std::u16string wide(size / 2, u'\0');
    for (std::size_t i = 0; i + 1 < size; i += 2)
        wide[i / 2] = static_cast<char16_t>(data[i] | (data[i + 1] << 8));
    try {
        if (ostrel::utf8ToUtf16(ostrel::utf16ToUtf8(wide)) != wide)
            std::abort();
    } catch (const std::range_error&) {
    }
    return 0;
}
