// The model registry: choosing a description by firmware version, replacing
// descriptions (the working folder's "xml" override included), item names for
// completion, freeing, and the built-in description set.
#include "device/BaseConstants.h"
#include "device/BuiltInDescriptions.h"
#include "device/DeviceConstants.h"
#include "device/QvxDescriptionHeader.h"
#include "device/QvxDescriptionReader.h"
#include "device/QvxModelRegistry.h"
#include "tests/device/DescriptionFolder.h"
#include "tests/support/QtPrinters.h"
#include "tests/support/WarningCapture.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>
#include <QSet>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <fcntl.h>
#include <future>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

const QString kBuiltIn = QStringLiteral(":/device/assets/xml/");

QByteArray describe(int modelNumber, int minimumVersion, const QString &name, const QString &items = QString())
{
    return DescriptionFolder::withItems(
        QStringLiteral("Name=\"%1\" ModelNumber=\"%2\" MinimumVersion=\"%3\"").arg(name).arg(modelNumber).arg(minimumVersion),
        items);
}

QString visible(const QString &name, int address, bool hidden = false)
{
    return QStringLiteral("<Item Address=\"%1\" Length=\"1\" Name=\"%2\" Hidden=\"%3\"/>")
        .arg(address)
        .arg(name)
        .arg(hidden ? 1 : 0);
}

// Runs a test body with the working folder switched to a fresh temporary one.
class WorkingFolder
{
public:
    WorkingFolder() : m_previous(QDir::currentPath()) { QDir::setCurrent(m_folder.path()); }
    ~WorkingFolder() { QDir::setCurrent(m_previous); }
    WorkingFolder(const WorkingFolder &) = delete;
    WorkingFolder &operator=(const WorkingFolder &) = delete;

    // Writes a file into the "xml" folder under the working folder.
    QString writeOverride(const QString &name, const QByteArray &content) const
    {
        QDir(m_folder.path()).mkpath(QStringLiteral("xml"));
        return m_folder.write(QStringLiteral("xml/") + name, content);
    }

private:
    DescriptionFolder m_folder;
    QString m_previous;
};

// What the device operations do when they start: built-in set, then the override folder.
void loadLikeTheProgram(QvxModelRegistry &registry)
{
    registry.load(kBuiltIn, false);
    registry.load(QDir::currentPath() + QStringLiteral("/xml"), true);
}

// Two descriptions of the working folder's "xml", "a.xml" as given and "b.xml"
// of model 61002 named "Kept", indexed as the program's start indexes them;
// the warnings from then on are captured.
struct IndexedPair
{
    explicit IndexedPair(const QByteArray &firstContent)
        : first(work.writeOverride(QStringLiteral("a.xml"), firstContent))
    {
        work.writeOverride(QStringLiteral("b.xml"), describe(61002, 0, QStringLiteral("Kept")));
        loadLikeTheProgram(registry);
    }

    // Whatever became of a.xml, b.xml's model builds.
    void expectSecondBuilds()
    {
        const QvxDeviceModel *kept = registry.find(61002, 0);
        ASSERT_NE(kept, nullptr);
        EXPECT_EQ(kept->name, QStringLiteral("Kept"));
    }

    WorkingFolder work;
    QString first;
    WarningCapture capture;
    QvxModelRegistry registry;
};

} // namespace

TEST(ModelRegistry, FindTakesHighestMinimumVersionTheFirmwareReaches)
{
    DescriptionFolder folder;
    folder.write(QStringLiteral("old.xml"), describe(1020, 0, QStringLiteral("old")));
    folder.write(QStringLiteral("new.xml"), describe(1020, 53, QStringLiteral("new")));
    folder.write(QStringLiteral("only-new.xml"), describe(77, 53, QStringLiteral("only new")));
    folder.write(QStringLiteral("negative.xml"), describe(78, -1, QStringLiteral("negative")));
    QvxModelRegistry registry;
    registry.load(folder.path(), false);
    EXPECT_EQ(registry.versions().value(1020), (QList<int>{0, 53}));

    struct Case
    {
        quint16 model;
        int firmware;
        const char *name; // null: no description
    };
    const Case cases[] = {
        {1020, 52, "old"}, {1020, 53, "new"}, {1020, 60, "new"},   {1020, -1, "old"},
        {77, 52, nullptr}, {77, 53, "only new"}, {78, -1, "negative"}, {78, 0, "negative"},
        {78, -2, nullptr}, {9999, 60, nullptr},
    };
    for (const Case &c : cases) {
        const QvxDeviceModel *model = registry.find(c.model, c.firmware);
        if (c.name) {
            ASSERT_NE(model, nullptr) << c.model << " fw " << c.firmware;
            EXPECT_EQ(model->name, QString::fromLatin1(c.name)) << c.model << " fw " << c.firmware;
        } else {
            EXPECT_EQ(model, nullptr) << c.model << " fw " << c.firmware;
        }
    }
    EXPECT_EQ(registry.models().size(), 4); // find adds nothing
    EXPECT_EQ(registry.versions().size(), 3);
}

