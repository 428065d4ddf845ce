#pragma once
// The console's "update" against the simulated bus: the console runs with a
// home folder of its own, so the update takes the program's own image.

#include "console/app/Commander.h"
#include "tests/sim/SimBus.h"
#include "tests/support/KeyPipe.h"
#include "tests/support/OutputCapture.h"

#include <QDir>
#include <QStandardPaths>
#include <QStringList>
#include <gtest/gtest.h>

// The bus of the update tests: the servo that is updated, another beside it
// that hears nothing of the update, and a controller board in front.
inline constexpr quint8 kServo = 1;
inline constexpr quint8 kOtherServo = 2;
inline constexpr quint8 kBoard = 200;

class ConsoleUpdate : public ::testing::Test
{
protected:
    void SetUp() override
    {
        QDir(QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation) + "/Quorvex Zephlet2/externalBIN")
            .removeRecursively();
    }

    // The console run on `typed`, with the reply timeout that gives the
    // simulated devices the update tests' slack in front; what it printed.
    static QByteArray runConsole(const QByteArray &typed)
    {
        OutputCapture output;
        KeyPipe keys;
        Commander commander(keys.keys());
        keys.send("timeout " + QByteArray::number(sim::kLookSlackMs) + "\n" + typed);
        keys.closeWriter();
        commander.run();
        return output.take();
    }

    // The lines of the bus's instructions, in arrival order.
    static QStringList heard(const sim::SimBus &bus)
    {
        QStringList lines;
        for (const sim::Instruction &in : bus.received())
            lines << in.logLine();
        return lines;
    }
};
