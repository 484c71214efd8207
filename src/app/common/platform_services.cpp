#include "app/common/platform_services.h"

#include "app/common/desktop_entries.h"
#include "app/common/thread_handover.h"
#include "app/common/window_behaviour.h"
#include "app/common/worker.h"

#include <QAbstractFileIconProvider>
#include <QApplication>
#include <QCoreApplication>
#include <QDateTime>
#include <QDesktopServices>
#include <QDialogButtonBox>
#include <QDir>
#include <QEvent>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QLocale>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOptionViewItem>
#include <QThread>
#include <QTreeView>
#include <QUrl>
#include <QVBoxLayout>
#include <QVariantList>
#include <QWindow>

#include <algorithm>
#include <array>
#include <iterator>
#include <mutex>

#include <unistd.h>

namespace tv {

// The file is written by jobs on the worker pool, one at a time, each
// taking every change handed over so far: whichever job runs first writes
// them in the order they were made, the later ones find nothing to do.
struct QtUserDefaults::Writer {
    QString fileName;
    QSettings::Format format = QSettings::NativeFormat;
    std::mutex writing; // one write at a time; held while the file is written
    std::mutex handed;  // guards pending
    std::vector<std::pair<QString, std::optional<QVariant>>> pending;

    void writePending()
    {
        std::lock_guard write(writing);
        std::vector<std::pair<QString, std::optional<QVariant>>> changes;
        {
            std::lock_guard lock(handed);
            changes.swap(pending);
        }
        if (changes.empty())
            return;
        // Only the keys changed are written: keys another instance of the
        // program wrote meanwhile stay, as they did with one QSettings.
        QSettings settings(fileName, format);
        for (auto& [key, value] : changes) {
            if (value)
                settings.setValue(key, *value);
            else
                settings.remove(key);
        }
        settings.sync();
    }
};

namespace {

void load_all(QSettings& settings, std::map<QString, QVariant>& values)
{
    for (const QString& key : settings.allKeys())
        values[key] = settings.value(key);
}

} // namespace

QtUserDefaults::QtUserDefaults() : writer_(std::make_shared<Writer>())
{
    QSettings settings;
    writer_->fileName = settings.fileName();
    writer_->format = settings.format();
    load_all(settings, values_);
}

QtUserDefaults::QtUserDefaults(const QString& iniPath) : writer_(std::make_shared<Writer>())
{
    QSettings settings(iniPath, QSettings::IniFormat);
    writer_->fileName = iniPath;
    writer_->format = QSettings::IniFormat;
    load_all(settings, values_);
}

QtUserDefaults::~QtUserDefaults()
{
    synchronize();
    waitUntilWritten();
}

QVariant QtUserDefaults::value(const std::string& key) const
{
    const auto it = values_.find(QString::fromStdString(key));
    return it == values_.end() ? QVariant() : it->second;
}

void QtUserDefaults::change(const QString& key, std::optional<QVariant> value)
{
    if (value) {
        values_[key] = *value;
    } else {
        // As QSettings::remove: the key and the group of that name go.
        const QString group = key + QLatin1Char('/');
        for (auto it = values_.begin(); it != values_.end();)
            it = it->first == key || it->first.startsWith(group) ? values_.erase(it) : std::next(it);
    }
    changes_.emplace_back(key, std::move(value));
}

std::optional<std::string> QtUserDefaults::stringForKey(const std::string& key) const
{
    const QVariant v = value(key);
    if (!v.isValid() || v.typeId() != QMetaType::QString)
        return std::nullopt;
    return v.toString().toStdString();
}

std::optional<int> QtUserDefaults::integerForKey(const std::string& key) const
{
    const QVariant v = value(key);
    bool ok = false;
    const int i = v.toInt(&ok);
    if (!v.isValid() || !ok)
        return std::nullopt;
    return i;
}

std::vector<double> QtUserDefaults::numbersForKey(const std::string& key) const
{
    std::vector<double> out;
    const QVariant v = value(key);
    for (const QVariant& item : v.toList()) {
        bool ok = false;
        const double d = item.toDouble(&ok);
        if (!ok)
            return {};
        out.push_back(d);
    }
    return out;
}

void QtUserDefaults::setString(const std::string& key, const std::string& value)
{
    change(QString::fromStdString(key), QVariant(QString::fromStdString(value)));
}

void QtUserDefaults::setInteger(const std::string& key, int value)
{
    change(QString::fromStdString(key), QVariant(value));
}

void QtUserDefaults::setNumbers(const std::string& key, const std::vector<double>& value)
{
    QVariantList list;
    for (double d : value)
        list.append(d);
    change(QString::fromStdString(key), QVariant(list));
}

void QtUserDefaults::removeKey(const std::string& key) { change(QString::fromStdString(key), std::nullopt); }

void QtUserDefaults::synchronize()
{
    if (changes_.empty())
        return;
    {
        std::lock_guard lock(writer_->handed);
        for (auto& c : changes_)
            writer_->pending.push_back(std::move(c));
    }
    changes_.clear();
    run_detached([writer = writer_] { writer->writePending(); });
}

void QtUserDefaults::waitUntilWritten() { writer_->writePending(); }

std::vector<std::string> QtOpenPanel::run(QWidget* parent, const OpenPanelRequest& request)
{
    QFileDialog dialog(parent, QString::fromStdString(request.title));
    dialog.setOption(QFileDialog::DontUseNativeDialog, true);
    dialog.setFileMode(request.multipleSelection ? QFileDialog::ExistingFiles : QFileDialog::ExistingFile);
    dialog.setLabelText(QFileDialog::Accept, QString::fromStdString(request.prompt));
    if (!request.startPath.empty()) {
        const QFileInfo info(QString::fromStdString(request.startPath));
        dialog.setDirectory(info.isDir() ? info.absoluteFilePath() : info.absolutePath());
    }
    QStringList patterns;
    for (const auto& ext : request.extensions)
        patterns << QStringLiteral("*.") + QString::fromStdString(ext);
    dialog.setNameFilter(QString::fromStdString(request.fileTypeName) + QStringLiteral(" (") + patterns.join(' ') +
                         QStringLiteral(")"));
    std::vector<std::string> out;
    if (dialog.exec() == QDialog::Accepted)
        for (const QString& f : dialog.selectedFiles())
            out.push_back(f.toStdString());
    return out;
}

std::vector<std::string> RecordingOpenPanel::run(QWidget*, const OpenPanelRequest& request)
{
    requests.push_back(request);
    return answer;
}

std::string save_file_type_filter(const SaveFileType& type)
{
    return type.title + " (*." + type.extension + ")";
}

std::string save_panel_folder(const std::string& folder)
{
    QString dir = QDir::cleanPath(QString::fromStdString(folder));
    while (!dir.isEmpty() && !QFileInfo(dir).isDir()) {
        const QString up = QFileInfo(dir).path();
        dir = up == dir ? QString() : up;
    }
    return (dir.isEmpty() ? QDir::homePath() : dir).toStdString();
}

size_t file_name_limit(const std::string& folder)
{
    const long max = ::pathconf(folder.c_str(), _PC_NAME_MAX);
    return max > 0 ? static_cast<size_t>(max) : 255;
}

std::optional<std::string> overlong_name_reason(const std::string& name, size_t limit)
{
    if (name.size() <= limit)
        return std::nullopt;
    return QString::fromStdString(
               localized_string("The name is longer than the file system allows: %1 bytes, where %2 is the most."))
        .arg(name.size())
        .arg(limit)
        .toStdString();
}

namespace {

// The chooser refuses a name the caller's file could not be written under:
// Enter in the name field accepts even while Save is off.
class SaveChooser : public QFileDialog {
public:
    using QFileDialog::QFileDialog;
    std::function<bool()> nameRefused;
    void accept() override
    {
        if (nameRefused && nameRefused())
            return;
        QFileDialog::accept();
    }
};

// Icons and types of the chooser's files from what the folder's listing
// already gave (folder or file, the name's extension), never from the
// files themselves. Qt's own provider asks the type database for each file
// on the main thread, which reads the start of every file whose name does
// not tell its type. The icons are drawn once, here, so that painting them
// reads no icon theme either.
class ListingIcons : public QAbstractFileIconProvider {
public:
    ListingIcons()
    {
        QStyle* style = QApplication::style();
        const auto drawn = [style](QStyle::StandardPixmap which) {
            const QIcon themed = style->standardIcon(which);
            QIcon icon;
            for (int side : {16, 22, 32})
                icon.addPixmap(themed.pixmap(side));
            return icon;
        };
        folder_ = drawn(QStyle::SP_DirIcon);
        file_ = drawn(QStyle::SP_FileIcon);
        drive_ = drawn(QStyle::SP_DriveHDIcon);
        computer_ = drawn(QStyle::SP_ComputerIcon);
    }
    QIcon icon(IconType type) const override
    {
        switch (type) {
        case Computer:
            return computer_;
        case Drive:
            return drive_;
        case File:
            return file_;
        default:
            return folder_;
        }
    }
    QIcon icon(const QFileInfo& info) const override
    {
        if (info.isRoot())
            return drive_;
        return info.isDir() ? folder_ : file_;
    }
    QString type(const QFileInfo& info) const override
    {
        if (info.isRoot())
            return QCoreApplication::translate("QAbstractFileIconProvider", "Drive");
        if (info.isDir())
            return QCoreApplication::translate("QAbstractFileIconProvider", "Folder");
        const QString suffix = info.suffix();
        if (suffix.isEmpty())
            return QCoreApplication::translate("QAbstractFileIconProvider", "File");
        return QCoreApplication::translate("QAbstractFileIconProvider", "%1 File").arg(suffix);
    }

private:
    QIcon folder_, file_, drive_, computer_;
};

// The width a column of a file list needs to show `text` whole, as the
// list's delegate measures an item (with the file's icon in the first
// column).
int item_width(const QTreeView* files, int column, const QString& text)
{
    QStyleOptionViewItem option;
    option.initFrom(files);
    option.font = files->font();
    option.fontMetrics = QFontMetrics(option.font);
    option.features = QStyleOptionViewItem::HasDisplay;
    option.text = text;
    option.textElideMode = Qt::ElideNone;
    if (column == 0) {
        const int side = files->iconSize().isValid()
                             ? files->iconSize().width()
                             : files->style()->pixelMetric(QStyle::PM_SmallIconSize, nullptr, files);
        option.features |= QStyleOptionViewItem::HasDecoration;
        option.decorationSize = QSize(side, side);
    }
    return files->style()->sizeFromContents(QStyle::CT_ItemViewItem, &option, QSize(), files).width();
}

// The widest texts each column of the chooser's file list shows, as its
// model writes them: a camera file name with the size the program adds;
// a size of three digits and two decimals in each unit (Qt sizes the Size
// column for "128.88 GB", narrower than "17.36 MiB" with the item's
// margins: the column showed "17....MiB"); the types the icon provider
// names; a date with two-digit day and hour (the C locale's short form,
// "28 Dec 2026 23:58:58", showed "16 Dec...:52:06").
std::array<QStringList, 4> widest_column_texts()
{
    const QLocale locale = QLocale::system();
    QStringList sizes;
    for (qint64 unit = 1; unit <= (qint64(1) << 40); unit *= 1024)
        sizes << locale.formattedDataSize(unit * 1023 + unit * 99 / 100);
    const QString file = QCoreApplication::translate("QAbstractFileIconProvider", "%1 File");
    return {QStringList{QStringLiteral("20240401_175712_4032x2268.jpg")}, sizes,
            QStringList{QCoreApplication::translate("QAbstractFileIconProvider", "Folder"), file.arg("tiff"),
                        file.arg("jpeg")},
            QStringList{locale.toString(QDateTime(QDate(2026, 12, 28), QTime(23, 58, 58)), QLocale::ShortFormat),
                        locale.toString(QDateTime(QDate(2026, 12, 28), QTime(11, 58, 58)), QLocale::ShortFormat)}};
}

// The lengths of a stored size or list of column widths, when they can be
// used: as many as asked for, each one a screen can show.
std::optional<std::vector<int>> stored_lengths(const std::vector<double>& numbers, size_t count)
{
    if (numbers.size() != count)
        return std::nullopt;
    std::vector<int> out;
    for (double n : numbers) {
        if (!(n >= 1.0 && n <= 16384.0))
            return std::nullopt;
        out.push_back(static_cast<int>(n));
    }
    return out;
}

// Keeps every column of the chooser's file list in detail (Name, Size,
// Type, Date Modified) showing its header and its texts whole: none is
// made narrower than its widest text, the list is never narrower than
// those widths, and where the panel is made narrower than the columns the
// user left, the columns give way down to their readable widths, Name
// first (its long names are cut in the middle by the list, as elsewhere),
// so that the last column stays in view.
class ReadableColumns : public QObject {
public:
    static constexpr int kColumns = 4;