TEST(ModelRegistry, LaterDescriptionWithTheSameKeyReplacesTheWholeEntry)
{
    DescriptionFolder first;
    first.write(QStringLiteral("a.xml"), describe(5, 0, QStringLiteral("first"), visible(QStringLiteral("Old"), 1)));
    DescriptionFolder second;
    second.write(QStringLiteral("a.xml"), describe(5, 0, QStringLiteral("second"), visible(QStringLiteral("New"), 2)));

    QvxModelRegistry registry;
    registry.load(first.path(), false);
    registry.load(second.path(), true);
    registry.load(second.path(), true); // again: a fresh copy, the previous one freed
    ASSERT_EQ(registry.models().size(), 1);
    const QvxDeviceModel *model = registry.find(5, 0);
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(model->name, QStringLiteral("second"));
    EXPECT_TRUE(model->external);
    EXPECT_EQ(model->itemsByName.keys(), QStringList{QStringLiteral("New")});
    EXPECT_EQ(registry.versions().value(5), QList<int>{0});
    EXPECT_EQ(registry.visibleItemNames(), QStringList{QStringLiteral("New")});
}

TEST(ModelRegistry, OverrideFolderReplacesABuiltInDescriptionAndAddsNewOnes)
{
    WorkingFolder work;
    work.writeOverride(QStringLiteral("my-ar-240.xml"),
                       describe(1020, 0, QStringLiteral("AR-240 bench"), visible(QStringLiteral("Bench Item"), 1)));
    work.writeOverride(QStringLiteral("prototype"), describe(60000, 0, QStringLiteral("Prototype")));

    QvxModelRegistry registry;
    WarningCapture capture;
    loadLikeTheProgram(registry);
    EXPECT_TRUE(capture.warnings.isEmpty()) << capture.warnings.join(QLatin1Char('\n')).toStdString();

    const QvxDeviceModel *replaced = registry.find(1020, 20);
    ASSERT_NE(replaced, nullptr);
    EXPECT_EQ(replaced->name, QStringLiteral("AR-240 bench"));
    EXPECT_TRUE(replaced->external);
    const QvxDeviceModel *untouched = registry.find(1020, 53); // another key of the same model
    ASSERT_NE(untouched, nullptr);
    EXPECT_EQ(untouched->name, QStringLiteral("AR-240"));
    EXPECT_FALSE(untouched->external);
    const QvxDeviceModel *added = registry.find(60000, 1); // any file name, any suffix
    ASSERT_NE(added, nullptr);
    EXPECT_EQ(added->name, QStringLiteral("Prototype"));
    EXPECT_TRUE(registry.visibleItemNames().contains(QStringLiteral("Bench Item")));
}

