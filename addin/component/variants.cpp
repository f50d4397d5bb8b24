/*
 * Converts host variants to C++ values and back. Each parameter getter checks the variant's type
 * code first and, on a mismatch, logs the expected and actual type and throws error 1; text is
 * decoded from UTF-16 to UTF-8, and malformed text raises MalformedTextException. Results leave
 * through storeStringResult, which encodes UTF-8 as UTF-16 and copies it into a HostText block
 * from the host's memory manager, writing the variant only once the block exists. XML results are
 * printed compactly by tinyxml2 and then stored the same way as text.
 */
#include "addin/component/variants.hpp"

#include <cstring>
#include <limits>
#include <stdexcept>

#include <spdlog/spdlog.h>
#include <tinyxml2.h>

#include "addin/errors/addin_exception.hpp"
#include "toolkit/text/encodings.hpp"

namespace tarvelon {

namespace {

// Both type codes go to the log, because the host itself sees only error 1.
[[noreturn]] void throwConvertError(TYPEVAR expected, const tVariant& value)
{
    spdlog::default_logger_raw()->error("variant convert error, expected {} type, actual [{}]",
                                        variantTypeLabel(expected), value.vt);
    throw Exception(error_code::badParameterType);
}

// A null buffer is accepted only as empty text; a null buffer with a nonzero length has no
// characters to read, so it is refused as error 1.
std::u16string_view wideText(const tVariant& value)
{
    if (value.wstr.pwstrVal == nullptr) {
        if (value.wstr.wstrLen != 0) {
            spdlog::default_logger_raw()->error("variant convert error, PWSTR of {} characters without a buffer",
                                                value.wstr.wstrLen);
            throw Exception(error_code::badParameterType);
        }
        return {};
    }
    return {value.wstr.pwstrVal, value.wstr.wstrLen};
}

} // namespace

// The host's memory manager is an object of the platform's binary: the
// sanitizer's check of a C++ object's dynamic type cannot know its type.
#if defined(__GNUC__)
#define QUENOR_HOST_OBJECT_CALL __attribute__((no_sanitize("vptr")))
#else
#define QUENOR_HOST_OBJECT_CALL
#endif

std::string variantTypeLabel(TYPEVAR type)
{
    switch (type) {
    case VTYPE_I4:
        return "I4";
    case VTYPE_R8:
        return "R8";
    case VTYPE_BOOL:
        return "BOOL";
    case VTYPE_PWSTR:
        return "PWSTR";
    default:
        return std::to_string(type);
    }
}

std::string variantTextForLog(const tVariant& value)
{
    // Any other type, or a null buffer, gives an empty string, so a caller can log any variant
    // without checking it first.
    if (value.vt != VTYPE_PWSTR || value.wstr.pwstrVal == nullptr) {
        return {};
    }
    return ostrel::utf16ToUtf8Replacing({value.wstr.pwstrVal, value.wstr.wstrLen});
}

std::string getStringParam(const tVariant& value)
{
    if (value.vt != VTYPE_PWSTR) {
        throwConvertError(VTYPE_PWSTR, value);
    }
    // Only the decoder's range_error becomes MalformedTextException; the Exception that wideText
    // throws passes through unchanged.
    try {
        return ostrel::utf16ToUtf8(wideText(value));
    } catch (const std::range_error& error) {
        spdlog::default_logger_raw()->error("variant convert error, PWSTR is no valid UTF-16: {}", error.what());
        throw MalformedTextException(value);
    }
}

int32_t getIntParam(const tVariant& value)
{
    if (value.vt != VTYPE_I4) {
        throwConvertError(VTYPE_I4, value);
    }
    return value.lVal;
}

bool getBoolParam(const tVariant& value)
{
    if (value.vt != VTYPE_BOOL) {
        throwConvertError(VTYPE_BOOL, value);
    }
    // Any non-zero byte is true; a byte other than 0 or 1 is no valid C++ bool.
    return value.ui8Val != 0;
}

QUENOR_HOST_OBJECT_CALL HostText::HostText(IMemoryManager* memory, std::u16string_view text) : memory_(memory)
{
    constexpr std::size_t unit = sizeof(WCHAR_T);
    // The length must fit uint32_t for length_, and (length + 1) units must fit unsigned long, the
    // size that AllocMemory takes; with 2-byte units, a 3-unit text asks for 8 bytes. On any
    // refusal buffer_ stays null, so the object tests false.
    if (memory == nullptr || text.size() >= std::numeric_limits<uint32_t>::max() ||
        text.size() + 1 > std::numeric_limits<unsigned long>::max() / unit) {
        return;
    }
    void* block = nullptr;
    // The block counts only when AllocMemory reports success and also returns a pointer.
    if (!memory->AllocMemory(&block, static_cast<unsigned long>((text.size() + 1) * unit)) || block == nullptr) {
        return;
    }
    buffer_ = static_cast<WCHAR_T*>(block);
    if (!text.empty()) {
        std::memcpy(buffer_, text.data(), text.size() * unit);
    }
    // The zero is written even for empty text, so the block always holds at least one unit.
    buffer_[text.size()] = 0;
    length_ = static_cast<uint32_t>(text.size());
}

QUENOR_HOST_OBJECT_CALL HostText::~HostText()
{
    // Only a block that was never released is freed; after release() the block belongs to whoever
    // took it.
    if (buffer_ != nullptr) {
        void* block = buffer_;
        memory_->FreeMemory(&block);
    }
}

WCHAR_T* HostText::release()
{
    WCHAR_T* buffer = buffer_;
    buffer_ = nullptr;
    return buffer;
}

void storeStringResult(IMemoryManager* memory, tVariant& target, std::string_view text)
{
    const std::u16string wide = ostrel::utf8ToUtf16(text);
    HostText block(memory, wide);
    // The variant is touched only after allocation has succeeded, so a failed store leaves its
    // previous type and value as they were.
    if (!block) {
        spdlog::default_logger_raw()->error("storeStringResult: no host memory for {} characters{}", wide.size(),
                                            memory == nullptr ? " (no memory manager)" : "");
        throw Exception(error_code::internalError);
    }
    // The length is read before release(), which empties the owner.
    target.wstr.wstrLen = block.length();
    target.wstr.pwstrVal = block.release();
    target.vt = VTYPE_PWSTR;
}

void storeXmlResult(IMemoryManager* memory, tVariant& target, const std::function<void(tinyxml2::XMLPrinter&)>& write)
{
    // No output file, and compact mode, so the document has no indentation or line breaks.
    tinyxml2::XMLPrinter printer(nullptr, true);
    write(printer);
    // CStrSize counts the terminating zero.
    const std::size_t size = printer.CStrSize() > 0 ? static_cast<std::size_t>(printer.CStrSize()) - 1 : 0;
    storeStringResult(memory, target, std::string_view(printer.CStr(), size));
}

void storeDocumentOutput(IMemoryManager* memory, tVariant& target, const DocumentOutput& output)
{
    storeXmlResult(memory, target,
                   [&](tinyxml2::XMLPrinter& printer) { writeDocumentOutputParameters(output, printer); });
}

// These write no host memory and cannot fail.
void setBoolResult(tVariant& target, bool value)
{
    target.bVal = value;
    target.vt = VTYPE_BOOL;
}

void setIntResult(tVariant& target, int32_t value)
{
    target.lVal = value;
    target.vt = VTYPE_I4;
}

} // namespace tarvelon