    explicit ReadableColumns(QTreeView* files) : QObject(files), files_(files)
    {
        QHeaderView* header = files->header();
        const std::array<QStringList, kColumns> texts = widest_column_texts();
        int total = 0;
        for (int c = 0; c < kColumns; ++c) {
            readable_[c] = header->sectionSizeHint(c);
            for (const QString& text : texts[static_cast<size_t>(c)])
                readable_[c] = std::max(readable_[c], item_width(files, c, text));
            total += readable_[c];
        }
        files->setMinimumWidth(total + files->verticalScrollBar()->sizeHint().width() + 2 * files->frameWidth());
        connect(header, &QHeaderView::sectionResized, this, [this](int c, int, int size) {
            if (c < kColumns && size < readable_[c])
                files_->header()->resizeSection(c, readable_[c]);
        });
        files->viewport()->installEventFilter(this);
        fit();
    }

    std::vector<int> widths() const
    {
        std::vector<int> out;
        for (int c = 0; c < kColumns; ++c)
            out.push_back(files_->header()->sectionSize(c));
        return out;
    }
    void setWidths(const std::vector<int>& widths)
    {
        for (int c = 0; c < kColumns && c < static_cast<int>(widths.size()); ++c)
            files_->header()->resizeSection(c, widths[static_cast<size_t>(c)]);
        fit();
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Resize || event->type() == QEvent::Show)
            fit();
        return QObject::eventFilter(watched, event);
    }

private:
    void fit()
    {
        QHeaderView* header = files_->header();
        for (int c = 0; c < kColumns; ++c)
            if (header->sectionSize(c) < readable_[c])
                header->resizeSection(c, readable_[c]);
        // Before it shows the list has no width of its own yet.
        if (!files_->viewport()->isVisible())
            return;
        int excess = header->length() - files_->viewport()->width();
        for (int c : {0, 2, 1, 3}) {
            const int cut = std::min(excess, header->sectionSize(c) - readable_[c]);
            if (cut <= 0)
                continue;
            header->resizeSection(c, header->sectionSize(c) - cut);
            excess -= cut;
        }
    }

