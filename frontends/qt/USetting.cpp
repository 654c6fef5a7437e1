#include "frontends/qt/USetting.h"

#include <algorithm>

#include <QApplication>
#include <QCheckBox>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QShowEvent>
#include <QStatusBar>
#include <QValidator>

#include "frontends/qt/ULook.h"
#include "settings/USettingLayout.h"

namespace kelvo {

namespace {

QString Latin1(std::string_view text) {
    return QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size()));
}

constexpr qsizetype kPortTypingLimit = 5;

}  // namespace

// The port edits' limit of five characters holds for typing only, as a native edit's does: a
// text the dialog sets itself (a longer port read from the file) is shown whole. QLineEdit's own
// maximum length would cut that text as well, and a save would then write the cut one. So typing
// may lengthen the text up to the limit, or keep it as long as the text it started from.
class TTypingLimit final : public QValidator {
  public:
    TTypingLimit(QLineEdit* edit, qsizetype limit)
        : QValidator(edit), limit_(limit), allowed_(limit) {
        // Whatever the text became is the length the next change is measured against.
        connect(edit, &QLineEdit::textChanged, this,
                [this](const QString& text) { allowed_ = std::max(limit_, text.size()); });
    }

    // Before the dialog sets a text of its own: that text is taken as it is.
    void Allow(qsizetype length) { allowed_ = std::max(limit_, length); }

    State validate(QString& input, int& /*pos*/) const override {
        return input.size() <= allowed_ ? Acceptable : Invalid;
    }

  private:
    const qsizetype limit_;
    qsizetype allowed_;
};

TfrmSet::TfrmSet(QWidget* parent, std::function<std::string()> path)
    : QDialog(parent, Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint),
      rules_(*this, std::move(path)) {
    BuildForm();
}

TfrmSet::~TfrmSet() = default;

void TfrmSet::BuildForm() {
    setObjectName("frmSet");
    setWindowTitle(QStringLiteral("PROGRAM SETTINGS"));
    setFont(WindowFont());
    setFixedSize(SettingDialogArea().Width, SettingDialogArea().Height);
    setAutoFillBackground(true);
    setBackgroundRole(QPalette::Button);
    setModal(true);

    StatusBar1 = new QStatusBar(this);
    StatusBar1->setObjectName("StatusBar1");
    StatusBar1->setSizeGripEnabled(false);
    for (int width : {80, 50}) {
        auto* panel = new QLabel(StatusBar1);
        panel->setFixedWidth(width);
        panel->setFrameStyle(QFrame::Panel | QFrame::Sunken);
        StatusBar1->addWidget(panel);
    }
    StatusBar1->setGeometry(0, height() - kStatusBarHeight, width(), kStatusBarHeight);

    GroupBox7 = new QGroupBox(this);
    GroupBox7->setObjectName("GroupBox7");
    GroupBox7->setGeometry(kButtonsBox.Left, kButtonsBox.Top, kButtonsBox.Width,
                           kButtonsBox.Height);
    btSet = new QPushButton(QStringLiteral("SAVE"), GroupBox7);
    btSet->setObjectName("btSet");
    btSet->setGeometry(kSaveButton.Left, kSaveButton.Top, kSaveButton.Width, kSaveButton.Height);
    btSet->setToolTip(QStringLiteral("Save settings"));
    btSet->setIcon(PictureIcon(TPicture::Save));
    btSet->setIconSize(QSize(24, 24));
    btSet->setAutoDefault(false);
    btClose = new QPushButton(QStringLiteral("CLOSE"), GroupBox7);
    btClose->setObjectName("btClose");
    btClose->setGeometry(kCloseButton.Left, kCloseButton.Top, kCloseButton.Width,
                         kCloseButton.Height);
    btClose->setToolTip(QStringLiteral("Closes the window"));
    btClose->setIcon(PictureIcon(TPicture::Cancel));
    btClose->setIconSize(QSize(24, 24));
    btClose->setAutoDefault(false);
    connect(btSet, &QPushButton::clicked, this, &TfrmSet::btSetClick);
    connect(btClose, &QPushButton::clicked, this, &TfrmSet::btCloseClick);

    QWidget* previous = nullptr;
    auto chain = [&previous](QWidget* next) {
        if (previous) {
            setTabOrder(previous, next);
        }
        previous = next;
    };
    int placed = 0;
    for (const TKindPlace& place : kKindPlaces) {
        if (placed++ == kButtonsAfter) {
            chain(btSet);
            chain(btClose);
        }
        const TPanelCatalogueRow& row = CatalogueRow(place.Kind);
        auto* group = new QGroupBox(Latin1(row.GroupCaption), this);
        group->setObjectName(Latin1(row.DialogGroup));
        group->setGeometry(place.Left, place.Top, kKindBoxWidth, kKindBoxHeight);
        auto* check = new QCheckBox(QStringLiteral("Enable"), group);
        check->setObjectName(Latin1(row.EnableBox));
        check->setGeometry(16, 23, 57, 17);
        auto* label = new QLabel(QStringLiteral("Port"), group);
        label->setObjectName(QStringLiteral("Label%1").arg(row.Kind + 1));
        label->move(76, 25);
        label->adjustSize();
        auto* edit = new QLineEdit(group);
        edit->setObjectName(Latin1(row.PortBox));
        edit->setGeometry(100, 23, 41, 19);
        edit->setFrame(false);
        typingLimits_[row.Kind] = new TTypingLimit(edit, kPortTypingLimit);
        edit->setValidator(typingLimits_[row.Kind]);
        edit->setEnabled(false);
        const TPanelKind kind = row.Kind;
        connect(check, &QCheckBox::clicked, this, [this, kind] { rules_.CheckBoxClick(kind); });
        chain(check);
        chain(edit);
        Groups[kind] = group;
        CheckBoxes[kind] = check;
        PortLabels[kind] = label;
        PortEdits[kind] = edit;
    }
}

