/*
 * Supplies the English texts that the application shows, as one sorted map from dotted key to
 * text. The map is built on the first call and handed out by reference; SLLocalization::bundle()
 * passes it to the StringBundle that look-ups go through. A key without an entry here comes back
 * as its own text, so a misspelt key shows on screen instead of failing. Texts holding a
 * placeholder, such as the "%d" in the migration summaries, are filled in by
 * SLLocalization::format when the caller passes arguments.
 */
#include "Localization/SLLocalization.hpp"

namespace sayloom {

// Each area's windows, menus and overlay add their keys here as they are built.
const StringBundle::Table& englishStringTable() {
    // The order of the rows has no effect, since the map sorts by key; a key listed twice keeps
    // only one of its texts, without an error. The "_one" and "_other" forms are two unrelated
    // entries, and the caller has to pick between them. A percent sign in a text with placeholders
    // is written "%%"; a text looked up without arguments needs a single "%", because format does
    // not run there and both signs would show.
    static const StringBundle::Table table = {
        {"common.cancel", "Cancel"},
        {"errors.cli_not_bundled",
         "The command-line tool is not part of this installation. Install it with \"cmake --install\", then try "
         "again."},
        {"errors.shortcut_conflict.app_switcher", "This shortcut switches between applications. Choose another one."},
        {"errors.shortcut_conflict.close_window", "This shortcut closes windows. Choose another one."},
        {"errors.shortcut_conflict.copy", "This shortcut copies. Choose another one."},
        {"errors.shortcut_conflict.cut", "This shortcut cuts. Choose another one."},
        {"errors.shortcut_conflict.hide_app", "This shortcut hides applications. Choose another one."},
        {"errors.shortcut_conflict.minimize", "This shortcut minimises windows. Choose another one."},
        {"errors.shortcut_conflict.paste", "This shortcut pastes. Choose another one."},
        {"errors.shortcut_conflict.quit", "This shortcut quits applications. Choose another one."},
        {"errors.shortcut_conflict.spotlight", "This shortcut opens the search. Choose another one."},
        {"errors.shortcut_conflict.undo", "This shortcut undoes. Choose another one."},
        {"errors.shortcut_missing_modifier",
         "Hold Ctrl, Alt, Shift or Super and press a letter, digit, punctuation key or Space."},
        {"history.status.failed", "Failed"},
        {"history.status.processing", "Processing"},
        {"history.status.queued", "Queued"},
        {"history.status.success", "Success"},
        {"onboarding.migration.summary_one", "Sayloom brought over %d replacement rule from your earlier settings."},
        {"onboarding.migration.summary_other", "Sayloom brought over %d replacement rules from your earlier settings."},
        {"settings.behavior.accessibility_enabled", "Typing enabled"},
        {"settings.behavior.auto_insert", "Paste the text into the focused field"},
        {"settings.behavior.clean_disfluencies", "Remove filler words (um, uh)"},
        {"settings.behavior.enable_accessibility", "Enable typing"},
        {"settings.behavior.output.section", "Output"},
        {"settings.behavior.reset_alert.message",
         "Every setting goes back to its default. Your history and recordings stay."},
        {"settings.behavior.reset_alert.title", "Reset all settings?"},
        {"settings.behavior.reset_all_settings", "Reset All Settings"},
        {"settings.behavior.show_overlay", "Show the recording overlay"},
        {"settings.dictionary.source.history", "History"},
        {"settings.dictionary.source.manual", "Manual"},
        {"settings.dictionary.source.migrated", "Migrated"},
        {"settings.main.launch_at_login", "Start Sayloom when you log in"},
        {"settings.main.microphone.system_default", "System Default"},
        {"settings.main.shortcut.a11y_label", "Dictation shortcut"},
        {"settings.main.shortcut.record", "Click to change"},
        {"settings.main.shortcut.recording", "Press the new shortcut…"},
        {"settings.main.shortcut.section", "Shortcut"},
        {"settings.main.shortcut.subtitle", "Starts and stops dictation from any application."},
        {"settings.main.shortcut.title", "Dictation shortcut"},
        {"settings.main.trigger_mode", "Trigger mode"},
        {"settings.main.trigger_mode.hold", "Hold to talk"},
        {"settings.main.trigger_mode.toggle", "Press to start and stop"},
        {"settings.tab.advanced", "Advanced"},
        {"settings.tab.ai_agents", "AI Agents"},
        {"settings.tab.general", "General"},
        {"settings.tab.voice_and_models", "Voice & Models"},
    };
    // Threads may share this reference: a local static is initialised once even when first calls
    // coincide, and nothing changes the map afterwards.
    return table;
}

}  // namespace sayloom