    QTreeView* files_;
    std::array<int, kColumns> readable_{};
};

} // namespace

// The dialog (a chooser and the line saying why a name is refused; the
// caller's accessory joins them while a run lasts), kept between runs.
struct QtSavePanel::Panel {
    Panel()
    {
        auto* layout = new QVBoxLayout(&dialog);
        chooser = new SaveChooser(&dialog);
        chooser->setWindowFlags(Qt::Widget);
        chooser->setOption(QFileDialog::DontUseNativeDialog, true);
        // The caller asks before replacing, once the extension is on the name.
        chooser->setOption(QFileDialog::DontConfirmOverwrite, true);
        chooser->setAcceptMode(QFileDialog::AcceptSave);
        chooser->setFileMode(QFileDialog::AnyFile);
        chooser->setIconProvider(&icons);
        layout->addWidget(chooser);
        // A name longer than the file system allows: the chooser turns Save
        // off by its own count (of characters, not of the bytes the file
        // system counts) and says nothing. The reason shows under it.
        reason = new QLabel(&dialog);
        reason->setObjectName(QStringLiteral("lblNameTooLong"));
        reason->setWordWrap(true);
        reason->hide();
        layout->addWidget(reason);
        QObject::connect(chooser, &QFileDialog::accepted, &dialog, &QDialog::accept);
        QObject::connect(chooser, &QFileDialog::rejected, &dialog, &QDialog::reject);
        if (auto* list = chooser->findChild<QTreeView*>(QStringLiteral("treeView")))
            columns = new ReadableColumns(list);
        // Its window on the screen is made once, here.
        dialog.winId();
        // Painted once off screen: the icons of its buttons and side bar are
        // read from the theme now rather than at the first frame.
        (void)dialog.grab();
    }

