#pragma once

// Host variants in and out: conversions of the parameters a method receives,
// and the texts, numbers and XML documents it hands back.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "addin/component/native_api.hpp"
#include "addin/errors/addin_exception.hpp"
#include "addin/xml/input_documents.hpp"
#include "addin/xml/output_documents.hpp"

namespace tinyxml2 {
class XMLPrinter;
}

namespace tarvelon {

// The label of a type code in log lines: "I4", "R8", "BOOL", "PWSTR", or the number.
std::string variantTypeLabel(TYPEVAR type);

// The text of a PWSTR variant for a log line; malformed UTF-16 is replaced, not refused.
std::string variantTextForLog(const tVariant& value);

// A PWSTR parameter whose 16-bit text is no valid UTF-16 (error 1): the
// caller's bad parameter. The dispatcher, which knows the parameter array,
// names the parameter in the text the host reads.
class MalformedTextException : public Exception {
public:
    explicit MalformedTextException(const tVariant& variant)
        : Exception(error_code::badParameterType), variant(&variant)
    {
    }

    const tVariant* variant;
};

// Parameter conversions; a variant of another type raises error 1 after an
// error line naming the type expected and the one given, a text that is no
// valid UTF-16 raises MalformedTextException.
std::string getStringParam(const tVariant& value);
int32_t getIntParam(const tVariant& value);
bool getBoolParam(const tVariant& value);

// A text in memory of the host's manager, owned until it is handed over: an
// owner that goes out of scope first gives the block back to the host.
class HostText {
public:
    // Allocates (length + 1) 16-bit units and copies `text` with a terminating
    // zero; empty when there is no manager or it refused.
    HostText(IMemoryManager* memory, std::u16string_view text);
    ~HostText();
    HostText(const HostText&) = delete;
    HostText& operator=(const HostText&) = delete;

    explicit operator bool() const { return buffer_ != nullptr; }
    uint32_t length() const { return length_; }
    // Hands the block over; the owner is empty afterwards.
    WCHAR_T* release();

private:
    IMemoryManager* memory_;
    WCHAR_T* buffer_ = nullptr;
    uint32_t length_ = 0;
};

// Puts `text` into `target` as a PWSTR in host memory. The variant is written
// only once the text is in place; without memory (no manager, or the manager
// refused) it stays untouched and error 11 is raised.
void storeStringResult(IMemoryManager* memory, tVariant& target, std::string_view text);
// A document written by `write` into a compact printer, stored as text.
void storeXmlResult(IMemoryManager* memory, tVariant& target, const std::function<void(tinyxml2::XMLPrinter&)>& write);
void storeDocumentOutput(IMemoryManager* memory, tVariant& target, const DocumentOutput& output);
void setBoolResult(tVariant& target, bool value);
void setIntResult(tVariant& target, int32_t value);

} // namespace tarvelon
