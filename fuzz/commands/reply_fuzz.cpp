// Every device command's reply parser on arbitrary bytes. The first byte picks
// the parser; the rest is the answer body. A parser may only give a record or
// raise the driver's own exception (-9 short reply, -11 text window past the
// end); a record never claims success with a code other than the command's.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <vector>

#include "core/commands/fs_commands.hpp"
#include "core/commands/marking_commands.hpp"
#include "core/commands/receipt_commands.hpp"
#include "core/commands/status_commands.hpp"
#include "core/commands/table_commands.hpp"
#include "core/errors/exception.hpp"

namespace {

using namespace quenor;

// Wraps one command object for the table below; the command is copied into the lambda, so every
// fuzz run parses with the same configuration, and each entry erases to the same signature.
template <typename Command>
std::function<void(ByteStream&)> parser(Command command)
{
    return [command](ByteStream& in) {
        // A record that reports result 0 must carry the code of the command that parsed it; any
        // other code aborts, which the fuzzer records as a crash.
        const auto record = command.parseResponse(in);
        if (record.result == 0 && record.code != command.code) {
            std::abort();
        }
        // A read position past the end position means the parser consumed bytes beyond the answer
        // body it was given.
        if (in.readPosition() > in.endPosition()) {
            std::abort();
        }
    };
}

const std::vector<std::function<void(ByteStream&)>>& parsers()
{
    // Built once on the first call and kept for every later run. The three ReadTableCommand
    // entries differ only in their last two arguments, so each of those variants gets its own
    // parse path.
    static const std::vector<std::function<void(ByteStream&)>> all = {
        parser(ReadShortStatusCommand(1)),
        parser(ReadLongStatusCommand(1)),
        parser(PrintBasicLineCommand(1, 3, "")),
        parser(CashRegisterRequestCommand(1, 241)),
        parser(WriteTableCommand(1, 1, 1, 1, uint64_t{1}, 1)),
        parser(ReadTableCommand(1, 1, 1, 1, 0, 64)),
        parser(ReadTableCommand(1, 1, 1, 1, 1, 8)),
        parser(ReadTableCommand(1, 1, 1, 1, 1, 3)),
        parser(TimeProgrammCommand(1, {})),
        parser(ReadFontParametrsCommand(1, 1)),
        parser(OpenCashDrawerCommand(1, 0)),
        parser(TableStructureCommand(1, 1)),
        parser(TableFieldStructureCommand(1, 1, 1)),
        parser(GetErrorDescriptionCommand(1)),
        parser(GetLastErrorDescriptionCommand()),
        parser(PrintBarcodeCommand(1, 0)),
        parser(UploadDataCommand(1, 0, 0, {})),
        parser(Print2DBarcodeCommand(1, 3, 0, {})),
        parser(GetDeviceModelWideCommand()),
        parser(GetDeviceModelCommand()),
        parser(CashInCommand(1, 0)),
        parser(FinishDocumentCommand(1, 0)),
        parser(OpenCheckCommand(1, 0)),
        parser(OpenShiftCommand(1)),
        parser(GetFsStatusCommand(1)),
        parser(GetFsDurationCommand(1)),
        parser(GetFsFiscalResultsCommand(1)),
        parser(FindFiscalDocOnNumberCommand(1, 1)),
        parser(FsDocTLVWriteCommand(1, {})),
        parser(GetFsBufferDataCommand(1)),
        parser(GetFsBufferBlockCommand(1, 0, 100)),
        parser(StartWriteFsDataCommand(1, 1)),
        parser(GenerateFsCalculationReportCommand(1)),
        parser(GetInfoExchangeStatusCommand(1)),
        parser(GetSessionParametrsCommand(1)),
        parser(CloseFsCheckExCommand(1, {}, 0, {}, 1, "")),
        parser(CloseFsCheckEx3Command(1, {}, 0, {}, 1, "")),
        parser(OperateV2Command(1, 1, 0, 0, 0, 0, 0, 0, 4, 1, "")),
        parser(GenerateFsCorrectionReceipt2Command(1, 0, 0, {}, 1)),
        parser(GenerateFsCorrectionReceipt3Command(1, 0, 0, {}, 1)),
        parser(CheckMarkingItemCommand(1, 1, 0, {}, {})),
        parser(AssignMarkCommand(1, "", 0)),
        parser(AcceptOrDeclineMarkingCodeCommand(1, 1)),
    };
    return all;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    // An empty input has no selector byte, so reading data[0] would go out of bounds.
    if (size == 0) {
        return 0;
    }
    const auto& all = parsers();
    // The table has 43 entries, so the modulo maps any byte onto it, though not evenly: since 256
    // = 5 × 43 + 41, the first 41 entries get six selector bytes each and the last two get five.
    // For example, byte 200 gives 200 % 43 = 28, which is FsDocTLVWriteCommand.
    const auto& parse = all[data[0] % all.size()];
    ByteStream in(0);
    in.reset(false);
    // Only the size - 1 bytes after the selector go into the stream, so the parser sees just the
    // answer body.
    in.write(data + 1, size - 1);
    try {
        parse(in);
    } catch (const Exception& e) {
        // The driver's own exception is accepted only for -9 and -11; any other code aborts. An
        // exception of another type is not caught here and ends the run.
        if (e.code != -9 && e.code != -11) {
            std::abort();
        }
    }
    return 0;
}