    // The size and the columns the user left at the last run, or in an
    // earlier session (the defaults); the panel's own first size (its
    // contents' preferred size) otherwise.
    void restoreLayout(const UserDefaults& defaults)
    {
        if (const auto size = stored_lengths(defaults.numbersForKey(kWindowSizeSavePanel), 2))
            dialog.resize(QSize((*size)[0], (*size)[1]).expandedTo(dialog.minimumSizeHint()));
        else
            dialog.adjustSize();
        if (columns)
            if (const auto widths =
                    stored_lengths(defaults.numbersForKey(kSavePanelColumnWidths), ReadableColumns::kColumns))
                columns->setWidths(*widths);
    }
    void storeLayout(UserDefaults& defaults) const
    {
        defaults.setNumbers(kWindowSizeSavePanel, {double(dialog.width()), double(dialog.height())});
        if (columns) {
            std::vector<double> widths;
            for (int width : columns->widths())
                widths.push_back(width);
            defaults.setNumbers(kSavePanelColumnWidths, widths);
        }
        defaults.synchronize();
    }
    // The places beside the list show their names whole (the folders the
    // user added among them too).
    void fitPlaces()
    {
        if (auto* places = chooser->findChild<QListView*>(QStringLiteral("sidebar"))) {
            const QAbstractItemView* items = places;
            places->setMinimumWidth(items->sizeHintForColumn(0) + 2 * places->frameWidth());
        }
    }

