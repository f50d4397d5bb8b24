// Error objects built while the program loads, as the component's static error
// objects are: they must see the filled table whatever the initialisation order.
#include <string>

#include "addin/errors/addin_exception.hpp"

namespace tarvelon::testing {

extern const Exception loadTimeUnknownError;
extern const std::string loadTimeUnknownErrorText;

const Exception loadTimeUnknownError{error_code::unknownError};
const std::string loadTimeUnknownErrorText = loadTimeUnknownError.message(languageRussian);

} // namespace tarvelon::testing
