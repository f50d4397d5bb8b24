#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace quenor {

class OrletFiscalPrinter;

// Structure of one device table.
struct TableInfo {
    uint8_t number = 0;
    std::string name; // UTF-8
    uint8_t fieldCount = 0;
    uint16_t rowCount = 0;
};

// Structure of one field of a device table.
struct FieldInfo {
    uint8_t table = 0;
    uint8_t field = 0;
    std::string name; // UTF-8
    uint8_t type = 0; // 0 a number; anything else is treated as text
    uint8_t size = 0; // width of a number, longest text, in bytes
    uint64_t minValue = 0;
    uint64_t maxValue = 0;
    bool valid = false;

    // The one rule by which every read and write tells numbers from texts.
    bool isNumber() const { return type == 0; }
};

// Reads and writes single fields of the device tables by (table, row, field),
// as UTF-8 text or as a number, with the password of the operator the caller
// names. Table and field structures are asked once and cached for the
// printer's life.
//
// Lock order: the command lock (taken through PasswordGuard) first, then the
// tables mutex.
class DeviceTables {
public:
    explicit DeviceTables(const OrletFiscalPrinter& printer);
    DeviceTables(const DeviceTables&) = delete;
    DeviceTables& operator=(const DeviceTables&) = delete;

    std::string readString(uint8_t table, uint16_t row, uint8_t field, uint8_t operatorNumber);
    uint64_t readNumber(uint8_t table, uint16_t row, uint8_t field, uint8_t operatorNumber);
    void writeString(uint8_t table, uint16_t row, uint8_t field, const std::string& utf8, uint8_t operatorNumber);
    void writeCp1251String(uint8_t table, uint16_t row, uint8_t field, const std::string& cp1251,
                           uint8_t operatorNumber);
    void writeNumber(uint8_t table, uint16_t row, uint8_t field, uint64_t value, uint8_t operatorNumber);

    TableInfo tableInfo(uint8_t table);
    // The reference stays valid for the object's life: entries are never removed.
    const FieldInfo& fieldInfo(uint8_t table, uint8_t field);

    // Pause between two attempts of a command the device answers with 80
    // (still printing). The attempts end with the command's timeout.
    static constexpr int64_t busyPauseMilliseconds = 100;

    // Parses a decimal number the way a table text is read as a number:
    // leading white space, an optional '+', then digits up to the first
    // other character. -9 when there is no digit or it does not fit 64 bits.
    static uint64_t parseReadNumber(const std::string& text);
    // A text written into a number field: digits only, fitting 64 bits; -9 otherwise.
    static uint64_t parseWrittenNumber(const std::string& text);

private:
    struct CachedTable {
        TableInfo info;
        bool valid = false;
    };

    // The table's entry, read from the device the first time. The caller has
    // checked the number and holds the administrator's password and the lock;
    // the entry stays valid while it holds the lock (a later table may move
    // the entries).
    const TableInfo& cachedTableInfo(uint8_t table);
    struct FieldKey {
        uint8_t table;
        uint8_t field;
        bool operator==(const FieldKey& other) const { return table == other.table && field == other.field; }
    };
    struct FieldKeyHash {
        std::size_t operator()(const FieldKey& key) const { return (std::size_t{key.table} << 8) | key.field; }
    };

    const OrletFiscalPrinter& printer_;
    std::vector<CachedTable> tables_;
    std::unordered_map<FieldKey, FieldInfo, FieldKeyHash> fields_;
    std::recursive_mutex mutex_;
};

} // namespace quenor