TEST(ModelRegistry, BadOverrideFilesCostOnlyThemselves)
{
    QvxModelRegistry reference;
    reference.load(kBuiltIn, false);

    WorkingFolder work;
    const QString notXml = work.writeOverride(QStringLiteral("readme.xml"), "Put your own descriptions here.\n");
    // Cut short: the built-in description of this key must survive it.
    work.writeOverride(QStringLiteral("cut.xml"), describe(1020, 0, QStringLiteral("cut")).left(60));
    const QString absurd = work.writeOverride(
        QStringLiteral("absurd.xml"),
        DescriptionFolder::withItems(QStringLiteral("Name=\"Absurd\" ModelNumber=\"61000\" HandJointPerFinger=\"99,-5\""
                                                    " Resolution=\"2147483647\""),
                                     QStringLiteral("<Item Address=\"99999999999\" Length=\"70000\" Name=\"Gear Ratio"
                                                    " Numerator\" Init=\"2147483647\" Sign=\"99999999999\"/>"
                                                    "<Category Name=\"Run\"><Item Address=\"-2147483648\""
                                                    " Length=\"1\" Name=\"{0}\" Continue=\"-2147483648~2147483647\"/>"
                                                    "</Category>")));
    work.writeOverride(QStringLiteral("good.xml"), describe(61001, 0, QStringLiteral("Good")));

    QvxModelRegistry registry;
    WarningCapture capture;
    loadLikeTheProgram(registry);

    // The start warns of the files it cannot read; what only building finds comes with the build.
    EXPECT_EQ(capture.warnings.size(), 2) << capture.warnings.join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(capture.warnings.filter(notXml + QStringLiteral(" parse failed")).size() == 1);
    for (auto it = reference.models().cbegin(); it != reference.models().cend(); ++it) {
        const QvxDeviceModel *kept = registry.find(it.key().modelNumber, it.key().minimumVersion);
        ASSERT_NE(kept, nullptr) << it.value().name.toStdString();
        EXPECT_EQ(kept->name, it.value().name);
    }
    ASSERT_NE(registry.find(61001, 0), nullptr);
    const QvxDeviceModel *odd = registry.find(61000, 0);
    ASSERT_NE(odd, nullptr);
    // Of the run, the numbers below 0 would stand below address 0: they and
    // the top-level item past the table are not made; from 0 on it goes as
    // far as the file's size pays for.
    EXPECT_EQ(capture.warnings.size(), 5) << capture.warnings.join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(capture.warnings.filter(absurd + QStringLiteral(": 4294967297 items, only the first ")).size(), 1);
    EXPECT_TRUE(capture.warnings.contains(absurd + QStringLiteral(": item \"Gear Ratio Numerator\" at address"
                                                                  " 99999999999 (length 0) refused: not within"
                                                                  " addresses 0 to 65535")));
    EXPECT_TRUE(capture.warnings.contains(absurd + QStringLiteral(": items \"Run -2147483648\" to \"Run -1\" at"
                                                                  " addresses -2147483648 to -1 (length 1) refused:"
                                                                  " not within addresses 0 to 65535")));
    EXPECT_EQ(odd->handJointPerFinger, (QList<int>{4, 0, 0, 0, 0}));
    EXPECT_EQ(odd->resolution, 2147483647);
    ASSERT_GT(odd->categories.at(0).items.size(), 100);
    EXPECT_EQ(odd->categories.at(0).items.first()->name, QStringLiteral("Run 0"));
    EXPECT_EQ(odd->categories.at(0).items.first()->address, 0);
    EXPECT_LE(descriptionBuildBytes(*odd), descriptionBuildBudget(QFileInfo(absurd).size()));
}

TEST(ModelRegistry, ModelsAreBuiltWhenFirstAskedForAndOnlyFromTheWinningFile)
{
    // A run without "~" costs a warning that only building finds: it shows when a file is built.
    auto describeWithRun = [](int modelNumber, const QString &name) {
        return describe(modelNumber, 0, name,
                        QStringLiteral("<Category Name=\"%1\"><Item Address=\"10\" Length=\"1\" Name=\"{0}\""
                                       " Continue=\"5\"/></Category>")
                            .arg(name));
    };
    auto built = [](const QString &path, const QString &name) {
        return path + QStringLiteral(" category \"%1\": range \"5\" has no \"~\", read as 5~5").arg(name);
    };
    DescriptionFolder first;
    const QString asked = first.write(QStringLiteral("asked.xml"), describeWithRun(1, QStringLiteral("Asked")));
    const QString unasked = first.write(QStringLiteral("unasked.xml"), describeWithRun(2, QStringLiteral("Unasked")));
    const QString gone = first.write(QStringLiteral("gone.xml"), describeWithRun(3, QStringLiteral("Gone")));
    first.write(QStringLiteral("replaced.xml"), describeWithRun(4, QStringLiteral("Replaced")));
    DescriptionFolder second;
    const QString winner = second.write(QStringLiteral("winner.xml"), describeWithRun(4, QStringLiteral("Winner")));

    QvxModelRegistry registry;
    WarningCapture capture;
    registry.load(first.path(), false);
    registry.load(second.path(), true);
    EXPECT_TRUE(capture.warnings.isEmpty()) << capture.warnings.join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(registry.versions().keys(), (QList<quint16>{1, 2, 3, 4}));

    const QvxDeviceModel *model = registry.find(1, 0);
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(model->name, QStringLiteral("Asked"));
    EXPECT_EQ(capture.warnings, QStringList{built(asked, QStringLiteral("Asked"))});
    EXPECT_EQ(registry.find(1, 7), model); // kept: not built again
    EXPECT_EQ(capture.warnings.size(), 1);

    capture.warnings.clear();
    const QvxDeviceModel *replacement = registry.find(4, 0);
    ASSERT_NE(replacement, nullptr);
    EXPECT_EQ(replacement->name, QStringLiteral("Winner"));
    EXPECT_EQ(capture.warnings, QStringList{built(winner, QStringLiteral("Winner"))});

    // What needs every model builds the rest, each once; a file gone since the start costs its warning then.
    capture.warnings.clear();
    QFile::remove(gone);
    const QStringList names = registry.visibleItemNames();
    EXPECT_EQ(names, (QStringList{QStringLiteral("Asked 5"), QStringLiteral("Unasked 5"), QStringLiteral("Winner 5")}));
    EXPECT_EQ(capture.warnings,
              (QStringList{built(unasked, QStringLiteral("Unasked")), gone + QStringLiteral(" open failed")}));
    EXPECT_EQ(registry.find(3, 0), nullptr);
    EXPECT_EQ(registry.models().keys(), (QList<QvxModelKey>{{1, 0}, {2, 0}, {4, 0}}));
    EXPECT_EQ(registry.visibleItemNames(), names);
    EXPECT_EQ(capture.warnings.size(), 2);
}

