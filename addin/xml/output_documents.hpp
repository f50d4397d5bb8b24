#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tinyxml2 {
class XMLPrinter;
}

// Records the add-in answers with, and their writers. Each writer prints one
// document into a tinyxml2 printer; the caller makes a compact in-memory printer
// (tinyxml2::XMLPrinter(nullptr, true)) and takes its text. Field names are the
// attribute names they are written under; texts are UTF-8.
namespace tarvelon {

// The answers of the shift commands. The shift has opened or closed by the
// time they are filled in: a figure the device did not tell afterwards is left
// empty and not written, rather than written as a value it does not have.
struct OpenShiftOutput {
    std::optional<int32_t> ShiftNumber;
    std::optional<std::string> DateTime;
    int32_t ShiftState = 0;
    std::optional<bool> FNError;
    std::optional<bool> FNOverflow;
    std::optional<bool> FNFail;
    std::string FNValidityDate; // written only when not empty

    friend bool operator==(const OpenShiftOutput&, const OpenShiftOutput&) = default;
};

struct CloseShiftOutput {
    std::optional<int32_t> ShiftNumber;
    std::optional<std::string> DateTime;
    int32_t ShiftState = 0;
    std::optional<double> CashBalance;
    std::optional<int32_t> BacklogDocumentsCounter;
    std::optional<int32_t> BacklogDocumentFirstNumber;
    std::optional<std::string> BacklogDocumentFirstDateTime;
    std::optional<bool> FNError;
    std::optional<bool> FNOverflow;
    std::optional<bool> FNFail;
    std::string FNValidityDate; // written only when not empty

    friend bool operator==(const CloseShiftOutput&, const CloseShiftOutput&) = default;
};

struct CurrentStatusOutput {
    int32_t ShiftNumber = 0;
    int32_t CheckNumber = 0;
    int32_t ShiftClosingCheckNumber = 0;
    int32_t ShiftState = 0;
    double CashBalance = 0;
    int32_t BacklogDocumentsCounter = 0;
    int32_t BacklogDocumentFirstNumber = 0;
    std::string BacklogDocumentFirstDateTime;

    friend bool operator==(const CurrentStatusOutput&, const CurrentStatusOutput&) = default;
};

struct SettlementsOutput {
    int32_t ShiftState = 0;
    double CashBalance = 0;
    int32_t BacklogDocumentsCounter = 0;
    int32_t BacklogDocumentFirstNumber = 0;
    std::string BacklogDocumentFirstDateTime;

    friend bool operator==(const SettlementsOutput&, const SettlementsOutput&) = default;
};

struct DocumentOutput {
    int32_t ShiftNumber = 0;
    int32_t CheckNumber = 0;
    int32_t ShiftClosingCheckNumber = 0;
    std::string AddressSiteInspections;
    std::string FiscalSign;
    std::string DateTime;
    bool PrintError = false;

    friend bool operator==(const DocumentOutput&, const DocumentOutput&) = default;
};

struct TableParametersKKT {
    std::string KKTNumber;
    std::string KKTSerialNumber;
    std::string FirmwareVersion;
    bool Fiscal = false;
    std::string FFDVersionFN;
    std::string FFDVersionKKT;
    std::string FNSerialNumber;
    std::string DocumentNumber;
    std::string DateTime;
    std::string CompanyName;
    std::string INN;
    std::string SaleAddress;
    std::string SaleLocation;
    std::string TaxationSystems;
    bool IsOffline = false;
    bool IsEncrypted = false;
    bool IsService = false;
    bool IsExcisable = false;
    bool IsGambling = false;
    bool IsLottery = false;
    std::string AgentTypes;
    bool BSOSing = false;
    bool IsOnlineOnly = false;
    bool IsAutomaticPrinter = false;
    bool IsAutomatic = false;
    bool IsMarking = false;
    bool IsPawnshop = false;
    bool IsAssurance = false;
    bool IsOnline = false;
    std::string AutomaticNumber;
    std::string OFDCompany;
    std::string OFDCompanyINN;
    std::string FNSURL;
    std::string SenderEmail;
    bool IsVendingMachine = false;
    bool IsCateringServices = false;
    bool IsWholesaleTrade = false;

    friend bool operator==(const TableParametersKKT&, const TableParametersKKT&) = default;
};

struct RequestKMResult {
    bool Checking = false;
    bool CheckingResult = false;

    friend bool operator==(const RequestKMResult&, const RequestKMResult&) = default;
};

struct ProcessingKMResult {
    std::string GUID;
    bool Result = false;
    int32_t StatusInfo = -1; // negative: the device gave none, not written
    int32_t HandleCode = -1; // negative: the device gave none, not written
    int32_t ResultCode = 0;

    friend bool operator==(const ProcessingKMResult&, const ProcessingKMResult&) = default;
};

struct DriverDescription {
    std::string Name;
    std::string Description;
    std::string EquipmentType;
    bool IntegrationComponent = false;
    bool MainDriverInstalled = false;
    std::string DriverVersion;
    std::string IntegrationComponentVersion;
    std::string DownloadURL;
    bool LogIsEnabled = false;
    std::string LogPath;

    friend bool operator==(const DriverDescription&, const DriverDescription&) = default;
};

struct ChoiceItem {
    std::string Value;
    std::string Text;

    friend bool operator==(const ChoiceItem&, const ChoiceItem&) = default;
};

struct SettingsParameter {
    std::string Name;
    std::string Caption;
    std::string Description;
    std::string TypeValue;
    std::string DefaultValue;
    std::vector<ChoiceItem> ChoiceList;
    std::string FieldFormat;
    bool ReadOnly = false;
    std::string PageCaption;
    std::string GroupCaption;

    friend bool operator==(const SettingsParameter&, const SettingsParameter&) = default;
};

struct SettingsGroup {
    std::string Caption;
    std::vector<SettingsParameter> Parameters;

    friend bool operator==(const SettingsGroup&, const SettingsGroup&) = default;
};

struct SettingsPage {
    std::string Caption;
    std::vector<SettingsGroup> Groups;

    friend bool operator==(const SettingsPage&, const SettingsPage&) = default;
};

struct Action {
    std::string Name;
    std::string Caption;

    friend bool operator==(const Action&, const Action&) = default;
};

void writeOpenShiftOutput(const OpenShiftOutput& output, tinyxml2::XMLPrinter& printer);
void writeCloseShiftOutput(const CloseShiftOutput& output, tinyxml2::XMLPrinter& printer);
void writeCurrentStatusOutput(const CurrentStatusOutput& output, tinyxml2::XMLPrinter& printer);
void writeSettlementsOutput(const SettlementsOutput& output, tinyxml2::XMLPrinter& printer);
void writeDocumentOutputParameters(const DocumentOutput& output, tinyxml2::XMLPrinter& printer);
void writeTableParametersKKT(const TableParametersKKT& table, tinyxml2::XMLPrinter& printer);
void writeRequestKMResult(const RequestKMResult& result, tinyxml2::XMLPrinter& printer);
void writeProcessingKMResult(const ProcessingKMResult& result, tinyxml2::XMLPrinter& printer);
void writeDriverDescription(const DriverDescription& description, tinyxml2::XMLPrinter& printer);
void writeSettings(const std::vector<SettingsPage>& pages, tinyxml2::XMLPrinter& printer);
void writeParameter(const SettingsParameter& parameter, tinyxml2::XMLPrinter& printer);
void writeActions(const std::vector<Action>& actions, tinyxml2::XMLPrinter& printer);

// A double as "%.17g" would print it in the "C" locale, whatever the process locale.
std::string formatDouble(double value);

} // namespace tarvelon