    ListingIcons icons; // outlives the chooser, which does not own it
    QDialog dialog;
    SaveChooser* chooser = nullptr;
    QLabel* reason = nullptr;
    ReadableColumns* columns = nullptr; // of the chooser's list, which owns it
    bool laidOut = false;               // restoreLayout has run
};

QtSavePanel::QtSavePanel() = default;
QtSavePanel::~QtSavePanel() = default;

QtSavePanel::Panel& QtSavePanel::panel()
{
    if (!panel_)
        panel_ = std::make_unique<Panel>();
    return *panel_;
}

void QtSavePanel::build()
{
    (void)panel();
}

void QtSavePanel::prepare(const std::string& folder)
{
    // Listed now (the chooser's listing runs on a thread of its own), so a
    // run on it soon shows the files at its first frame.
    panel().chooser->setDirectory(QString::fromStdString(folder));
}

std::optional<SavePanelAnswer> QtSavePanel::run(QWidget* parent, const SavePanelRequest& request, QWidget* accessory)
{
    Panel& p = panel();
    QDialog& dialog = p.dialog;
    // Over the window it was opened from, without a parent: made the child
    // of another window, a window is made anew on the screen at each run,
    // and every such round trip to the display waits for the window
    // manager (40 to 150 ms on a busy desktop).
    QWidget* over = parent ? parent->window() : nullptr;
    if (over && over->windowHandle())
        dialog.windowHandle()->setTransientParent(over->windowHandle());
    dialog.setWindowTitle(request.title.empty() ? QObject::tr("Save") : QString::fromStdString(request.title));
    SaveChooser* chooser = p.chooser;
    // A run before ended the chooser, which hid it.
    chooser->show();
    // Connections of this run only.
    QObject run;
    // Given a folder that does not exist (a Documents folder never made),
    // the chooser would stay in the folder any chooser of the program
    // visited last, such as the preset folder, and save the photo there.
    const std::string folder = request.directoryExists ? request.directory : save_panel_folder(request.directory);
    chooser->setDirectory(QString::fromStdString(folder));
    QStringList filters;
    for (const SaveFileType& type : request.fileTypes)
        filters << QString::fromStdString(save_file_type_filter(type));
    QString name = QString::fromStdString(request.proposedName);
    if (!filters.isEmpty()) {
        const int selected = std::clamp(request.selectedFileType, 0, static_cast<int>(filters.size()) - 1);
        chooser->setNameFilters(filters);
        chooser->selectNameFilter(filters[selected]);
        // The name shows the extension it will be saved with; choosing the
        // other type then changes it (the chooser replaces an extension on
        // a filter change, never adds one).
        if (!name.isEmpty())
            name += QLatin1Char('.') +
                    QString::fromStdString(request.fileTypes[static_cast<size_t>(selected)].extension);
    } else {
        chooser->setNameFilter(QFileDialog::tr("All Files (*)"));
    }
    chooser->selectFile(name);
    // A typed extension that names another file type selects that type, so
    // the filter shows the format the file will be written in. Only the
    // user's edits count. The chooser rewrites the name's extension on a
    // type change; the name is put back as typed, so that a key typed next
    // lands where the user expects. (No name field in some future chooser:
    // the caller still decides by the typed extension.)
    auto* nameEdit = chooser->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
    if (nameEdit && !filters.isEmpty())
        QObject::connect(nameEdit, &QLineEdit::textEdited, &run,
                         [chooser, nameEdit, filters, &request](const QString& text) {
            const QString suffix = QFileInfo(text).suffix();
            for (size_t i = 0; i < request.fileTypes.size(); ++i) {
                const QString& filter = filters[static_cast<qsizetype>(i)];
                if (suffix.compare(QString::fromStdString(request.fileTypes[i].extension), Qt::CaseInsensitive) != 0 ||
                    chooser->selectedNameFilter() == filter)
                    continue;
                const int cursor = nameEdit->cursorPosition();
                chooser->selectNameFilter(filter);
                nameEdit->setText(text);
                nameEdit->setCursorPosition(cursor);
                return;
            }
        });

    // A name longer than the file system allows, counted in bytes with the
    // extension the caller will add to a name without one of the file
    // types' extensions. The limit of the folder the caller read is known;
    // another folder the user goes to is asked (its listing has just been
    // read).
    const QString givenFolder = QString::fromStdString(folder);
    const auto refusal = [chooser, nameEdit, &request, givenFolder]() -> std::optional<std::string> {
        if (!nameEdit)
            return std::nullopt;
        QString saved = QFileInfo(nameEdit->text()).fileName();
        if (saved.isEmpty())
            return std::nullopt;
        if (!request.fileTypes.empty()) {
            const QString suffix = QFileInfo(saved).suffix();
            const bool hasType = std::any_of(request.fileTypes.begin(), request.fileTypes.end(), [&](const SaveFileType& t) {
                return suffix.compare(QString::fromStdString(t.extension), Qt::CaseInsensitive) == 0;
            });
            const auto selected = static_cast<size_t>(
                std::max<qsizetype>(0, chooser->nameFilters().indexOf(chooser->selectedNameFilter())));
            if (!hasType && selected < request.fileTypes.size())
                saved += QLatin1Char('.') + QString::fromStdString(request.fileTypes[selected].extension);
        }
        const QString shown = chooser->directory().absolutePath();
        const size_t limit = request.nameLimit > 0 && shown == givenFolder
                                 ? request.nameLimit
                                 : file_name_limit(QFile::encodeName(shown).toStdString());
        return overlong_name_reason(QFile::encodeName(saved).toStdString(), limit);
    };
    QLabel* reason = p.reason;
    const auto showRefusal = [chooser, reason, refusal] {
        const std::optional<std::string> why = refusal();
        reason->setText(why ? QString::fromStdString(*why) : QString());
        reason->setVisible(why.has_value());
        if (!why)
            return;
        if (auto* buttons = chooser->findChild<QDialogButtonBox*>())
            if (QPushButton* save = buttons->button(QDialogButtonBox::Save))
                save->setEnabled(false);
    };
    chooser->nameRefused = [refusal] { return refusal().has_value(); };
    if (nameEdit)
        QObject::connect(nameEdit, &QLineEdit::textChanged, &run, showRefusal);
    QObject::connect(chooser, &QFileDialog::filterSelected, &run, showRefusal);
    QObject::connect(chooser, &QFileDialog::directoryEntered, &run, showRefusal);
    showRefusal();

    QWidget* accessoryParent = accessory ? accessory->parentWidget() : nullptr;
    if (accessory) {
        // An accessory without a layout of its own would get no height in
        // this one: it keeps the size it was given.
        if (!accessory->layout())
            accessory->setMinimumSize(accessory->size());
        dialog.layout()->addWidget(accessory);
        accessory->show();
    }
    // Opened again, the panel keeps the size and columns it was left with
    // (made anew from its contents each time, it opened at 606 x 714 the
    // second time where it had been 642 x 474, its columns cut).
    p.fitPlaces();
    UserDefaults* defaults = platform().defaults;
    if (!p.laidOut && defaults)
        p.restoreLayout(*defaults);
    p.laidOut = true;
    if (over) {
        QRect frame(QPoint(0, 0), dialog.size());
        frame.moveCenter(over->frameGeometry().center());
        dialog.move(frame.topLeft());
    }
    keep_window_on_screen(&dialog);
    std::optional<SavePanelAnswer> out;
    if (dialog.exec() == QDialog::Accepted && !chooser->selectedFiles().isEmpty()) {
        out = SavePanelAnswer(chooser->selectedFiles().front().toStdString());
        if (!filters.isEmpty())
            out->fileType = std::max(0, static_cast<int>(filters.indexOf(chooser->selectedNameFilter())));
    }
    if (accessory) {
        accessory->hide();
        accessory->setParent(accessoryParent);
    }
    if (defaults)
        p.storeLayout(*defaults);
    chooser->nameRefused = nullptr;
    dialog.windowHandle()->setTransientParent(nullptr);
    return out;
}

