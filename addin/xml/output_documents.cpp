/*
 * Turns the add-in's answer records into XML text through a tinyxml2 printer, with one writer per
 * document. Each writer opens its element, pushes attributes through the overloaded attribute
 * helpers, and closes what it opened, so the printer ends at the nesting depth it started at.
 * Unknown optional fields, some empty strings and negative numbers are left out rather than
 * written. Doubles go through formatDouble, so their text does not depend on the process locale.
 * The printer only accepts attributes while an element's start tag is still open, so every writer
 * pushes all its attributes before any child element or text.
 */
#include "addin/xml/output_documents.hpp"

#include <charconv>

#include <tinyxml2.h>

namespace tarvelon {

std::string formatDouble(double value)
{
    // printf would take the decimal separator from the process locale, which
    // the host application may have set to a comma.
    char buffer[64];
    // Precision 17 in general format gives the %g form with 17 significant digits and trailing
    // zeros dropped: 1.5 becomes "1.5" and 0.1 becomes "0.10000000000000001". That many digits
    // reads back to the same double. 64 characters hold any such result, sign and exponent
    // included.
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, 17);
    // to_chars writes no terminating null, so the string is built from the range up to result.ptr.
    return std::string(buffer, result.ptr);
}

namespace {

// The overloads are chosen by the field's type. String values are pushed as text, and the printer
// escapes characters such as < and &.
void attribute(tinyxml2::XMLPrinter& printer, const char* name, const std::string& value)
{
    printer.PushAttribute(name, value.c_str());
}

void attribute(tinyxml2::XMLPrinter& printer, const char* name, int32_t value)
{
    // The cast to int selects tinyxml2's int overload of PushAttribute.
    printer.PushAttribute(name, static_cast<int>(value));
}

void attribute(tinyxml2::XMLPrinter& printer, const char* name, bool value)
{
    // Booleans are written as the words true and false, not as 1 and 0.
    printer.PushAttribute(name, value ? "true" : "false");
}

void attribute(tinyxml2::XMLPrinter& printer, const char* name, double value)
{
    // Goes through formatDouble instead of tinyxml2's double overload, so 2.5 is written as "2.5"
    // even where the process locale uses a comma.
    printer.PushAttribute(name, formatDouble(value).c_str());
}

// A value that is not known is not written.
template <typename T>
void attribute(tinyxml2::XMLPrinter& printer, const char* name, const std::optional<T>& value)
{
    // An engaged optional is passed on to the overload for T, so an optional<double> still goes
    // through formatDouble.
    if (value)
        attribute(printer, name, *value);
}

void attributeIfNotEmpty(tinyxml2::XMLPrinter& printer, const char* name, const std::string& value)
{
    // Used where an empty string means the field was not given. Other string fields are written
    // even when empty, as an attribute with an empty value.
    if (!value.empty())
        attribute(printer, name, value);
}

// Opens "<outer><Parameters" for the documents whose values sit in one
// Parameters element; the caller writes the attributes and calls closeParameters.
void openParameters(tinyxml2::XMLPrinter& printer, const char* outer)
{
    // The true argument asks for compact output with no line breaks or indentation. Every
    // OpenElement and CloseElement call in these writers passes it.
    printer.OpenElement(outer, true);
    printer.OpenElement("Parameters", true);
}

void closeParameters(tinyxml2::XMLPrinter& printer)
{
    // Closes Parameters first and then the outer element, the reverse of the order openParameters
    // opened them in. The two calls must always be used as a pair.
    printer.CloseElement(true);
    printer.CloseElement(true);
}

// Shift state, cash and the documents not yet sent to the OFD: the same five
// attributes, in this order, in three answer documents.
template <typename Output>
void settlementAttributes(tinyxml2::XMLPrinter& printer, const Output& output)
{
    // Each field may be an optional or a plain value. CloseShiftOutput's optionals can be skipped,
    // while CurrentStatusOutput and SettlementsOutput always write all five attributes.
    attribute(printer, "ShiftState", output.ShiftState);
    attribute(printer, "CashBalance", output.CashBalance);
    attribute(printer, "BacklogDocumentsCounter", output.BacklogDocumentsCounter);
    attribute(printer, "BacklogDocumentFirstNumber", output.BacklogDocumentFirstNumber);
    attribute(printer, "BacklogDocumentFirstDateTime", output.BacklogDocumentFirstDateTime);
}

} // namespace

void writeOpenShiftOutput(const OpenShiftOutput& output, tinyxml2::XMLPrinter& printer)
{
    // ShiftState is a plain int and is always written. ShiftNumber, DateTime and the FN flags
    // appear only when known.
    openParameters(printer, "OutputParameters");
    attribute(printer, "ShiftNumber", output.ShiftNumber);
    attribute(printer, "DateTime", output.DateTime);
    attribute(printer, "ShiftState", output.ShiftState);
    attribute(printer, "FNError", output.FNError);
    attribute(printer, "FNOverflow", output.FNOverflow);
    attribute(printer, "FNFail", output.FNFail);
    attributeIfNotEmpty(printer, "FNValidityDate", output.FNValidityDate);
    closeParameters(printer);
}

