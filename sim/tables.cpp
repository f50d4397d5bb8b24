/*
 * Builds the table layouts a freshly simulated device starts with. Each TableDef carries a table
 * number, a name, a row count and its list of FieldDef entries. Two helpers build single fields:
 * num makes a numeric field with a byte size and an upper bound, and txt makes a text field with a
 * byte length. numbers makes a one-row table of generic one-byte numeric fields. defaultTables
 * then renames or replaces some of those fields by their zero-based index. Only structures are
 * produced here; the device sets the values.
 */
#include "sim/tables.hpp"

#include <string>

namespace kktsim {

namespace {

// num and txt differ only in the flag (false for a number, true for text) and in the last bound,
// which txt leaves at 0; both put 0 in the fourth slot.
FieldDef num(std::string name, std::uint8_t size, std::uint64_t max) { return FieldDef{std::move(name), false, size, 0, max}; }
FieldDef txt(std::string name, std::uint8_t size) { return FieldDef{std::move(name), true, size, 0, 0}; }

// Field i is named "Параметр i" but stored at index i-1, so fields[5] in defaultTables is
// parameter 6. A table of count 0 gets no fields at all.
TableDef numbers(std::uint8_t number, std::string name, int count) {
  TableDef t{number, std::move(name), 1, {}};
  for (int i = 1; i <= count; ++i) t.fields.push_back(num("Параметр " + std::to_string(i), 1, 255));
  return t;
}

// The fiscal-storage table: what the device was registered with. Fields 17 to
// 20 hold nothing the driver reads.
TableDef fiscalStorageTable() {
  TableDef t{18, "Fiscal storage", 1,
             {txt("Заводской номер ККТ", 16), txt("ИНН", 12), txt("РНМ", 20), txt("Заводской номер ФН", 16),
              num("Системы налогообложения", 1, 63), num("Режим работы", 1, 255), txt("Пользователь", 64),
              txt("Адрес пользователя", 64), txt("Адрес расчетов", 64), txt("Наименование ОФД", 64),
              txt("Сайт ОФД", 64), txt("ИНН ОФД", 12), txt("Сайт ФНС", 64), txt("Место расчетов", 64),
              txt("Адрес отправителя чеков", 64), num("Признак агента", 1, 127)}};
  // The literal list holds 16 fields (indices 0 to 15), so parameters 17 to 20 land at indices 16
  // to 19 and keep their numbers; the extended flags then become the 21st field.
  for (int i = 17; i <= 20; ++i) t.fields.push_back(num("Параметр " + std::to_string(i), 1, 255));
  t.fields.push_back(num("Расширенные признаки работы", 1, 255));
  return t;
}

}  // namespace

std::vector<TableDef> defaultTables() {
  std::vector<TableDef> out;

  // Only the names change here: fields 6 and 14 keep size 1 and bound 255.
  TableDef t1 = numbers(1, "Тип и режим кассы", 30);
  t1.fields[5].name = "Печать реквизитов";
  t1.fields[13].name = "Режим чека";
  out.push_back(t1);

  // Thirty rows, each a 4-byte password bounded by 99999999 and a 21-byte name.
  out.push_back(TableDef{2, "Пароли кассиров и администраторов", 30,
                         {num("Пароль", 4, 99999999), txt("Имя", 21)}});

  TableDef t3 = numbers(3, "Режимы печати", 20);
  // Replacing the whole FieldDef narrows parameter 18 to the bound 2.
  t3.fields[17] = num("Печать документов", 1, 2);
  out.push_back(t3);

  out.push_back(TableDef{5, "Наименования типов оплаты", 16, {txt("Наименование", 64)}});
  out.push_back(TableDef{6, "Налоговые ставки", 6, {num("Ставка", 2, 10000), txt("Наименование", 64)}});
  out.push_back(TableDef{8, "Параметры шрифтов", 1, {num("Номер шрифта", 1, 9)}});

  TableDef t10 = numbers(10, "Параметры ФФД", 30);
  // Indices 3 and 28 are parameters 4 and 29; both become the same one-byte field bounded by 4.
  t10.fields[3] = num("Версия ФФД", 1, 4);
  t10.fields[28] = num("Версия ФФД", 1, 4);
  out.push_back(t10);

  TableDef t17 = numbers(17, "Региональные настройки", 20);
  t17.fields[6] = num("Печать документов", 1, 2);
  t17.fields[16] = num("Версия ФФД", 1, 4);
  out.push_back(t17);

  out.push_back(fiscalStorageTable());

  out.push_back(TableDef{19, "Параметры ОФД", 1,
                         {txt("Сервер", 64), num("Порт", 2, 65535), num("Таймаут чтения ответа", 2, 65535),
                          num("Параметр 4", 1, 255), num("Параметр 5", 1, 255), num("Параметр 6", 1, 255),
                          num("Параметр 7", 1, 255), num("Проверка КМ на сервере", 1, 1)}});

  TableDef t23 = numbers(23, "Встраиваемая техника", 10);
  // Appended after the ten generic fields, so it becomes field 11.
  t23.fields.push_back(txt("Уникальный номер", 32));
  out.push_back(t23);

  TableDef t24 = numbers(24, "Встраиваемая и интернет техника", 5);
  // Only the first of the five fields turns into 20-byte text; the other four stay generic
  // numbers.
  t24.fields[0] = txt("Номер автомата", 20);
  out.push_back(t24);
  return out;
}

}  // namespace kktsim
