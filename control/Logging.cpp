/*
 * Writes the CSV graph log. csvLine quotes fields, and Logging owns one QFile that start creates
 * fresh, log appends to and stop closes. start tries the given name, then numbered ones, until one
 * can be created; log checks before each write that the file is still at path_, and cuts a failed
 * line back off.
 */
#include "control/Logging.h"

#include "platform/NewFile.h"
#include "platform/WriteWhole.h"

#include <QFileInfo>

#include <algorithm>

namespace {

// The platform's text line end.
#ifdef Q_OS_WIN
constexpr char kLineEnd[] = "\r\n";
#else
constexpr char kLineEnd[] = "\n";
#endif

// `path` with "_<n>" before its suffix: "a/b_log.csv" gives "a/b_log_2.csv".
QString numberedName(const QString &path, int n)
{
    const QFileInfo info(path);
    const QString suffix = info.suffix();
    // The suffix after QFileInfo's last dot decides the cut: "a/b.tar.gz" gives "a/b.tar_2.gz",
    // and a name without a suffix gets "_2" at its end.
    const qsizetype base = suffix.isEmpty() ? path.size() : path.size() - suffix.size() - 1;
    return path.left(base) + QStringLiteral("_%1").arg(n) + path.mid(base);
}

} // namespace

QString csvLine(const QStringList &fields)
{
    QStringList written;
    written.reserve(fields.size());
    for (const QString &field : fields) {
        const bool plain = std::none_of(field.cbegin(), field.cend(), [](QChar c) {
            return c == QLatin1Char(',') || c == QLatin1Char('"') || c == QLatin1Char('\r') || c == QLatin1Char('\n');
        });
        if (plain) {
            written.append(field);
        } else {
            QString quoted = field;
            // For example, a,"b" is written as "a,""b""" (outer quotes added); an empty field
            // stays empty.
            quoted.replace(QLatin1Char('"'), QStringLiteral("\"\""));
            written.append(QLatin1Char('"') + quoted + QLatin1Char('"'));
        }
    }
    return written.join(QLatin1Char(','));
}

Logging::Logging(QObject *parent)
    : QObject(parent)
{
}

Logging::~Logging()
{
    stop();
}

QString Logging::path() const
{
    return path_;
}

QString Logging::errorString() const
{
    return error_;
}

bool Logging::start(QString path)
{
    stop();
    // The previous file object is released before any new name is tried, so a failed start leaves
    // log() with no file.
    file_.reset();
    error_.clear();
    path_ = path;
    for (int n = 1; n <= kMaxNames; ++n) {
        const QString name = n == 1 ? path : numberedName(path, n);
        auto file = std::make_unique<QFile>();
        bool taken = false;
        if (platform::createNewFile(name, *file, error_, &taken)) {
            path_ = name;
            file_ = std::move(file);
            return true;
        }
        // Any failure other than a taken name ends the search, with error_ as createNewFile left
        // it.
        if (!taken)
            return false;
        // A name in use is never opened: the next one.
    }
    error_ = QStringLiteral("every name up to %1 is taken").arg(numberedName(path, kMaxNames));
    return false;
}

void Logging::stop()
{
    if (file_)
        file_->close();
}

bool Logging::log(QString text)
{
    if (!file_ || !file_->isOpen()) {
        error_ = QStringLiteral("no log file is open");
        return false;
    }
    // A file removed (or its folder) would take every row and keep none.
    if (!platform::stillAtName(*file_, path_)) {
        error_ = QStringLiteral("the file was removed or moved");
        return false;
    }
    const QByteArray line = text.toUtf8() + kLineEnd;
    // The position before the line is where a failed write is cut back to.
    const qint64 start = file_->pos();
    if (platform::writeWhole(*file_, line, &error_))
        return true;
    // No cut row stays behind.
    file_->resize(start);
    file_->seek(start);
    return false;
}
