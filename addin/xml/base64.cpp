#include <algorithm>

#include <boost/archive/iterators/binary_from_base64.hpp>
#include <boost/archive/iterators/dataflow_exception.hpp>
#include <boost/archive/iterators/transform_width.hpp>

#include "addin/xml/input_documents.hpp"

namespace tarvelon {

std::optional<ByteString> decodeBase64Attribute(std::string_view text)
{
    // With one character left over the decoding iterator would read past the
    // end looking for the rest of a byte, so such a length is refused first.
    if (text.size() % 4 == 1)
        return std::nullopt;

    using namespace boost::archive::iterators;
    using Decoder = transform_width<binary_from_base64<const char*>, 8, 6>;

    ByteString bytes;
    bytes.reserve(text.size() / 4 * 3 + 2);
    try {
        const char* const first = text.data();
        for (Decoder it(first), end(first + text.size()); it != end; ++it)
            bytes.push_back(static_cast<char>(*it));
    } catch (const dataflow_exception&) {
        return std::nullopt;
    }

    // The decoder reads "=" as zero bits; each trailing one stands for a byte
    // that the encoder never had.
    const std::size_t lastData = text.find_last_not_of('=');
    const std::size_t padding = lastData == std::string_view::npos ? text.size() : text.size() - lastData - 1;
    bytes.resize(bytes.size() - std::min(padding, bytes.size()));
    return bytes;
}

} // namespace tarvelon
