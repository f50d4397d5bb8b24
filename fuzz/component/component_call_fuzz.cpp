// CallAsFunc with whatever a host could pass: any method number, parameter
// count and variants (wrong types, texts that are no valid UTF-16), and the host
// refusing an allocation now and then. The component must answer, never throw,
// and hand back texts only in host memory, terminated, with nothing left over.
// Open and DeviceTest are left out: they would reach for a device. The XML
// parameters (check packages, input parameters, marking-code requests, text
// documents) are read before the device id is looked up, so their readers
// run through the real method table.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "addin/component/add_in_native.hpp"
#include "harness/memory_manager.hpp"

namespace {

void check(bool condition)
{
    if (!condition) {
        std::abort();
    }
}

class Input {
public:
    Input(const uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    uint8_t byte() { return position_ < size_ ? data_[position_++] : 0; }
    template <class T>
    T value()
    {
        T out{};
        uint8_t bytes[sizeof(T)] = {};
        for (auto& b : bytes) {
            b = byte();
        }
        std::memcpy(&out, bytes, sizeof out);
        return out;
    }

private:
    const uint8_t* data_;
    std::size_t size_;
    std::size_t position_ = 0;
};

struct Host {
    Host()
    {
        component.setMemManager(memory.hostInterface());
        component.Init(&component);
    }
    addinharness::TrackingMemoryManager memory;
    tarvelon::CAddInNative component;
};

Host& host()
{
    static Host* made = [] {
        setenv("QUENOR_LOG_PATH", "/dev/null", 1);
        return new Host;
    }();
    return *made;
}

// Checks a variant the component may have filled; frees its text.
void takeText(addinharness::TrackingMemoryManager& memory, tVariant& variant,
              const std::vector<std::u16string>& inputs)
{
    if (variant.vt != VTYPE_PWSTR) {
        return;
    }
    for (const auto& input : inputs) {
        if (variant.wstr.pwstrVal == input.data()) {
            return;
        }
    }
    WCHAR_T* text = variant.wstr.pwstrVal;
    check(text != nullptr && memory.owns(text));
    check(memory.blockSize(text) >= (std::size_t{variant.wstr.wstrLen} + 1) * sizeof(WCHAR_T));
    check(text[variant.wstr.wstrLen] == 0);
    memory.release(text);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    Host& h = host();
    Input in(data, size);
    long method = static_cast<long>(in.byte() % 34) - 1; // -1 to 32
    if (method == 5 || method == 7) {
        method = 2;
    }
    const long count = in.byte() % 6;
    const uint8_t refuse = in.byte();
    if (refuse < 8) {
        h.memory.refuseAllocation(refuse % 4 + 1);
    }

    std::vector<tVariant> params(static_cast<std::size_t>(count));
    std::vector<std::u16string> texts(params.size());
    for (std::size_t i = 0; i < params.size(); ++i) {
        tVariant& p = params[i];
        std::memset(&p, 0, sizeof p);
        const uint8_t kind = in.byte();
        switch (kind % 6) {
        case 0:
            break;
        case 1:
            p.lVal = in.value<int32_t>();
            p.vt = VTYPE_I4;
            break;
        case 2:
            p.dblVal = in.value<double>();
            p.vt = VTYPE_R8;
            break;
        case 3:
            p.ui8Val = in.byte();
            p.vt = VTYPE_BOOL;
            break;
        case 4: {
            const std::size_t length = in.byte() + (std::size_t{in.byte()} % 4) * 256;
            // From 0x80 on the text's units are single bytes, so that XML
            // seeds stay XML under byte-wise mutation.
            for (std::size_t k = 0; k < length; ++k) {
                texts[i].push_back(kind >= 0x80 ? char16_t{in.byte()} : static_cast<char16_t>(in.value<uint16_t>()));
            }
            p.wstr.pwstrVal = texts[i].data();
            p.wstr.wstrLen = static_cast<uint32_t>(texts[i].size());
            p.vt = VTYPE_PWSTR;
            break;
        }
        default:
            p.vt = in.byte();
            break;
        }
    }
    const std::vector<tVariant> before = params;
    tVariant result;
    std::memset(&result, 0, sizeof result);
    const bool performed = h.component.CallAsFunc(method, &result, params.empty() ? nullptr : params.data(), count);
    if (!performed) {
        check(result.vt == VTYPE_EMPTY);
        // An empty vector's data() may be null, which memcmp must not get.
        check(params.empty() || std::memcmp(params.data(), before.data(), params.size() * sizeof(tVariant)) == 0);
    }
    for (std::size_t i = 0; i < params.size(); ++i) {
        // Only what the component wrote is the host's to take.
        if (std::memcmp(&params[i], &before[i], sizeof(tVariant)) != 0) {
            takeText(h.memory, params[i], texts);
        }
    }
    takeText(h.memory, result, texts);
    h.memory.refuseAllocation(0);
    check(h.memory.liveBlocks() == 0);
    check(h.memory.problems().empty());
    return 0;
}
