/*
 * Builds the notifications about a replacement rule that was proposed or already added, and
 * carries out the button the user presses on one. content writes the rule's id, match, replacement
 * and source into the user-info; when an answer comes, extractPayload reads them back and perform
 * acts on the settings store or the dictionary store. The user-info keys must therefore be spelt
 * alike in content and extractPayload, and the action identifiers alike in notificationCategories
 * and perform.
 */
#include "Shell/AgentNotificationHandler.hpp"

#include <algorithm>

#include "Base/ThreadChecks.hpp"
#include "Localization/SLLocalization.hpp"
#include "Settings/PendingRuleSuggestion.hpp"
#include "Settings/SettingsStore.hpp"
#include "Support/AppInformation.hpp"

namespace sayloom {

namespace {

using RulePayload = AgentNotificationHandler::RulePayload;

// Checks for an object first and for a string before reading, so user-info of any other shape
// gives nothing instead of a JSON type error.
std::optional<std::string> stringEntry(const Json& userInfo, const char* key) {
    if (!userInfo.is_object()) return std::nullopt;
    auto found = userInfo.find(key);
    if (found == userInfo.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

/// The settings store's copy of a suggestion, when it still lists it.
std::optional<PendingRuleSuggestion> listedSuggestion(SettingsStore* settings, const platform::Uuid& id) {
    if (!settings) return std::nullopt;
    const auto& list = settings->pendingSuggestions.get();
    auto found = std::find_if(list.begin(), list.end(), [&](const auto& s) { return s.id == id; });
    if (found == list.end()) return std::nullopt;
    // Returned as a copy, so the suggestion stays usable by the caller even if approving or
    // dismissing it changes the list it was found in.
    return *found;
}

}  // namespace

std::vector<platform::NotificationCategory> AgentNotificationHandler::notificationCategories() {
    auto action = [](const char* identifier, const char* key) {
        return platform::NotificationAction{identifier, SLLocalization::bundle().localizedString(key, key)};
    };
    return {
        {proposalCategory,
         {action(approveAction, "menu.notification.approve"), action(dismissAction, "menu.notification.dismiss")}},
        {autoAddedCategory, {action(undoAction, "menu.notification.undo")}},
    };
}

void AgentNotificationHandler::registerNotificationCategories(platform::UserNotificationCenter& center) {
    if (!AppInformation::bundleIdentifier()) return;
    center.setNotificationCategories(notificationCategories());
}

platform::NotificationContent AgentNotificationHandler::content(const ProposalOutcome& outcome) {
    platform::NotificationContent content;
    std::string id, match, replacement, source;
    if (const auto* suggestion = outcome.queuedPending()) {
        id = suggestion->id.string(), match = suggestion->match, replacement = suggestion->replacement;
        source = suggestion->source;
        content.title = "Sayloom · " + PendingRuleSuggestion::displayName(source) + " suggested a fix";
        content.categoryIdentifier = proposalCategory;
    } else {
        // Precondition: an outcome without a queued suggestion holds an applied rule, since the
        // result is dereferenced without a check.
        const auto& rule = *outcome.appliedImmediately();
        id = rule.id.string(), match = rule.match, replacement = rule.replacement;
        // A rule that carries no provenance is shown, and recorded in the user-info, as coming
        // from "agent".
        source = rule.provenance ? rule.provenance->source : "agent";
        content.title = "Sayloom · Rule added by " + PendingRuleSuggestion::displayName(source);
        content.categoryIdentifier = autoAddedCategory;
    }
    content.body = "\"" + match + "\" \u2192 \"" + replacement + "\"";
    // All four values are written as strings because stringEntry accepts nothing else; an id
    // stored as another type would read back as absent, and approve and dismiss would then do
    // nothing.
    content.userInfo = Json{{"ruleID", id}, {"match", match}, {"replacement", replacement}, {"source", source}};
    return content;
}

std::string AgentNotificationHandler::newRequestIdentifier() {
    // The random part keeps requests apart, so two notifications about the same rule do not share
    // an identifier.
    return requestIdentifierPrefix + platform::Uuid::random().string();
}

void AgentNotificationHandler::post(platform::UserNotificationCenter& center, const ProposalOutcome& outcome) {
    SAYLOOM_ASSERT_MAIN_THREAD();
    if (!AppInformation::bundleIdentifier()) return;
    center.add(newRequestIdentifier(), content(outcome));
}

RulePayload AgentNotificationHandler::extractPayload(const Json& userInfo) {
    RulePayload payload;
    if (auto text = stringEntry(userInfo, "ruleID")) payload.ruleID = platform::Uuid::parse(*text);
    payload.match = stringEntry(userInfo, "match");
    payload.replacement = stringEntry(userInfo, "replacement");
    payload.source = stringEntry(userInfo, "source");
    return payload;
}

void AgentNotificationHandler::perform(const std::string& actionIdentifier, const RulePayload& payload,
                                       SettingsStore* settings, DictionaryStore& store) {
    SAYLOOM_ASSERT_MAIN_THREAD();
    // The store's errors on the direct routes are dropped on purpose: the
    // suggestion or rule was already handled elsewhere, and the settings
    // follow the file through the store's change callback.
    try {
        // Approve and dismiss need an id. Without one both conditions fail, and as the action is
        // not undo either, the answer ends with nothing done.
        if (actionIdentifier == approveAction && payload.ruleID) {
            if (auto listed = listedSuggestion(settings, *payload.ruleID))
                settings->approvePendingSuggestion(*listed);
            else
                store.approveSuggestion(*payload.ruleID, "user");
        } else if (actionIdentifier == dismissAction && payload.ruleID) {
            if (auto listed = listedSuggestion(settings, *payload.ruleID))
                settings->dismissPendingSuggestion(*listed);
            else
                store.dismissSuggestion(*payload.ruleID);
        } else if (actionIdentifier == undoAction) {
            // The id comes first because it names one rule, while removal by match can take
            // several. The match serves only when no id could be read, and with neither of them
            // nothing is removed.
            if (payload.ruleID)
                store.removeReplacement(*payload.ruleID);
            else if (payload.match)
                store.removeReplacements(*payload.match);
        }
    } catch (const DictionaryStoreError&) {
    }
}

}  // namespace sayloom
