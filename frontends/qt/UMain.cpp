/*
 * Builds the main window in fixed pixel positions and acts as the view through which the server's
 * core shows the link state and the client rows. The constructor creates the widgets, connects the
 * commands and only then starts the core, whose calls need those widgets. Changes from other
 * threads arrive through the hand-off installed here, which turns a wake-up into a queued call in
 * Qt's event loop. The destructor stops the core while the widgets still exist.
 */
#include "frontends/qt/UMain.h"

#include <QAction>
#include <QApplication>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QStatusBar>

#include "frontends/qt/ULook.h"
#include "frontends/qt/USetting.h"
#include "platform/threads/MainThread.h"

namespace kelvo {

namespace {

// Read and written without a lock, so both belong on the main thread. It lives outside the window
// object, so ApplicationTitle works without a window.
std::string applicationTitle = kAppTitle;

// The client list as a report-style list view shows it: compact rows, headers on the left, and a
// selection that marks the row's caption cell only.
void LookLikeReportList(QTableWidget* list) {
    // Measured from the list's current font, so the window font has to be set first. A font 13
    // pixels high gives rows of 17 and a header of 19.
    const int rowHeight = list->fontMetrics().height() + 4;
    list->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    list->verticalHeader()->setDefaultSectionSize(rowHeight);
    list->verticalHeader()->setMinimumSectionSize(rowHeight);
    list->horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    list->horizontalHeader()->setFixedHeight(rowHeight + 2);
    list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Only caption cells are selectable (AppendRow); a press anywhere in a row selects its caption.
    list->setSelectionBehavior(QAbstractItemView::SelectItems);
    // The list is sender and context at once, so the connection ends with it and the captured
    // pointer stays valid. A press in column 0 needs no help, as the view selects that cell
    // itself.
    QObject::connect(list, &QTableWidget::cellPressed, list, [list](int row, int column) {
        if (column != 0) {
            list->setCurrentCell(row, 0);
        }
    });
}

// The parent owns the label and passes its font on. adjustSize measures the text in that font, so
// the parent must have it already.
QLabel* PlaceLabel(QWidget* parent, const char* text, int left, int top) {
    auto* label = new QLabel(QString::fromLatin1(text), parent);
    label->move(left, top);
    label->adjustSize();
    return label;
}

}  // namespace

std::string ApplicationTitle() {
    return applicationTitle;
}

void InstallMainThreadHandOff() {
    SetMainThread();
    SetWakeMainThread([] {
        // A queued call only posts an event: the waking thread goes on at once, and
        // CheckSynchronize runs later in the thread of qApp. A direct call would run the queue on
        // the waking thread.
        QMetaObject::invokeMethod(
            qApp, [] { CheckSynchronize(); }, Qt::QueuedConnection);
    });
}

void RemoveMainThreadHandOff() {
    // The wake function reaches through qApp, so it is taken out before the application object
    // goes, but after the window, whose shutdown may still hand events over.
    SetWakeMainThread(nullptr);
}

TfrmMain::TfrmMain(TGetPanelPort getPanelPort, TErrorBox errorBox)
    : QWidget(nullptr, Qt::Window | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint |
                           Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                           Qt::WindowCloseButtonHint),
      errorBox_(std::move(errorBox)),
      core_(static_cast<ILinkView&>(*this), static_cast<IClientListView&>(*this),
            std::move(getPanelPort)),
      commands_(*this) {
    // Calling an empty function throws, so the default has to be in place before FormCreate passes
    // errorBox_ on.
    if (!errorBox_) {
        errorBox_ = [this](const std::string& message) { ShowError(message); };
    }
    BuildForm();
    ConnectCommands();
    FormCreate();
}

TfrmMain::~TfrmMain() {
    FormDestroy();
}

void TfrmMain::BuildForm() {
    setObjectName("frmMain");
    setWindowTitle(QString::fromLatin1(kAppTitle));
    const QFont font = WindowFont();
    setFont(font);
    setFixedSize(289, 316);
    setAutoFillBackground(true);
    setBackgroundRole(QPalette::Button);

    StatusBar1 = new QStatusBar(this);
    StatusBar1->setSizeGripEnabled(false);
    for (int width : {80, 50}) {
        auto* panel = new QLabel(StatusBar1);
        panel->setFixedWidth(width);
        panel->setFrameStyle(QFrame::Panel | QFrame::Sunken);
        StatusBar1->addWidget(panel);
    }
    const int statusHeight = 19;
    // setFixedSize has already made height() 316, so the bar starts at 297, 4 pixels below
    // GroupBox2, which ends at 220 + 73 = 293.
    StatusBar1->setGeometry(0, height() - statusHeight, width(), statusHeight);

    GroupBox1 = new QGroupBox(QStringLiteral(" CONNECTION STATE "), this);
    GroupBox1->setGeometry(8, 8, 273, 210);
    Label1 = PlaceLabel(GroupBox1, "FSUIPC   :", 8, 20);
    Label2 = PlaceLabel(GroupBox1, "CLIENTS", 8, 39);
    lbConn = new QLabel(QString::fromLatin1(kLinkNotConnected), GroupBox1);
    lbConn->setObjectName("lbConn");
    QFont bold = font;
    bold.setBold(true);
    lbConn->setFont(bold);
    lbConn->setGeometry(63, 21, 88, 13);
    Image1 = new QLabel(GroupBox1);
    Image1->setGeometry(222, 6, 49, 41);
    Image1->setPixmap(Picture(TPicture::Link, 49, 41));

    lstClients = new QTableWidget(0, 3, GroupBox1);
    lstClients->setObjectName("lstClients");
    lstClients->setGeometry(60, 42, 205, 161);
    lstClients->setHorizontalHeaderLabels(
        {QStringLiteral("IP ADDRESS"), QStringLiteral("PANEL TYPE"), QStringLiteral("CLIENT ID")});
    // The two visible columns take 201 of the table's 205 pixels. The third is hidden, not left
    // out, because RowTag reads the client's tag from it.
    lstClients->setColumnWidth(0, 100);
    lstClients->setColumnWidth(1, 101);
    lstClients->setColumnWidth(2, 0);
    lstClients->setColumnHidden(2, true);
    lstClients->verticalHeader()->hide();
    lstClients->horizontalHeader()->setSectionsClickable(false);
    lstClients->horizontalHeader()->setHighlightSections(false);
    lstClients->setShowGrid(true);
    lstClients->setEditTriggers(QAbstractItemView::NoEditTriggers);
    lstClients->setSelectionMode(QAbstractItemView::SingleSelection);
    lstClients->setFocusPolicy(Qt::NoFocus);
    lstClients->setWordWrap(false);
    LookLikeReportList(lstClients);

    GroupBox2 = new QGroupBox(this);
    GroupBox2->setGeometry(8, 220, 273, 73);
    btSet = new QPushButton(QStringLiteral("SETTINGS"), GroupBox2);
    btSet->setGeometry(11, 10, 114, 59);
    btSet->setToolTip(QStringLiteral("Program settings"));
    btSet->setIcon(PictureIcon(TPicture::Settings));
    btSet->setIconSize(QSize(32, 32));
    btClose = new QPushButton(QStringLiteral("CLOSE"), GroupBox2);
    btClose->setGeometry(147, 10, 114, 57);
    btClose->setToolTip(QStringLiteral("Closes the program"));
    btClose->setIcon(PictureIcon(TPicture::Close));
    btClose->setIconSize(QSize(32, 32));

    pMenu = new QMenu(this);
    // A menu is a window of its own, and Qt does not pass a parent's font on to such a child.
    pMenu->setFont(font);
    Restore1 = pMenu->addAction(PictureIcon(TPicture::Restore), QStringLiteral("Restore"));
    Exit1 = pMenu->addAction(PictureIcon(TPicture::Close), QStringLiteral("Exit"));

    // Without a screen the pointer is null and the placing is left to the window system. On a free
    // area of 1920 x 1040 at the origin, the centre (959, 519) less (144, 157) puts the window at
    // (815, 362).
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        move(screen->availableGeometry().center() - rect().center());
    }
}

