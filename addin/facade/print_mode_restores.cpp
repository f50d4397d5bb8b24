// The print-mode values that guards could not set back: kept per device until
// the device has them again, in memory and in a small file beside the log.
#include "addin/facade/drv1c.hpp"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <system_error>

#include <boost/url/parse.hpp>
#include <fmt/format.h>
#include <spdlog/details/os.h>

#include "core/device/device_context.hpp"
#include "core/device/device_tables.hpp"
#include "core/errors/exception.hpp"
#include "toolkit/log/logging.hpp"

namespace tarvelon {

namespace {

namespace fs = std::filesystem;

constexpr const char* storeFileName = "quenor-print-mode.txt";
constexpr char keySeparator = '|';

fs::path pathOf(const std::string& utf8)
{
    return fs::path(std::u8string(utf8.begin(), utf8.end()));
}

// A key as one word of a line: control characters, blanks and '%' as %XX.
std::string escaped(const std::string& key)
{
    std::string out;
    for (const char c : key) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte == 0x7F || c == '%') {
            out += fmt::format("%{:02X}", byte);
        } else {
            out.push_back(c);
        }
    }
    return out;
}

std::string unescaped(const std::string& word)
{
    std::string out;
    for (std::size_t i = 0; i < word.size(); ++i) {
        if (word[i] == '%' && i + 2 < word.size()) {
            out.push_back(static_cast<char>(std::stoi(word.substr(i + 1, 2), nullptr, 16)));
            i += 2;
        } else {
            out.push_back(word[i]);
        }
    }
    return out;
}

using Entries = std::map<std::string, PrintModeRestores::Pending>;

// Whether `p` sets the print-mode field of a device of `modelFamily` to a
// print mode: the only write a kept value may ever make.
bool setsPrintMode(const PrintModeRestores::Pending& p, int modelFamily)
{
    const PrintModeField f = printModeFieldOf(modelFamily);
    return p.table == f.table && p.row == f.row && p.field == f.field && isPrintMode(p.value);
}

// What the file may hold: a print mode for the field of some family.
bool setsAnyPrintMode(const PrintModeRestores::Pending& p) { return setsPrintMode(p, 0) || setsPrintMode(p, 1); }

// The entries of the file. A line that does not read, or that sets anything
// but a print-mode field to a print mode, is left out (and told in `dropped`,
// when given), so the file loses it the next time it is written.
Entries readStore(const std::string& path, std::vector<std::string>* dropped = nullptr)
{
    Entries entries;
    std::ifstream in(pathOf(path));
    std::string line;
    for (std::size_t number = 1; std::getline(in, line); ++number) {
        if (line.find_first_not_of(" \t\r") == std::string::npos) {
            continue;
        }
        std::istringstream words(line);
        std::string word;
        unsigned table = 0;
        unsigned row = 0;
        unsigned field = 0;
        unsigned value = 0;
        std::string key;
        bool reads = (words >> word >> table >> row >> field >> value) && table <= 0xFF && row <= 0xFF &&
                     field <= 0xFF && value <= 0xFF;
        try {
            key = unescaped(word);
        } catch (const std::exception&) {
            reads = false;
        }
        if (!reads) {
            if (dropped != nullptr) {
                dropped->push_back(fmt::format("line {} does not read", number));
            }
            continue;
        }
        const PrintModeRestores::Pending p{static_cast<uint8_t>(table), static_cast<uint8_t>(row),
                                           static_cast<uint8_t>(field), static_cast<uint8_t>(value)};
        if (setsAnyPrintMode(p)) {
            entries[key] = p;
        } else if (dropped != nullptr) {
            dropped->push_back(fmt::format("line {} names table {}, row {}, field {}, value {} for {}, which is no "
                                           "print mode",
                                           number, table, row, field, value, word));
        }
    }
    return entries;
}

