// Generated once from the driver's message catalogue; edit the rows, not the layout.
// Texts are kept byte for byte as the devices and the firmware documentation word
// them, trailing blanks and spelling included: integrators match on them.
#include "core/errors/message_tables.hpp"

namespace quenor::detail {
namespace {

// English format texts of the common messages, by FmtMessage value.
constexpr CodeText kEnglishCommonMessages[] = {
    {1, "can't convert `{}` to {}"},
    {2, "no `{}` config key"},
    {3, "Bad baudrate `{}`"},
    {4, "Using default `{}`"},
    {5, "Empty/bad port value `{}`"},
    {6, "Empty/bad timeout value `{}`"},
    {7, "Not implemented"},
    {8, "Not supported"},
    {9, "Unknown tag {}"},
    {10, "Invalid property {}"},
    {11, "Invalid bmp file: {}"},
    {12, "Connection not established"},
    {13, "Empty/bad byte_timeout value `{}`"},
    {14, "{}.{:02d}"},
    {15, "Firmware bug workaround: {}"},
};

// Russian format texts of the common messages, by FmtMessage value.
constexpr CodeText kRussianCommonMessages[] = {
    {1, "Невозможно преобразовать `{}` в {}"},
    {2, "Отсутствует ключ конфигурации `{}`"},
    {3, "Некорректная скорость порта `{}`"},
    {4, "Используется параметр по-умолчанию `{}`"},
    {5, "Осутствует/некорректный порт `{}`"},
    {6, "Осутствует/некорректный таймаут `{}`"},
    {7, "Не реализовано "},
    {8, "Не поддерживается"},
    {9, "Неизвестный тэг {}"},
    {10, "Неверное значение свойства {}"},
    {11, "Некорректный bmp файл: {}"},
    {12, "Соединение не установлено"},
    {13, "Осутствует/некорректный таймаут приема байта `{}`"},
    {14, "{},{:02d}"},
    {15, "Обход проблемы в прошивке: {}"},
};

} // namespace

std::span<const CodeText> englishCommonMessageRows() { return kEnglishCommonMessages; }
std::span<const CodeText> russianCommonMessageRows() { return kRussianCommonMessages; }

} // namespace quenor::detail