std::optional<SavePanelAnswer> RecordingSavePanel::run(QWidget*, const SavePanelRequest& request, QWidget* accessory)
{
    requests.push_back(request);
    if (onRun)
        onRun(accessory);
    if (answers.empty())
        return std::nullopt;
    const size_t i = std::min(requests.size(), answers.size()) - 1;
    std::optional<SavePanelAnswer> answer = answers[i];
    if (answer && !answer->fileType && !request.fileTypes.empty())
        answer->fileType = request.selectedFileType;
    return answer;
}

bool QtWorkspace::openURL(const std::string& url)
{
    return QDesktopServices::openUrl(QUrl(QString::fromStdString(url)));
}

bool QtWorkspace::openFile(const std::string& path)
{
    return QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(path)));
}

bool QtWorkspace::openFileWithApplication(const std::string& path, const std::string& application)
{
    const QString file = QString::fromStdString(path);
    if (!QString::fromStdString(application).endsWith(QLatin1String(".desktop")))
        return QProcess::startDetached(QString::fromStdString(application), {file});
    const auto entry = read_desktop_entry(application);
    if (!entry)
        return false;
    const std::vector<std::string> argv = exec_arguments(entry->exec, path);
    if (argv.empty())
        return false;
    QStringList args;
    for (size_t i = 1; i < argv.size(); ++i)
        args << QString::fromStdString(argv[i]);
    return QProcess::startDetached(QString::fromStdString(argv[0]), args);
}

