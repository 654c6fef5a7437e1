// The nine panel kinds the server serves, and everything that differs between them. Every per-kind
// routine iterates over this one table; nothing else lists the kinds.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace kelvo {

enum TPanelKind : std::uint8_t {
    pkEngine,
    pkPfd,
    pkSpeed,
    pkAltimeter,
    pkVertical,
    pkEhsi,
    pkOilFuel,
    pkVorAdf,
    pkClock,
};

inline constexpr std::size_t kPanelKindCount = 9;

struct TPanelCatalogueRow {
    TPanelKind Kind;
    std::string_view Section;       // section of the settings file
    std::string_view DefaultPort;   // what the settings dialog offers when the file has no port
    std::string_view DialogGroup;   // the settings dialog's group box for the kind
    std::string_view GroupCaption;  // its caption, blanks as shown
    std::string_view EnableBox;     // the dialog's check box
    std::string_view PortBox;       // the dialog's port edit
    std::string_view ListCaption;   // "PANEL TYPE" column of the client list
    std::string_view Tag;           // hidden third column; finds the kind's rows again
    std::uint8_t Code6Width;        // bytes of the unsigned value that type code 6 reads
};

inline constexpr std::array<TPanelCatalogueRow, kPanelKindCount> PanelCatalogue{{
    {pkEngine, "ENGINE", "3003", "GroupBox1", " ENGINE PANEL ", "cbEng", "edEngP", "ENGINES PANEL",
     "EP", 4},
    {pkPfd, "PFD", "3005", "GroupBox2", " PFD ", "cbPFD", "edPFDP", "PFD PANEL", "PFD", 4},
    {pkSpeed, "SPEED", "3007", "GroupBox3", " SPEEDOMETER ", "cbSpeed", "edSpeedP", "SPEED PANEL",
     "SPEED", 2},
    {pkAltimeter, "ALTIMETER", "3004", "GroupBox4", " ALTIMETER ", "cbAlt", "edAltP", "ALTIMETER",
     "ALTI", 2},
    {pkVertical, "VERTICAL", "3006", "GroupBox5", " VARIOMETER ", "cbVert", "edVertP", "VARIOMETER",
     "VARIO", 2},
    {pkEhsi, "EHSI", "3008", "GroupBox6", " EHSI  ", "cbEHSI", "edEHSIP", "EHSI", "EHSI", 2},
    {pkOilFuel, "OILFUEL", "3009", "GroupBox8", "OIL/FUEL PANEL ", "cbOil", "edOil", "OIL/FUEL",
     "OIL", 2},
    {pkVorAdf, "VORADF", "3010", "GroupBox9", "VOR/ADF PANEL ", "cbVOR", "edVOR", "VOR/ADF", "VOR",
     2},
    {pkClock, "CLOCK", "3011", "grClock", "CLOCK PANEL ", "cbClock", "edClock", "CLOCK", "CLOCK",
     2},
}};

constexpr const TPanelCatalogueRow& CatalogueRow(TPanelKind kind) {
    return PanelCatalogue[kind];
}

// The table is indexed by kind; keep the rows in kind order.
static_assert([] {
    for (std::size_t i = 0; i < PanelCatalogue.size(); ++i) {
        if (PanelCatalogue[i].Kind != i) {
            return false;
        }
    }
    return true;
}());

}  // namespace kelvo
