#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>

namespace sayloom::test {

/// A Secret Service that does what GNOME Keyring never does, for the cases
/// only such a keyring shows: one that asks the user before it stores an item
/// (its CreateItem answers with a prompt), and one that cannot give the secret
/// of some item (GetSecrets fails, or answers what is no secret). It owns
/// "org.freedesktop.secrets" on the bus at the address given (a private test
/// bus) and speaks as much of the Secret Service API as libsecret uses for
/// that: the "plain" session, searching, reading the items' properties,
/// GetSecrets, and creating items in the default collection. Every item is
/// unlocked.
///
/// It answers through GLib's default main context, which the test's main loop
/// turns: made and used on the main thread, and never called synchronously
/// from it.
class StandInSecretService {
public:
    /// How CreateItem answers.
    enum class Storing {
        atOnce,                 // the item made, no prompt
        promptAnswered,         // a prompt; once shown, it completes with the new item
        promptDismissedAsRoot,  // a prompt; once shown, dismissed with the path "/" as its result
        promptDismissedAsText,  // a prompt; once shown, dismissed with an empty text as its result
    };
    /// What GetSecrets does when it is asked for an item marked faulty.
    enum class SecretsFault {
        error,      // answers an error
        malformed,  // answers something of another type than secrets
    };

    explicit StandInSecretService(const std::string& busAddress);
    ~StandInSecretService();
    StandInSecretService(const StandInSecretService&) = delete;
    StandInSecretService& operator=(const StandInSecretService&) = delete;

    /// Empty when it serves; otherwise why it could not.
    const std::string& failure() const;

    /// Back to no items, no prompts, storing at once and failing with an
    /// error, for the next case of the program.
    void reset();
    void setStoring(Storing storing);
    void setSecretsFault(SecretsFault fault);
    /// An item of `service` and `account` holding `secret`, as Sayloom's own
    /// items are made; a faulty one makes GetSecrets fail whenever it is
    /// among the items asked for.
    void addItem(const std::string& service, const std::string& account, const std::string& secret,
                 bool faulty = false);

    /// The secret of each item, by account.
    std::map<std::string, std::string> secrets() const;
    /// How many CreateItem calls came, and how many prompts were shown.
    int createItemCalls() const;
    int promptsShown() const;

    /// The error text GetSecrets answers for a faulty item.
    static constexpr const char* secretsErrorText = "the stand-in keyring cannot give this item's secret";

    struct State;

private:
    std::unique_ptr<State> state_;
};

}  // namespace sayloom::test