// A file of the working folder may become anything between the start's look
// and the model's build. One that became a FIFO must not hold the build (and
// the command that asked for it) until some writer comes: it is refused at
// once with the warning that names it, and the other models still build.
TEST(ModelRegistry, AFileThatBecameAFifoBeforeItsBuildIsRefusedAtOnce)
{
    IndexedPair pair(describe(61001, 0, QStringLiteral("Swapped")));
    ASSERT_TRUE(pair.capture.warnings.isEmpty()) << pair.capture.warnings.join(QLatin1Char('\n')).toStdString();
    QvxModelRegistry &registry = pair.registry;
    const QString &swapped = pair.first;

    ASSERT_TRUE(QFile::remove(swapped));
    ASSERT_EQ(::mkfifo(QFile::encodeName(swapped).constData(), 0600), 0);
    // Built on another thread, so that a build that waits on the FIFO fails
    // the test (and is let go by a writer) instead of hanging it.
    std::promise<const QvxDeviceModel *> built;
    std::future<const QvxDeviceModel *> answer = built.get_future();
    std::thread builder([&] { built.set_value(registry.find(61001, 0)); });
    const bool ended = answer.wait_for(std::chrono::seconds(120)) == std::future_status::ready;
    if (!ended) {
        const int writer = ::open(QFile::encodeName(swapped).constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (writer >= 0)
            ::close(writer);
    }
    builder.join();
    ASSERT_TRUE(ended) << "the build waited on the FIFO";
    EXPECT_EQ(answer.get(), nullptr);
    EXPECT_EQ(pair.capture.warnings, QStringList{swapped + QStringLiteral(" open failed")});
    pair.expectSecondBuilds();
}

// A file of the working folder rewritten between the start's look and the
// model's build describes some other key now, or no device at all: what it
// holds now is not the description of the key it was indexed under, and is
// never used for a device of that model. One warning names the file.
TEST(ModelRegistry, AFileWhoseKeyChangedBeforeItsBuildIsNotUsedForItsOldKey)
{
    struct Case
    {
        const char *what;
        QByteArray now;
        const char *reason;
    };
    const Case cases[] = {
        {"another model", describe(4243, 0, QStringLiteral("Other")), "it now describes model 4243 from firmware 0"},
        {"another minimum version", describe(4242, 5, QStringLiteral("Later")),
         "it now describes model 4242 from firmware 5"},
        {"no device", "<Other ModelNumber=\"4242\"/>", "its root is no longer \"Device\""},
    };
    for (const Case &c : cases) {
        IndexedPair pair(describe(4242, 0, QStringLiteral("Indexed")));
        ASSERT_TRUE(pair.capture.warnings.isEmpty()) << pair.capture.warnings.join(QLatin1Char('\n')).toStdString();
        QvxModelRegistry &registry = pair.registry;
        const QStringList &warnings = pair.capture.warnings;

        pair.work.writeOverride(QStringLiteral("a.xml"), c.now);
        EXPECT_EQ(registry.find(4242, 7), nullptr) << c.what;
        EXPECT_EQ(warnings,
                  QStringList{pair.first + QStringLiteral(" is not used for model 4242 from firmware 0, which it"
                                                          " described when the folder was read: ")
                              + QLatin1String(c.reason)})
            << c.what;
        EXPECT_EQ(registry.find(4243, 0), nullptr) << c.what << ": only what the start indexed is found";
        EXPECT_EQ(registry.find(4242, 7), nullptr) << c.what;
        EXPECT_EQ(warnings.size(), 1) << c.what << ": warned once";
        pair.expectSecondBuilds();
    }
}

// Whatever else stands under a name of the folder is passed over, each entry
// with one warning that says what it is; nothing of it is opened (a FIFO
// would hold the start until some writer came), and the files beside it load.
TEST(ModelRegistry, EntriesThatAreNoRegularFileAreNamedInOneWarningEach)
{
    DescriptionFolder folder;
    folder.write(QStringLiteral("good.xml"), describe(61002, 0, QStringLiteral("Kept")));
    struct Case
    {
        QString name;
        std::function<bool(const QString &)> make;
        QString reason;
    };
    const Case cases[] = {
        {QStringLiteral("a-fifo.xml"),
         [](const QString &path) { return ::mkfifo(QFile::encodeName(path).constData(), 0600) == 0; },
         QStringLiteral("a FIFO, not a regular file")},
        {QStringLiteral("b-folder.xml"), [](const QString &path) { return QDir().mkdir(path); },
         QStringLiteral("a folder, not a regular file")},
        {QStringLiteral("c-zero.xml"), [](const QString &path) { return QFile::link(QStringLiteral("/dev/zero"), path); },
         QStringLiteral("a link to a device, not a regular file")},
        {QStringLiteral("d-gone.xml"),
         [](const QString &path) { return QFile::link(path + QStringLiteral(".missing"), path); },
         QStringLiteral("a link to nothing")},
        {QStringLiteral("e-folder-link.xml"),
         [&folder](const QString &path) { return QFile::link(folder.path() + QStringLiteral("/b-folder.xml"), path); },
         QStringLiteral("a link to a folder, not a regular file")},
    };
    QStringList expected;
    for (const Case &c : cases) {
        const QString path = folder.path() + QLatin1Char('/') + c.name;
        ASSERT_TRUE(c.make(path)) << c.name.toStdString();
        expected.append(path + QStringLiteral(" skipped: ") + c.reason);
    }
    for (bool atOnce : {false, true}) {
        QvxModelRegistry registry;
        QStringList names;
        WarningCapture capture;
        registry.load(folder.path(), atOnce ? &names : nullptr, true);
        EXPECT_EQ(capture.warnings, expected) << "at once: " << atOnce;
        const QvxDeviceModel *kept = registry.find(61002, 0);
        ASSERT_NE(kept, nullptr) << "at once: " << atOnce;
        EXPECT_EQ(kept->name, QStringLiteral("Kept"));
    }
}

// A name on disk is bytes: one that is not UTF-8 (a file copied from another
// system, named in Latin-1) is listed like any other, its description used and
// its faults named, the bytes that are not UTF-8 shown escaped.
TEST(ModelRegistry, NamesThatAreNotUtf8AreReadAndNamedWithTheirBytesEscaped)
{
    DescriptionFolder folder;
    const QByteArray at = QFile::encodeName(folder.path()) + '/';
    // Qt's removal of the folder would not see these names either.
    const auto cleanup = qScopeGuard([&at] {
        for (const char *name : {"h\xff.xml", "broken\xfe.xml", "f\xfd.xml"})
            ::unlink((at + name).constData());
    });
    const auto writeNamed = [&at](const QByteArray &name, const QByteArray &content) {
        const int fd = ::open((at + name).constData(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        const bool written = fd >= 0 && ::write(fd, content.constData(), size_t(content.size())) == content.size();
        if (fd >= 0)
            ::close(fd);
        return written;
    };
    ASSERT_TRUE(writeNamed("h\xff.xml", describe(61003, 0, QStringLiteral("Latin"))));
    ASSERT_TRUE(writeNamed("broken\xfe.xml", "<Device ModelNumber=\"61004\">"));
    ASSERT_EQ(::mkfifo((at + "f\xfd.xml").constData(), 0600), 0);
    for (bool atOnce : {false, true}) {
        SCOPED_TRACE(atOnce ? "built at once" : "indexed");
        QvxModelRegistry registry;
        QStringList names;
        WarningCapture capture;
        registry.load(folder.path(), atOnce ? &names : nullptr, true);
        const QvxDeviceModel *latin = registry.find(61003, 0);
        ASSERT_NE(latin, nullptr);
        EXPECT_EQ(latin->name, QStringLiteral("Latin"));
        ASSERT_EQ(capture.warnings.size(), 2) << capture.warnings.join('\n').toStdString();
        EXPECT_EQ(capture.warnings.at(0), folder.path() + QStringLiteral("/f\\xFD.xml skipped: a FIFO, not a regular file"));
        EXPECT_TRUE(capture.warnings.at(1).startsWith(folder.path() + QStringLiteral("/broken\\xFE.xml parse failed,")))
            << capture.warnings.at(1).toStdString();
    }
}

// A folder that is not there is no error; one that cannot be listed (here a
// file under the folder's name) is said to be, never passed over unsaid.
TEST(ModelRegistry, AFolderThatCannotBeListedIsSaidToBe)
{
    DescriptionFolder folder;
    const QString file = folder.write(QStringLiteral("xml"), "not a folder");
    const struct
    {
        QString directory;
        QStringList warnings;
    } cases[] = {
        {folder.path() + QStringLiteral("/missing"), {}},
        {file, {file + QStringLiteral(" cannot be listed: Not a directory")}},
    };
    for (const auto &c : cases) {
        QvxModelRegistry registry;
        WarningCapture capture;
        registry.load(c.directory, true);
        EXPECT_EQ(capture.warnings, c.warnings) << c.directory.toStdString();
        EXPECT_TRUE(registry.models().isEmpty());
    }
}

// A regular file whose read waits for news, as the kernel's log under /proc
// does, is read without waiting, at start and when the model is built at
// once: one warning names it, and the description beside it loads.
TEST(ModelRegistry, AFileWhoseReadWouldWaitIsSkippedAtOnce)
{
    const QByteArray kernelLog = "/proc/kmsg";
    const int probe = ::open(kernelLog.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (probe < 0)
        GTEST_SKIP() << "no kernel log to read here";
    ::close(probe);
    DescriptionFolder folder;
    folder.write(QStringLiteral("good.xml"), describe(61002, 0, QStringLiteral("Kept")));
    const QString log = folder.path() + QStringLiteral("/kernel.xml");
    ASSERT_TRUE(QFile::link(QString::fromLatin1(kernelLog), log));
    for (bool atOnce : {false, true}) {
        QvxModelRegistry registry;
        QStringList names;
        WarningCapture capture;
        // Loaded on another thread, so that a load that waits for the log
        // fails the test instead of hanging it. A read of the log never comes
        // to an end (news only lets it read on), so such a load cannot be let
        // go: the test program ends there, saying why.
        std::promise<void> loaded;
        std::future<void> done = loaded.get_future();
        std::thread loader([&] {
            registry.load(folder.path(), atOnce ? &names : nullptr, true);
            loaded.set_value();
        });
        if (done.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
            std::fprintf(stderr, "%s: the load waited for the kernel log\n",
                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
            std::_Exit(1);
        }
        loader.join();
        ASSERT_EQ(capture.warnings.size(), 1) << capture.warnings.join(QLatin1Char('\n')).toStdString();
        EXPECT_TRUE(capture.warnings.at(0).startsWith(log + QStringLiteral(" read failed: ")))
            << capture.warnings.at(0).toStdString();
        const QvxDeviceModel *kept = registry.find(61002, 0);
        ASSERT_NE(kept, nullptr);
        EXPECT_EQ(kept->name, QStringLiteral("Kept"));
    }
}

TEST(ModelRegistry, VisibleItemNamesAreUniqueAndSortedByCodeUnit)
{
    DescriptionFolder folder;
    folder.write(QStringLiteral("a.xml"),
                 describe(1, 0, QStringLiteral("A"),
                          visible(QStringLiteral("torque"), 1) + visible(QStringLiteral("Torque Enable"), 2)
                              + visible(QStringLiteral("Secret"), 3, true) + visible(QStringLiteral("Zeta"), 4)));
    folder.write(QStringLiteral("b.xml"),
                 describe(2, 0, QStringLiteral("B"),
                          visible(QStringLiteral("Torque Enable"), 2, true) + visible(QStringLiteral("Secret"), 3)
                              + QStringLiteral("<Category Name=\"Slot\"><Item Address=\"10\" Length=\"1\""
                                               " Name=\"{0}\" Continue=\"1~2\"/></Category>")));
    folder.write(QStringLiteral("c.xml"), describe(3, 0, QStringLiteral("C"), visible(QStringLiteral("Hidden Only"), 1, true)));
    QvxModelRegistry registry;
    registry.load(folder.path(), false);
    EXPECT_EQ(registry.visibleItemNames(),
              (QStringList{QStringLiteral("Secret"), QStringLiteral("Slot 1"), QStringLiteral("Slot 2"),
                           QStringLiteral("Torque Enable"), QStringLiteral("Zeta"), QStringLiteral("torque")}));
}

TEST(ModelRegistry, ClearFreesEveryModelButKeepsTheVersionLists)
{
    QvxModelRegistry empty;
    EXPECT_EQ(empty.find(0, 0), nullptr);
    EXPECT_TRUE(empty.visibleItemNames().isEmpty());
    WarningCapture capture;
    empty.load(QStringLiteral("/nonexistent/folder"), false);
    EXPECT_TRUE(capture.warnings.isEmpty());

    QvxModelRegistry registry;
    registry.load(kBuiltIn, false);
    ASSERT_NE(registry.find(1020, 53), nullptr);
    registry.clear();
    EXPECT_EQ(registry.find(1020, 53), nullptr);
    EXPECT_EQ(registry.find(0, 0), nullptr);
    EXPECT_TRUE(registry.models().isEmpty());
    EXPECT_TRUE(registry.visibleItemNames().isEmpty());
    EXPECT_EQ(registry.versions().value(1020), (QList<int>{0, 53}));
}

TEST(ModelRegistry, ItemsHiddenBehindALaterItemAtTheirAddressAreFreedToo)
{
    // The sanitizer's leak check fails this test if the first item outlives the registry.
    DescriptionFolder folder;
    folder.write(QStringLiteral("a.xml"),
                 describe(1, 0, QStringLiteral("A"), visible(QStringLiteral("First"), 7) + visible(QStringLiteral("Second"), 7)));
    QvxModelRegistry registry;
    registry.load(folder.path(), false);
    const QvxDeviceModel *model = registry.find(1, 0);
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(model->itemsByAddress.size(), 1);
    EXPECT_EQ(model->items.size(), 2);
    registry.clear();
}

TEST(BuiltInDescriptions, LoadWithoutWarningsAndCoverEveryKind)
{
    QvxModelRegistry registry;
    QStringList names;
    WarningCapture capture;
    registry.load(kBuiltIn, &names, false);
    EXPECT_TRUE(capture.warnings.isEmpty()) << capture.warnings.join(QLatin1Char('\n')).toStdString();
    EXPECT_FALSE(names.isEmpty());

    QMap<QString, QSet<quint16>> modelsByKind;
    for (auto it = registry.models().cbegin(); it != registry.models().cend(); ++it) {
        const QvxDeviceModel &model = it.value();
        modelsByKind[model.type].insert(model.modelNumber);
        EXPECT_FALSE(model.items.isEmpty()) << model.name.toStdString();
        EXPECT_GT(model.tableSize, 0) << model.name.toStdString();
        EXPECT_LE(model.tableSize, 2020) << model.name.toStdString();
        EXPECT_NE(model.itemsByName.value(kItemModelNumber), nullptr) << model.name.toStdString();
        EXPECT_EQ(model.itemsByName.value(kItemModelNumber)->address, 0) << model.name.toStdString();
        EXPECT_NE(model.itemsByName.value(kItemBaudRateBus), nullptr) << model.name.toStdString();
        for (const QvxErrorCode &code : model.errorCodes)
            EXPECT_FALSE(code.name.isEmpty()) << model.name.toStdString();
    }
    EXPECT_GE(modelsByKind.value(kDeviceTypeProtocol2).size(), 2);
    EXPECT_GE(modelsByKind.value(kDeviceTypeProtocol1).size(), 1);
    EXPECT_GE(modelsByKind.value(kDeviceTypeModbus).size(), 1);
    ASSERT_GE(modelsByKind.value(kDeviceTypeController).size(), 1);
    for (quint16 board : modelsByKind.value(kDeviceTypeController))
        EXPECT_TRUE(kControllerModelNumbers.contains(board)) << board;

    // A protocol 2.0 servo with two descriptions that differ by minimum version.
    bool twoVersions = false;
    for (quint16 number : modelsByKind.value(kDeviceTypeProtocol2))
        twoVersions = twoVersions || registry.versions().value(number).size() >= 2;
    EXPECT_TRUE(twoVersions);

    // The fallback is entered under model number 0.
    const QvxDeviceModel *fallback = registry.find(0, 0);
    ASSERT_NE(fallback, nullptr);
    EXPECT_TRUE(fallback->cautionEn.startsWith(QStringLiteral("This device")));

    bool master = false;
    bool modbusCommands = false;
    bool indirect = false;
    for (const QvxDeviceModel &model : registry.models()) {
        if (model.isMaster) {
            master = true;
            EXPECT_EQ(model.baudRateBusAddress, model.itemsByName.value(kItemBaudRateBus)->address);
            EXPECT_NE(model.baudRateQvxAddress, 0);
        }
        if (model.type == kDeviceTypeModbus) {
            modbusCommands = model.modbusCommand != 0 && model.modbusResetRegister != 0;
            EXPECT_NE(model.itemsByName.value(kItemProtocolType), nullptr);
        }
        if (model.itemsByName.contains(kItemIndirectAddress + QStringLiteral(" 1"))
            && model.itemsByName.contains(kItemIndirectData + QStringLiteral(" 1")))
            indirect = true;
    }
    EXPECT_TRUE(master);
    EXPECT_TRUE(modbusCommands);
    EXPECT_TRUE(indirect);
}

TEST(BuiltInDescriptions, IndexMadeByTheBuildMatchesTheFilesCarried)
{
    QMap<QString, QvxModelKey> carried;
    QDirIterator it(kBuiltIn, QDir::Files);
    while (it.hasNext()) {
        const QString path = it.next();
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
        const QvxDescriptionHeader header = readDescriptionHeader(file);
        EXPECT_TRUE(header.wellFormed && header.device) << path.toStdString();
        carried.insert(it.fileName(), header.key);
    }
    QMap<QString, QvxModelKey> indexed;
    for (int i = 0; i < kBuiltInDescriptionCount; ++i)
        indexed.insert(QString::fromLatin1(kBuiltInDescriptions[i].fileName),
                       {kBuiltInDescriptions[i].modelNumber, kBuiltInDescriptions[i].minimumVersion});
    EXPECT_EQ(indexed.keys(), carried.keys());
    EXPECT_TRUE(indexed == carried);
}

TEST(BuiltInDescriptions, ServosHaveTheItemsTheDeviceOperationsLookUp)
{
    QvxModelRegistry registry;
    registry.load(kBuiltIn, false);
    const QStringList everyServo{kItemModelNumber, kItemTorqueEnable, kItemPresentPosition, kItemGoalPosition,
                                 kItemPresentInputVoltage};
    for (const QvxDeviceModel &model : registry.models()) {
        const bool servo = model.type == kDeviceTypeProtocol1 || model.type == kDeviceTypeProtocol2
                        || model.type == kDeviceTypeModbus;
        if (!servo || model.isMaster) // a master hand has joints, not one position
            continue;
        for (const QString &name : everyServo)
            EXPECT_NE(model.itemsByName.value(name), nullptr) << model.name.toStdString() << ": " << name.toStdString();
        EXPECT_FALSE(model.firmwarePath.isEmpty()) << model.name.toStdString();
        EXPECT_NE(model.latestFirmwareVersion, 0) << model.name.toStdString();
        EXPECT_FALSE(model.modes.isEmpty()) << model.name.toStdString();
        // Labels of enumerated items cover their range, so every value has a name.
        for (const QvxControlItem *item : model.itemsByAddress) {
            if (item->ui == 2 || item->ui == 3) {
                EXPECT_EQ(item->labelEntryCount(), item->max.toInt() - item->min.toInt() + 1)
                    << model.name.toStdString() << ": " << item->name.toStdString();
            }
        }
    }
}
