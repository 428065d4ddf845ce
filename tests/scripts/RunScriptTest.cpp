// scripts/run as a new user starts it, in a copy of the checkout's scripts
// with stand-ins for cmake, dpkg-query, apt-get and sudo: what the build and
// an installation say shows on standard error, and standard output is the
// program's own, byte for byte (.ci/run compares it exactly).
#include "tests/support/ChildProcess.h"
#include "tests/support/QtPrinters.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

bool writeScript(const QString &path, const QByteArray &text)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(text) == text.size()
           && file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

// Configures with a line; builds with a line per step and leaves behind a
// program that prints "the program" and its arguments, one a line.
const QByteArray kCmake = R"(#!/bin/sh
if [ "$1" = --build ]; then
  echo "[1/2] Building CXX object console/app/CMakeFiles/zephlet-cli.dir/main.cpp.o"
  echo "[2/2] Linking CXX executable console/app/zephlet-cli"
  mkdir -p "$2/console/app"
  printf '#!/bin/sh\nprintf "%%s\\n" "the program" "$@"\n' > "$2/console/app/zephlet-cli"
  chmod +x "$2/console/app/zephlet-cli"
else
  echo "-- Configuring done"
fi
)";
// What an installation says on standard output.
const QByteArray kAptGet = "#!/bin/sh\necho \"apt-get $1\"\n";
const QByteArray kSudo = "#!/bin/sh\nexec \"$@\"\n";

} // namespace

TEST(RunScript, ShowsTheBuildOnStandardErrorAndKeepsStandardOutputThePrograms)
{
    struct Case
    {
        const char *name;
        QByteArray dpkgQuery; // prints a package's status
        QStringList progress; // lines of standard error, in order
    };
    const Case cases[] = {
        {"every package there", "#!/bin/sh\nprintf 'install ok installed'\n",
         {"-- Configuring done", "[1/2] Building CXX object console/app/CMakeFiles/zephlet-cli.dir/main.cpp.o",
          "[2/2] Linking CXX executable console/app/zephlet-cli"}},
        {"packages to install", "#!/bin/sh\nprintf 'unknown ok not-installed'\n",
         {"apt-get update", "apt-get install", "-- Configuring done",
          "[2/2] Linking CXX executable console/app/zephlet-cli"}},
    };
    for (const Case &c : cases) {
        QTemporaryDir root;
        QDir(root.path()).mkpath(QStringLiteral("scripts"));
        QDir(root.path()).mkpath(QStringLiteral("tools"));
        const QString scripts = qEnvironmentVariable("ZEPHLET_SCRIPTS");
        for (const char *name : {"run", "deps"}) {
            QFile original(scripts + QLatin1Char('/') + QLatin1String(name));
            ASSERT_TRUE(original.open(QIODevice::ReadOnly)) << name;
            ASSERT_TRUE(writeScript(root.filePath(QStringLiteral("scripts/%1").arg(QLatin1String(name))),
                                    original.readAll()));
        }
        const QList<std::pair<const char *, QByteArray>> tools{
            {"cmake", kCmake}, {"dpkg-query", c.dpkgQuery}, {"apt-get", kAptGet}, {"sudo", kSudo}};
        for (const auto &[name, text] : tools)
            ASSERT_TRUE(writeScript(root.filePath(QStringLiteral("tools/%1").arg(QLatin1String(name))), text)) << name;

        const QByteArray path = QFile::encodeName(root.filePath(QStringLiteral("tools"))) + ':' + qgetenv("PATH");
        const ProgramResult run = runProgram(QStringLiteral("/usr/bin/env"),
                                             {"PATH=" + path, "bash", QFile::encodeName(root.filePath("scripts/run")),
                                              "--json", "-e", "close"});
        EXPECT_EQ(run.exitCode, 0) << c.name << ": " << run.err.toStdString();
        EXPECT_EQ(QString::fromUtf8(run.out), QStringLiteral("the program\n--json\n-e\nclose\n")) << c.name;
        // The progress lines, in order, among whatever else the build says.
        const QStringList err = QString::fromUtf8(run.err).split('\n');
        qsizetype at = 0;
        for (const QString &line : c.progress) {
            at = err.indexOf(line, at);
            EXPECT_GE(at, 0) << c.name << ": no \"" << line.toStdString() << "\" in order on standard error:\n"
                             << run.err.toStdString();
            if (at < 0)
                break;
        }
    }
}
