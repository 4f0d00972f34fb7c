#pragma once

#include <optional>
#include <string>
#include <vector>

#include "Base/Uuid.hpp"
#include "Desktop/UserNotificationCenter.hpp"
#include "Dictionary/DictionaryStore.hpp"

namespace sayloom {

class SettingsStore;

/// The notifications that tell the user of a rule a coding assistant proposed:
/// a queued proposal offers approve and dismiss, a rule added at once offers
/// undo. Each answer is handled from the notification's own user-info alone;
/// nothing is remembered between posting and answering.
struct AgentNotificationHandler {
    AgentNotificationHandler() = delete;

    static constexpr const char* proposalCategory = "SAYLOOM_RULE_PROPOSAL";
    static constexpr const char* autoAddedCategory = "SAYLOOM_RULE_AUTO_ADDED";
    static constexpr const char* approveAction = "APPROVE_RULE";
    static constexpr const char* dismissAction = "DISMISS_RULE";
    static constexpr const char* undoAction = "UNDO_RULE";
    static constexpr const char* requestIdentifierPrefix = "sl-proposal-";

    /// The user-info read back; a missing or wrongly typed entry is absent.
    struct RulePayload {
        std::optional<platform::Uuid> ruleID;
        std::optional<std::string> match;
        std::optional<std::string> replacement;
        std::optional<std::string> source;

        friend bool operator==(const RulePayload&, const RulePayload&) = default;
    };

    /// The two categories with their actions and localised titles.
    static std::vector<platform::NotificationCategory> notificationCategories();
    /// Registers them; nothing in a program without a bundle identifier.
    static void registerNotificationCategories(platform::UserNotificationCenter& center);

    /// Title, "→" body, category and the four user-info strings of an outcome.
    static platform::NotificationContent content(const ProposalOutcome& outcome);
    /// "sl-proposal-" and a new random UUID.
    static std::string newRequestIdentifier();
    /// Posts one notification for the outcome, at once; nothing in a program
    /// without a bundle identifier. Main queue.
    static void post(platform::UserNotificationCenter& center, const ProposalOutcome& outcome);

    static RulePayload extractPayload(const Json& userInfo);

    /// Main queue: carries out one answer. Approve and dismiss go through the
    /// settings store when it still lists the suggestion (it records the change
    /// and tells the dictionary), else straight to the store, dropping its
    /// error; undo removes the rule with the id, or without an id every rule
    /// with the match. Any other action (a click) does nothing. `settings` is
    /// null once the application is gone.
    static void perform(const std::string& actionIdentifier, const RulePayload& payload, SettingsStore* settings,
                        DictionaryStore& store);
};

}  // namespace sayloom