// Replaces the file by `entries` (removes it when there are none); a reader
// finds the old file or the new one, never half of one.
bool writeStore(const std::string& path, const Entries& entries, std::string& why)
{
    std::error_code error;
    if (entries.empty()) {
        fs::remove(pathOf(path), error);
        why = error.message();
        return !error;
    }
    // A temporary file of this writer's own: two writers (two processes, or
    // two add-in objects of one) never write into one file, so what is
    // renamed into place is always one writer's whole file.
    static std::atomic<unsigned> writes{0};
    const fs::path target = pathOf(path);
    fs::path temporary = target;
    temporary += fmt::format(".{}-{}.new", spdlog::details::os::pid(), writes.fetch_add(1));
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        for (const auto& [key, p] : entries) {
            out << escaped(key) << ' ' << unsigned{p.table} << ' ' << unsigned{p.row} << ' ' << unsigned{p.field}
                << ' ' << unsigned{p.value} << '\n';
        }
        out.close();
        if (!out) {
            why = "cannot write " + temporary.string();
            fs::remove(temporary, error);
            return false;
        }
    }
    fs::rename(temporary, target, error);
    if (error) {
        why = error.message();
        fs::remove(temporary, error);
        return false;
    }
    return true;
}

bool isDeviceRefusal(int32_t error) { return !isOutcomeUnknown(error); }

} // namespace

PrintModeRestores::PrintModeRestores(std::shared_ptr<spdlog::logger> logger, std::string storePath)
    : logger_(std::move(logger)), storePath_(std::move(storePath))
{
}

std::string PrintModeRestores::defaultStorePath()
{
    const ostrel::LogSettings settings = ostrel::getLogSettings();
    const std::string log = settings.nullSink ? ostrel::defaultLogPath() : settings.path;
    const std::u8string folder = pathOf(log).parent_path().u8string();
    const fs::path path = folder.empty() ? fs::path(storeFileName) : fs::path(folder) / storeFileName;
    const std::u8string text = path.u8string();
    return {text.begin(), text.end()};
}

std::string PrintModeRestores::connectionOf(const quenor::OrletFiscalPrinter& device) const
{
    const auto found = connections_.find(&device);
    return found != connections_.end() ? found->second : fmt::format("handle {}", static_cast<const void*>(&device));
}

std::string PrintModeRestores::keyOf(quenor::OrletFiscalPrinter& device)
{
    try {
        return fmt::format("{}{}{:012X}", connectionOf(device), keySeparator, device.properties().serialNumber());
    } catch (const std::exception& e) {
        logger_->error("print mode: the device does not tell its factory number: {}", e.what());
        return {};
    }
}

void PrintModeRestores::attach(const quenor::OrletFiscalPrinter& device, const std::string& uri)
{
    const auto parsed = boost::urls::parse_uri(uri);
    connections_[&device] =
        parsed ? fmt::format("{}://{}{}", std::string_view(parsed->scheme()),
                             std::string_view(parsed->encoded_host_and_port()), std::string_view(parsed->encoded_path()))
               : uri.substr(0, uri.find('?'));
}

void PrintModeRestores::detach(const quenor::OrletFiscalPrinter& device)
{
    const auto found = connections_.find(&device);
    if (found == connections_.end()) {
        // A handle of its own: nothing can reach the device again.
        const std::string prefix = connectionOf(device) + keySeparator;
        std::erase_if(pending_, [&](const auto& entry) { return entry.first.starts_with(prefix); });
        return;
    }
    connections_.erase(found);
}

void PrintModeRestores::load()
{
    if (loaded_) {
        return;
    }
    loaded_ = true;
    if (storePath_.empty()) {
        return;
    }
    std::vector<std::string> dropped;
    const Entries entries = readStore(storePath_, &dropped);
    for (const auto& [key, value] : entries) {
        pending_.try_emplace(key, value);
    }
    if (!dropped.empty()) {
        for (const std::string& what : dropped) {
            logger_->error("print mode: {} {}: dropped", storePath_, what);
        }
        std::string why;
        if (!writeStore(storePath_, entries, why)) {
            logger_->error("print mode: {} not updated: {}", storePath_, why);
        }
    }
    if (!pending_.empty()) {
        logger_->info("print mode: {} value(s) not yet set back, from {}", pending_.size(), storePath_);
    }
}

