#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "addin/component/native_api.hpp"
#include "addin/errors/addin_exception.hpp"
#include "addin/facade/drv1c.hpp"

namespace tarvelon {

// What a component carries from call to call: the host's objects, the driver
// facade, the outcome of the last method and the language of its texts.
class CallContext {
public:
    // Stores the outcome of a method: its code and its text in the current language.
    void setError(const Exception& error);
    // Stores code 11 with `text`, the text of an error that is no add-in error,
    // after the table text of code 11 in the current language.
    void setError(const std::string& text);
    // Russian when the locale name starts with "ru" in any case, English otherwise.
    void setLang(std::string_view locale);

    // The facade; a method called before Init finds none and fails with error 11.
    Drv1C& facade();

    void* connection = nullptr;
    IMemoryManager* memoryManager = nullptr;
    std::unique_ptr<Drv1C> driver;
    int32_t lastErrorCode = error_code::noError;
    std::string lastErrorText;
    int32_t language = languageRussian;
};

// The outcomes every call stores: success, and an error of no known kind.
extern const Exception noErrorException;
extern const Exception unknownErrorException;

} // namespace tarvelon
