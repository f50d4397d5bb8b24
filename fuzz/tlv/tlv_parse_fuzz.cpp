// The TLV parser on arbitrary device bytes: no crash, no read past the input, no
// runaway recursion; every parsed item serialises to its announced length and
// prints without touching memory it does not own.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <vector>

#include "core/errors/exception.hpp"
#include "core/tlv/tag_info.hpp"
#include "core/tlv/tlv.hpp"

namespace {

void check(const quenor::tlv::AbstractTLV& item)
{
    const quenor::tlv::Bytes wire = quenor::tlv::serialize(item);
    if (wire.size() != item.length() + 4u)
        std::abort();
    (void)item.text();
    if (const auto* structure = dynamic_cast<const quenor::tlv::Stlv*>(&item)) {
        for (const auto& child : structure->children()) {
            if (child->level() != item.level() + 1)
                std::abort();
            check(*child);
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // Fill-up warnings go nowhere instead of into a log file in the working folder.
    setenv("QUENOR_LOG_PATH", "/dev/null", 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    // A copy of exactly `size` bytes, so the sanitizer sees any read past the end.
    const std::vector<uint8_t> input(data, data + size);
    std::vector<quenor::tlv::TlvPtr> items;
    try {
        items = quenor::tlv::parse(input.data(), input.size(), 0, quenor::tlv::getTagInfo);
    } catch (const quenor::Exception&) {
        return 0; // refused data
    } catch (const std::exception&) {
        return 0; // an FVLN the double cannot carry back into 64-bit digits
    }
    for (const auto& item : items) {
        if (item->level() != 0)
            std::abort();
        check(*item);
    }
    return 0;
}