void writeCloseShiftOutput(const CloseShiftOutput& output, tinyxml2::XMLPrinter& printer)
{
    openParameters(printer, "OutputParameters");
    attribute(printer, "ShiftNumber", output.ShiftNumber);
    attribute(printer, "DateTime", output.DateTime);
    // The settlement attributes sit between DateTime and the FN flags, so the attribute order
    // differs from the open-shift answer.
    settlementAttributes(printer, output);
    attribute(printer, "FNError", output.FNError);
    attribute(printer, "FNOverflow", output.FNOverflow);
    attribute(printer, "FNFail", output.FNFail);
    attributeIfNotEmpty(printer, "FNValidityDate", output.FNValidityDate);
    closeParameters(printer);
}

void writeCurrentStatusOutput(const CurrentStatusOutput& output, tinyxml2::XMLPrinter& printer)
{
    openParameters(printer, "OutputParameters");
    // Every field of this record is plain, so all attributes are written, zeros and empty strings
    // included.
    attribute(printer, "ShiftNumber", output.ShiftNumber);
    attribute(printer, "CheckNumber", output.CheckNumber);
    attribute(printer, "ShiftClosingCheckNumber", output.ShiftClosingCheckNumber);
    settlementAttributes(printer, output);
    closeParameters(printer);
}

void writeSettlementsOutput(const SettlementsOutput& output, tinyxml2::XMLPrinter& printer)
{
    openParameters(printer, "OutputParameters");
    // Only the five settlement attributes, all plain values, so none is ever skipped.
    settlementAttributes(printer, output);
    closeParameters(printer);
}

void writeDocumentOutputParameters(const DocumentOutput& output, tinyxml2::XMLPrinter& printer)
{
    // Has the same two-level shape as the other answers, but the outer element is
    // DocumentOutputParameters. Empty strings such as FiscalSign are still written.
    openParameters(printer, "DocumentOutputParameters");
    attribute(printer, "ShiftNumber", output.ShiftNumber);
    attribute(printer, "CheckNumber", output.CheckNumber);
    attribute(printer, "ShiftClosingCheckNumber", output.ShiftClosingCheckNumber);
    attribute(printer, "AddressSiteInspections", output.AddressSiteInspections);
    attribute(printer, "FiscalSign", output.FiscalSign);
    attribute(printer, "DateTime", output.DateTime);
    attribute(printer, "PrintError", output.PrintError);
    closeParameters(printer);
}

void writeTableParametersKKT(const TableParametersKKT& table, tinyxml2::XMLPrinter& printer)
{
    // A single element with every field as an attribute, all written unconditionally. Strings
    // appear as given even when empty, and booleans as true or false.
    printer.OpenElement("TableParametersKKT", true);
    attribute(printer, "KKTNumber", table.KKTNumber);
    attribute(printer, "KKTSerialNumber", table.KKTSerialNumber);
    attribute(printer, "FirmwareVersion", table.FirmwareVersion);
    attribute(printer, "Fiscal", table.Fiscal);
    attribute(printer, "FFDVersionFN", table.FFDVersionFN);
    attribute(printer, "FFDVersionKKT", table.FFDVersionKKT);
    attribute(printer, "FNSerialNumber", table.FNSerialNumber);
    attribute(printer, "DocumentNumber", table.DocumentNumber);
    attribute(printer, "DateTime", table.DateTime);
    attribute(printer, "CompanyName", table.CompanyName);
    attribute(printer, "INN", table.INN);
    attribute(printer, "SaleAddress", table.SaleAddress);
    attribute(printer, "SaleLocation", table.SaleLocation);
    attribute(printer, "TaxationSystems", table.TaxationSystems);
    attribute(printer, "IsOffline", table.IsOffline);
    attribute(printer, "IsEncrypted", table.IsEncrypted);
    attribute(printer, "IsService", table.IsService);
    attribute(printer, "IsExcisable", table.IsExcisable);
    attribute(printer, "IsGambling", table.IsGambling);
    attribute(printer, "IsLottery", table.IsLottery);
    attribute(printer, "AgentTypes", table.AgentTypes);
    attribute(printer, "BSOSing", table.BSOSing);
    attribute(printer, "IsOnlineOnly", table.IsOnlineOnly);
    attribute(printer, "IsAutomaticPrinter", table.IsAutomaticPrinter);
    attribute(printer, "IsAutomatic", table.IsAutomatic);
    attribute(printer, "IsMarking", table.IsMarking);
    attribute(printer, "IsPawnshop", table.IsPawnshop);
    attribute(printer, "IsAssurance", table.IsAssurance);
    attribute(printer, "IsOnline", table.IsOnline);
    attribute(printer, "AutomaticNumber", table.AutomaticNumber);
    attribute(printer, "OFDCompany", table.OFDCompany);
    attribute(printer, "OFDCompanyINN", table.OFDCompanyINN);
    attribute(printer, "FNSURL", table.FNSURL);
    attribute(printer, "SenderEmail", table.SenderEmail);
    attribute(printer, "IsVendingMachine", table.IsVendingMachine);
    attribute(printer, "IsCateringServices", table.IsCateringServices);
    attribute(printer, "IsWholesaleTrade", table.IsWholesaleTrade);
    printer.CloseElement(true);
}

