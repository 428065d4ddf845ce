// Every file that the licence and copyright texts send the reader to
// ("Full license text: COPYING.LESSER") is there: in the checkout, and in an
// installed tree beside the program, byte for byte the checkout's.
#include "tests/support/ChildProcess.h"
#include "tests/support/QtPrinters.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

QByteArray contents(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The files that the texts of "license", "copyright" and "--license" name.
QSet<QString> namedFiles()
{
    static const QRegularExpression naming(QStringLiteral("Full license text: (\\S+)$|^See (\\S+) for the full"),
                                           QRegularExpression::MultilineOption);
    QSet<QString> files;
    for (const QByteArray &argument : {QByteArray("license"), QByteArray("copyright"), QByteArray("--license")}) {
        const ProgramResult run = runProgram(qEnvironmentVariable("ZEPHLET_CLI"), {argument});
        EXPECT_EQ(run.exitCode, 0) << argument.toStdString();
        for (auto match = naming.globalMatch(QString::fromUtf8(run.out)); match.hasNext();) {
            const QRegularExpressionMatch m = match.next();
            files.insert(m.captured(1).isEmpty() ? m.captured(2) : m.captured(1));
        }
    }
    return files;
}

} // namespace

TEST(LicenseFiles, TheFilesTheTextsNameAreInTheCheckoutAndBesideTheInstalledProgram)
{
    const QSet<QString> files = namedFiles();
    ASSERT_EQ(files, QSet<QString>{QStringLiteral("COPYING.LESSER")});

    const QDir source(qEnvironmentVariable("ZEPHLET_SOURCE_DIR"));
    QTemporaryDir prefix;
    const ProgramResult install =
        runProgram(qEnvironmentVariable("ZEPHLET_CMAKE"),
                   {"--install", qEnvironmentVariable("ZEPHLET_BUILD_DIR").toUtf8(), "--prefix", prefix.path().toUtf8()});
    ASSERT_EQ(install.exitCode, 0) << install.out.toStdString() << install.err.toStdString();
    const QDir installed(prefix.filePath(QStringLiteral("bin")));
    ASSERT_TRUE(QFileInfo(installed.filePath(QStringLiteral("zephlet-cli"))).isExecutable())
        << install.out.toStdString();

    for (const QString &name : files) {
        SCOPED_TRACE(name.toStdString());
        const QByteArray text = contents(source.filePath(name));
        // The licence of the Qt libraries, as the texts say.
        EXPECT_TRUE(text.contains("GNU LESSER GENERAL PUBLIC LICENSE\n                       Version 3, 29 June 2007"))
            << "not in the checkout, or not the LGPL-3.0";
        EXPECT_TRUE(QFileInfo(installed.filePath(name)).isFile()) << "not beside the installed program";
        EXPECT_EQ(contents(installed.filePath(name)), text) << "beside the installed program, another text";
    }
}
