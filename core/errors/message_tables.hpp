#pragma once

// The fixed rows behind the message lookups. Internal to the driver core; the
// row lists are exposed so that tests can check them whole.

#include <cstdint>
#include <span>
#include <unordered_map>

namespace quenor::detail {

struct CodeText {
    int32_t code;
    const char* text;
};

using CodeTextMap = std::unordered_map<int32_t, const char*>;

CodeTextMap makeCodeTextMap(std::span<const CodeText> rows);

// Error texts, searched by getErrorText: Russian device results, then Russian
// fiscal-storage results, then the Russian full code list; English fiscal-storage
// results, then the English full code list.
std::span<const CodeText> russianDeviceResultRows();
std::span<const CodeText> russianFiscalStorageRows();
std::span<const CodeText> russianFullCodeRows();
std::span<const CodeText> englishFiscalStorageRows();
std::span<const CodeText> englishFullCodeRows();

// Device command names, keyed by the command code (0xFF01 is 65281). The names
// are Russian whatever the language; only the fallback text differs.
std::span<const CodeText> commandNameRows();

// Format texts of the common messages, keyed by FmtMessage value.
std::span<const CodeText> englishCommonMessageRows();
std::span<const CodeText> russianCommonMessageRows();

} // namespace quenor::detail