void writeRequestKMResult(const RequestKMResult& result, tinyxml2::XMLPrinter& printer)
{
    printer.OpenElement("RequestKMResult", true);
    attribute(printer, "Checking", result.Checking);
    attribute(printer, "CheckingResult", result.CheckingResult);
    printer.CloseElement(true);
}

void writeProcessingKMResult(const ProcessingKMResult& result, tinyxml2::XMLPrinter& printer)
{
    printer.OpenElement("ProcessingKMResult", true);
    attribute(printer, "GUID", result.GUID);
    attribute(printer, "Result", result.Result);
    attribute(printer, "ResultCode", result.ResultCode);
    // A negative number means the device gave no value, and the attribute is left out. Zero is a
    // real value and is written. With StatusInfo -1 and HandleCode 3, only HandleCode="3" appears.
    if (result.StatusInfo >= 0)
        attribute(printer, "StatusInfo", result.StatusInfo);
    if (result.HandleCode >= 0)
        attribute(printer, "HandleCode", result.HandleCode);
    printer.CloseElement(true);
}

void writeDriverDescription(const DriverDescription& description, tinyxml2::XMLPrinter& printer)
{
    printer.OpenElement("DriverDescription", true);
    attribute(printer, "Name", description.Name);
    attribute(printer, "Description", description.Description);
    attribute(printer, "EquipmentType", description.EquipmentType);
    attribute(printer, "IntegrationComponent", description.IntegrationComponent);
    attribute(printer, "MainDriverInstalled", description.MainDriverInstalled);
    attribute(printer, "DriverVersion", description.DriverVersion);
    attribute(printer, "IntegrationComponentVersion", description.IntegrationComponentVersion);
    attribute(printer, "DownloadURL", description.DownloadURL);
    attribute(printer, "LogIsEnabled", description.LogIsEnabled);
    attribute(printer, "LogPath", description.LogPath);
    printer.CloseElement(true);
}

void writeParameter(const SettingsParameter& parameter, tinyxml2::XMLPrinter& printer)
{
    printer.OpenElement("Parameter", true);
    attribute(printer, "Name", parameter.Name);
    attribute(printer, "Caption", parameter.Caption);
    attribute(printer, "Description", parameter.Description);
    attribute(printer, "TypeValue", parameter.TypeValue);
    attribute(printer, "DefaultValue", parameter.DefaultValue);
    // FieldFormat, PageCaption and GroupCaption are skipped when empty, while Name through
    // DefaultValue are always written.
    attributeIfNotEmpty(printer, "FieldFormat", parameter.FieldFormat);
    // ReadOnly appears only as true. A false value leaves the attribute out rather than writing
    // false.
    if (parameter.ReadOnly)
        attribute(printer, "ReadOnly", true);
    attributeIfNotEmpty(printer, "PageCaption", parameter.PageCaption);
    attributeIfNotEmpty(printer, "GroupCaption", parameter.GroupCaption);
    // This child must open only after every attribute above, because the printer closes the start
    // tag when a child arrives. An empty list writes no ChoiceList element at all.
    if (!parameter.ChoiceList.empty()) {
        printer.OpenElement("ChoiceList", true);
        for (const ChoiceItem& item : parameter.ChoiceList) {
            printer.OpenElement("Item", true);
            // Value must be pushed before the text for the same reason. The item's Text becomes
            // the element's content, escaped by the printer.
            attribute(printer, "Value", item.Value);
            printer.PushText(item.Text.c_str());
            printer.CloseElement(true);
        }
        printer.CloseElement(true);
    }
    printer.CloseElement(true);
}

void writeSettings(const std::vector<SettingsPage>& pages, tinyxml2::XMLPrinter& printer)
{
    // Nests Page, Group and Parameter elements in vector order. An empty page list still yields an
    // empty Settings element, and an empty group still yields its Group element.
    printer.OpenElement("Settings", true);
    for (const SettingsPage& page : pages) {
        printer.OpenElement("Page", true);
        attribute(printer, "Caption", page.Caption);
        for (const SettingsGroup& group : page.Groups) {
            printer.OpenElement("Group", true);
            attribute(printer, "Caption", group.Caption);
            for (const SettingsParameter& parameter : group.Parameters)
                writeParameter(parameter, printer);
            printer.CloseElement(true);
        }
        printer.CloseElement(true);
    }
    printer.CloseElement(true);
}

void writeActions(const std::vector<Action>& actions, tinyxml2::XMLPrinter& printer)
{
    // An empty list still writes an empty Actions element.
    printer.OpenElement("Actions", true);
    for (const Action& action : actions) {
        printer.OpenElement("Action", true);
        attribute(printer, "Name", action.Name);
        attribute(printer, "Caption", action.Caption);
        printer.CloseElement(true);
    }
    printer.CloseElement(true);
}

} // namespace tarvelon
