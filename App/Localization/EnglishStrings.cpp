#include "Localization/SLLocalization.hpp"

namespace sayloom {

// Each area's windows, menus and overlay add their keys here as they are built.
const StringBundle::Table& englishStringTable() {
    static const StringBundle::Table table = {
        {"errors.cli_not_bundled",
         "The command-line tool is not part of this installation. Install it with \"cmake --install\", then try "
         "again."},
        {"history.status.failed", "Failed"},
        {"history.status.processing", "Processing"},
        {"history.status.queued", "Queued"},
        {"history.status.success", "Success"},
        {"onboarding.migration.summary_one", "Sayloom brought over %d replacement rule from your earlier settings."},
        {"onboarding.migration.summary_other", "Sayloom brought over %d replacement rules from your earlier settings."},
        {"settings.dictionary.source.history", "History"},
        {"settings.dictionary.source.manual", "Manual"},
        {"settings.dictionary.source.migrated", "Migrated"},
        {"settings.main.microphone.system_default", "System Default"},
    };
    return table;
}

}  // namespace sayloom