void TfrmMain::FormCreate() {
    // Panels can be served from here on, before the window is shown. If the default error box
    // opens during this call, its own event loop runs queued hand-offs, so rows may appear before
    // Start returns.
    core_.Start(errorBox_);
}

void TfrmMain::FormDestroy() {
    // On the program's normal way out StopServing has already stopped the core, so this is a
    // second Stop. It comes first because the servers' last events may still change the list.
    core_.Stop();
    commands_.FormDestroy();
}

void TfrmMain::SetLinkCaption(const std::string& caption) {
    lbConn->setText(QString::fromLatin1(caption.c_str()));
}

void TfrmMain::SetApplicationTitle(const std::string& title) {
    applicationTitle = title;
}

int TfrmMain::RowCount() const {
    return lstClients->rowCount();
}

// The table takes ownership of the items. Sorting has to stay off: with it on, setting one cell
// could move the row, and the remaining cells would land in another.
void TfrmMain::AppendRow(const std::string& address, const std::string& panelType,
                         const std::string& tag) {
    const int row = lstClients->rowCount();
    lstClients->insertRow(row);
    const std::string* texts[] = {&address, &panelType, &tag};
    for (int column = 0; column < 3; ++column) {
        auto* item = new QTableWidgetItem(QString::fromLocal8Bit(texts[column]->c_str()));
        // Only the caption cell takes the selection, as in a report-style list view.
        if (column != 0) {
            item->setFlags(item->flags() & ~Qt::ItemIsSelectable);
        }
        lstClients->setItem(row, column, item);
    }
}

std::string TfrmMain::RowTag(int row) const {
    const QTableWidgetItem* item = lstClients->item(row, 2);
    // Reverses the fromLocal8Bit of AppendRow, so a tag compares equal only if the local encoding
    // can hold it. A row outside the table has no item and gives an empty string.
    return item ? item->text().toLocal8Bit().toStdString() : std::string();
}

void TfrmMain::DeleteRow(int row) {
    // The rows below move up by one, so row numbers taken earlier go stale: after row 1 of three
    // is deleted, the former row 2 is row 1.
    lstClients->removeRow(row);
}

}  // namespace kelvo
