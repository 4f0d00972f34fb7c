#include "Localization/SLLocalization.hpp"

namespace sayloom {

// Each area's windows, menus and overlay add their keys here as they are built.
const StringBundle::Table& englishStringTable() {
    static const StringBundle::Table table = {
        {"settings.dictionary.source.history", "History"},
        {"settings.dictionary.source.manual", "Manual"},
        {"settings.dictionary.source.migrated", "Migrated"},
        {"settings.main.microphone.system_default", "System Default"},
    };
    return table;
}

}  // namespace sayloom