bool RecordingWorkspace::openURL(const std::string& url)
{
    urls.push_back(url);
    return urlsOpen;
}

bool RecordingWorkspace::openFile(const std::string& path)
{
    files.push_back(path);
    return true;
}

bool RecordingWorkspace::openFileWithApplication(const std::string& path, const std::string& application)
{
    filesWithApplication.emplace_back(path, application);
    return true;
}

namespace {

// Qt sizes a message box by its texts, and beside its window title keeps
// only 50 pixels for the window frame: an alert of a short headline over one
// sentence ("Error", "Images do not have the same number of channels") came
// out 134 pixels wide at 1366 x 768, its title cut to "T...a" between the
// frame's icon and its three buttons, its sentence in four lines. Its
// message is given a width that leaves the whole title room beside them (in
// a bold title font, with eight line heights for the frame's icon, buttons
// and margins) and holds some 56 characters a line, within what Qt allows a
// box on the screen.
void widen_for_title(QMessageBox& box)
{
    QLabel* text = box.findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel"));
    if (!text)
        text = box.findChild<QLabel*>(QStringLiteral("qt_msgbox_label"));
    if (!text)
        return;
    QFont titleFont = QApplication::font("QMdiSubWindowTitleBar");
    titleFont.setBold(true);
    const QFontMetrics title(titleFont);
    const QFontMetrics body(text->font());
    int width = std::max(title.horizontalAdvance(box.windowTitle()) + 8 * title.height(), 56 * body.averageCharWidth());
    // The widest Qt lets a box be on this screen, or a little less on a
    // small one.
    if (const QScreen* screen = box.screen()) {
        const int available = screen->availableGeometry().width();
        width = std::min(width, available <= 1024 ? available * 3 / 4 : std::min(available - 480, 1000));
    }
    text->setMinimumWidth(width);
}

// The box of an alert; each button carries its index in alert.buttons in
// the property "alertIndex".
std::unique_ptr<QMessageBox> alert_box(const Alert& alert, QWidget* parent)
{
    auto box = std::make_unique<QMessageBox>(QMessageBox::NoIcon,
                                             set_window_title(QGuiApplication::applicationDisplayName(), alert.setName),
                                             QString::fromStdString(alert.title), QMessageBox::NoButton, parent);
    box->setTextFormat(Qt::PlainText);
    box->setStyleSheet(QStringLiteral("QLabel#qt_msgbox_label { font-weight: bold; }"));
    box->setInformativeText(QString::fromStdString(alert.message));
    const std::vector<std::string> titles = alert.buttons.empty() ? std::vector<std::string>{"OK"} : alert.buttons;
    for (size_t i = 0; i < titles.size(); ++i) {
        QPushButton* b = box->addButton(QString::fromStdString(titles[i]), QMessageBox::AcceptRole);
        b->setProperty("alertIndex", static_cast<int>(i));
        if (i == 0)
            box->setDefaultButton(b);
        // Every button has the accept role, so the box would find no
        // button for Escape and the close box among two or more: the last
        // one answers them (Cancel, No).
        if (i + 1 == titles.size())
            box->setEscapeButton(b);
    }
    widen_for_title(*box);
    return box;
}

} // namespace