void TfrmSet::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    if (!event->spontaneous()) {
        FormShow();
    }
}

void TfrmSet::keyPressEvent(QKeyEvent* event) {
    // The dialog is left by CLOSE or the close box only; Esc, which a QDialog takes as "reject",
    // does nothing here, as in the native dialog.
    if (event->matches(QKeySequence::Cancel)) {
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);
}

void TfrmSet::FormShow() {
    rules_.FormShow();
}

void TfrmSet::btSetClick() {
    rules_.Save();
}

void TfrmSet::btCloseClick() {
    close();
}

bool TfrmSet::Ticked(TPanelKind kind) const {
    return CheckBoxes[kind]->isChecked();
}

void TfrmSet::SetTicked(TPanelKind kind, bool ticked) {
    CheckBoxes[kind]->setChecked(ticked);
}

void TfrmSet::SetPortEnabled(TPanelKind kind, bool enabled) {
    PortEdits[kind]->setEnabled(enabled);
}

std::string TfrmSet::PortText(TPanelKind kind) const {
    // Text as it was read goes back as the same bytes, even where the local code page has no
    // character for a byte and showing it had to replace it.
    const QString shown = PortEdits[kind]->text();
    if (shown == portsRead_[kind].Shown) {
        return portsRead_[kind].Bytes;
    }
    return shown.toLocal8Bit().toStdString();
}

void TfrmSet::SetPortText(TPanelKind kind, const std::string& text) {
    const QString shown = QString::fromLocal8Bit(text.data(), static_cast<qsizetype>(text.size()));
    portsRead_[kind] = {text, shown};
    typingLimits_[kind]->Allow(shown.size());
    PortEdits[kind]->setText(shown);
}

void TfrmSet::FocusPort(TPanelKind kind) {
    PortEdits[kind]->setFocus();
}

void TfrmSet::FocusFirstGroup() {
    // A group box without a focus policy would hand the focus on to its check box; the first one
    // takes it itself (and no tab stop), so the dialog opens with no control marked.
    Groups[pkEngine]->setFocusPolicy(Qt::ClickFocus);
    Groups[pkEngine]->setFocus();
}

void TfrmSet::ShowInformation(const std::string& text) {
    QMessageBox::information(this, QApplication::applicationName(),
                             QString::fromLocal8Bit(text.c_str()), QMessageBox::Ok);
}

void TfrmSet::ShowError(const std::string& text) {
    QMessageBox::critical(this, QApplication::applicationName(),
                          QString::fromLocal8Bit(text.c_str()), QMessageBox::Ok);
}

}  // namespace kelvo
