#pragma once

#include <QFrame>

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "Base/Date.hpp"
#include "History/TranscriptionEntry.hpp"
#include "Settings/EngineChoice.hpp"
#include "Windows/Widgets/SettingsWidgets.hpp"

class QAbstractButton;
class QLabel;
class QLineEdit;
class QMenu;
class QPushButton;
class QToolButton;
class QVariantAnimation;

namespace sayloom {

/// One entry of the history window: the transcript (three lines, expandable
/// when it is longer than `expandableLength` user-perceived characters) over
/// a line with the status, the offline badge, the relative time, the service,
/// the model and the copy and expand buttons. Its context menu offers to
/// always replace a misheard phrase (edited in a popup), to transcribe the
/// recording again, and to copy. The card changes nothing itself: copying,
/// rule creation and re-transcription go to the host's actions.
///
/// Main thread only.
class TranscriptionBubble : public QFrame {
    Q_OBJECT

public:
    /// The time text of an entry's date, relative to now.
    using RelativeTimeFormatter = std::function<std::string(platform::Date)>;

    static constexpr std::size_t expandableLength = 120;
    /// The lines a collapsed card shows.
    static constexpr int collapsedLines = 3;
    /// How long the transcript takes to open or close (ease in and out).
    static constexpr std::chrono::milliseconds expansionDuration{140};

    TranscriptionBubble(TranscriptionEntry entry, RelativeTimeFormatter relativeDateFormatter,
                        std::function<void(const std::string&)> onCopy,
                        std::function<void(const std::string& match, const std::string& replacement)> onAlwaysReplace,
                        std::function<void(EngineChoice)> onReprocessWithEngine, QWidget* parent = nullptr);
    ~TranscriptionBubble() override;

    const TranscriptionEntry& entry() const { return entry_; }
    /// Shows another state of the same entry in place (and the time anew).
    void setEntry(TranscriptionEntry entry);

    /// "Turbo", "Large", the grammar model's text, or the id unchanged.
    static std::string modelDisplayName(const std::string& model);
    /// The service as shown: the local MLX engine as "this computer".
    static std::string serviceDisplayName(const std::string& service);

    /// The trimmed selection of the focus widget of the active window when it
    /// is a text widget and its text occurs, letter for letter, in this
    /// entry's transcript; nothing otherwise.
    std::optional<std::string> currentSelectedTextFromWindow() const;

    bool isExpandable() const;
    bool isExpanded() const { return isExpanded_; }
    /// Opens or closes the transcript: the state (the flag, selectability,
    /// the chevron) changes at once, the transcript's height follows in an
    /// animation of `expansionDuration`, and the card's size hint with it.
    /// A hidden card changes its height at once.
    void setExpanded(bool expanded);
    /// The animation of the transcript's height (its end value is the height
    /// being reached); stopped when no change is under way.
    QVariantAnimation* expansionAnimation() const { return expansion_; }
    bool isHovered() const { return isHovered_; }
    void setHovered(bool hovered);

    /// The context menu as it is built when the user asks for it; the caller
    /// owns it.
    QMenu* makeContextMenu();
    /// The always-replace item's action: fills the popup and shows it.
    void beginAlwaysReplace(const std::optional<std::string>& selection);
    /// Sends the popup's rule when neither text is blank, then closes it.
    void commitAlwaysReplace();

    bool showingReplacePopover() const;
    /// The popup and its parts exist once the always-replace item was chosen.
    QWidget* replacePopover() const { return popover_; }
    QLineEdit* draftMatchField() const { return draftMatch_; }
    QLineEdit* draftReplacementField() const { return draftReplacement_; }
    QPushButton* saveRuleButton() const { return saveRule_; }

    QLabel* transcriptLabel() const { return transcript_; }
    /// The texts of the metadata line in order, separators included; the
    /// status and offline labels only when shown.
    QStringList metadataTexts() const;
    /// The symbol of the status indicator; empty for a success.
    std::string statusSymbol() const;
    QAbstractButton* copyButton() const;
    QAbstractButton* expandButton() const;
    /// The copy button's opacity (it keeps its place when invisible).
    double copyButtonOpacity() const;

protected:
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    void buildPopover();
    void showEntry();
    void showExpansion();
    int collapsedHeight() const;
    /// The transcript's height limit once no animation runs.
    void settleTranscriptHeight();
    void updateSaveEnabled();
    void colourStatusTexts();

    TranscriptionEntry entry_;
    RelativeTimeFormatter relativeDateFormatter_;
    std::function<void(const std::string&)> onCopy_;
    std::function<void(const std::string&, const std::string&)> onAlwaysReplace_;
    std::function<void(EngineChoice)> onReprocessWithEngine_;
    bool isExpanded_ = false;
    bool isHovered_ = false;

    LineLimitedLabel* transcript_ = nullptr;
    QLabel* statusIcon_ = nullptr;
    QLabel* statusLabel_ = nullptr;
    QLabel* offline_ = nullptr;
    QLabel* offlineIcon_ = nullptr;
    QLabel* time_ = nullptr;
    QLabel* serviceSeparator_ = nullptr;
    QLabel* service_ = nullptr;
    QLabel* modelSeparator_ = nullptr;
    QLabel* model_ = nullptr;
    QToolButton* copy_ = nullptr;
    QToolButton* expand_ = nullptr;
    QVariantAnimation* expansion_ = nullptr;

    QWidget* popover_ = nullptr;
    QLineEdit* draftMatch_ = nullptr;
    QLineEdit* draftReplacement_ = nullptr;
    QPushButton* saveRule_ = nullptr;
};

}  // namespace sayloom