int QtAlertSink::showAlert(const Alert& alert)
{
    int answer = 0;
    run_on_main_thread([&] {
        const std::unique_ptr<QMessageBox> box = alert_box(alert, QApplication::activeWindow());
        box->exec();
        if (QAbstractButton* clicked = box->clickedButton())
            answer = clicked->property("alertIndex").toInt();
    });
    return answer;
}

Platform& platform()
{
    static Platform p;
    return p;
}

void install_qt_platform()
{
    static QtUserDefaults defaults;
    static QtOpenPanel panel;
    static QtWorkspace workspace;
    static QtSavePanel savePanel;
    static QtAlertSink alerts;
    Platform& p = platform();
    if (!p.defaults)
        p.defaults = &defaults;
    if (!p.openPanel)
        p.openPanel = &panel;
    if (!p.workspace)
        p.workspace = &workspace;
    if (!p.savePanel)
        p.savePanel = &savePanel;
    // Once only: a sink installed later (a test's recorder) is left alone.
    static const bool installed = [] {
        set_alert_sink(&alerts);
        return true;
    }();
    (void)installed;
}

namespace {

// The blocking call below hands its functor to the main thread and back
// through Qt alone: the caller sleeps on a semaphore inside Qt, and the
// functor's holder is freed by whichever thread drops it last, through a
// count kept inside Qt. ThreadSanitizer sees neither (Qt is not built with
// it), so the main thread's run of the functor and the caller's freeing of
// it look unordered. The run ends with a release on the caller's functor;
// the functor's copy is destroyed (just before it is freed) with an acquire.
struct HandOverMark {
    const void* key;
    ~HandOverMark() { handover_acquire(key); }
};

} // namespace

void run_on_main_thread(const std::function<void()>& fn)
{
    QCoreApplication* app = QCoreApplication::instance();
    if (!app || QThread::currentThread() == app->thread()) {
        fn();
        return;
    }
    // Qt stores the functor in a call object made on this thread and runs it
    // on the main thread: HandedOver marks that hand-over too.
    QMetaObject::invokeMethod(app, HandedOver([&fn, mark = HandOverMark{&fn}] {
                                  fn();
                                  handover_release(mark.key);
                              }),
                              Qt::BlockingQueuedConnection);
}

SavingServices saving_services()
{
    SavingServices s;
    s.defaults = platform().defaults;
    s.openWith = [](const std::string& file, const std::string& application) {
        return platform().workspace->openFileWithApplication(file, application);
    };
    const QString name = QCoreApplication::applicationName();
    const QString version = QCoreApplication::applicationVersion();
    if (!name.isEmpty() && !version.isEmpty())
        s.software = (name + QLatin1Char(' ') + version).toStdString();
    return s;
}

bool open_web_page(const std::string& url)
{
    if (platform().workspace->openURL(url))
        return true;
    // The address on a line of its own, so that it can be selected whole.
    show_alert({localized_string("Error"),
                localized_string("No web browser could be opened to show this page. To see it, copy its address "
                                 "into a browser:") +
                    "\n\n" + url,
                {localized_string("OK")}});
    return false;
}

const void* desktop_open_sender()
{
    static const char token = 0;
    return &token;
}

} // namespace tv