void PrintModeRestores::store(const std::string& key, const std::optional<Pending>& value)
{
    load();
    if (value) {
        pending_[key] = *value;
    } else {
        pending_.erase(key);
    }
    // Only a device reached through a connection can be met again by another process.
    if (storePath_.empty() || key.starts_with("handle ")) {
        return;
    }
    Entries entries = readStore(storePath_);
    if (value) {
        entries[key] = *value;
    } else if (entries.erase(key) == 0) {
        return;
    }
    std::string why;
    if (!writeStore(storePath_, entries, why)) {
        logger_->error("print mode: {} not updated: {}", storePath_, why);
    }
}

std::unordered_map<std::string, PrintModeRestores::Pending>::iterator
PrintModeRestores::find(quenor::OrletFiscalPrinter& device, std::string& key)
{
    // Nothing pending (nearly always): no key is built, the device is not asked.
    load();
    if (pending_.empty()) {
        return pending_.end();
    }
    const std::string prefix = connectionOf(device) + keySeparator;
    if (std::none_of(pending_.begin(), pending_.end(),
                     [&](const auto& entry) { return entry.first.starts_with(prefix); })) {
        return pending_.end();
    }
    key = keyOf(device);
    return key.empty() ? pending_.end() : pending_.find(key);
}

std::optional<PrintModeRestores::Pending> PrintModeRestores::pending(quenor::OrletFiscalPrinter& device)
{
    std::string key;
    const auto found = find(device, key);
    return found != pending_.end() ? std::optional<Pending>(found->second) : std::nullopt;
}

void PrintModeRestores::writeBackFailed(quenor::OrletFiscalPrinter& device, const Pending& p, int32_t error,
                                        const char* why)
{
    if (isDeviceRefusal(error)) {
        logger_->error("print mode not set back: table {}, row {}, field {}, value {}: {}: refused, not tried again",
                       p.table, p.row, p.field, p.value, why);
        return;
    }
    logger_->error("print mode not set back: table {}, row {}, field {}, value {}: {}: written before the next "
                   "document",
                   p.table, p.row, p.field, p.value, why);
    const std::string key = keyOf(device);
    if (!key.empty()) {
        store(key, p);
    }
}

void PrintModeRestores::restore(quenor::OrletFiscalPrinter& device)
{
    std::string key;
    const auto found = find(device, key);
    if (found == pending_.end()) {
        return;
    }
    const Pending p = found->second;
    // Found under its key, so the device's properties are read already.
    const int modelFamily = device.properties().modelFamily();
    if (!setsPrintMode(p, modelFamily)) {
        const PrintModeField f = printModeFieldOf(modelFamily);
        logger_->error("print mode: the value kept for {} names table {}, row {}, field {}, value {}, which is no "
                       "print mode of its field (table {}, row {}, field {}): dropped",
                       key, p.table, p.row, p.field, p.value, f.table, f.row, f.field);
        store(key, std::nullopt);
        return;
    }
    int32_t error = 0;
    std::string why;
    try {
        device.tables()->writeNumber(p.table, p.row, p.field, p.value, quenor::adminOperator);
        store(key, std::nullopt);
        logger_->info("print mode set back: table {}, row {}, field {}, value {}", p.table, p.row, p.field, p.value);
        return;
    } catch (const quenor::Exception& e) {
        error = e.code;
        why = e.what();
    } catch (const std::exception& e) {
        // Not the device's answer (error stays 0): nothing says a later
        // attempt would do better.
        why = e.what();
    }
    if (isDeviceRefusal(error)) {
        store(key, std::nullopt);
        logger_->error("print mode still not set back: table {}, row {}, field {}, value {}: {}: refused, dropped",
                       p.table, p.row, p.field, p.value, why);
        return;
    }
    logger_->error("print mode still not set back: table {}, row {}, field {}, value {}: {}: kept", p.table, p.row,
                   p.field, p.value, why);
}

} // namespace tarvelon
