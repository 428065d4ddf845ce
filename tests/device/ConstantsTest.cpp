/*
 * Pins the shape and contents of the constant tables the program shares: baud register maps for
 * both protocols, baud choices with their display names, device error names, the data directory,
 * the model tables, the graph and command lists, and item-name texts. Each test reads the tables
 * directly and checks sizes, order or sample entries. No test depends on another, so they may run
 * in any order.
 */
#include "device/BaseConstants.h"
#include "device/BaudConstants.h"
#include "device/ConsoleConstants.h"
#include "device/DeviceConstants.h"
#include "device/ModelTableConstants.h"
#include "tests/support/QtPrinters.h"

#include <QDir>
#include <QRegularExpression>
#include <QSet>
#include <QStandardPaths>
#include <gtest/gtest.h>

TEST(ConstantTables, BaudRegisterMapsAreExactInverses)
{
    ASSERT_EQ(kBaudRateByRegister2.size(), 10);
    ASSERT_EQ(kRegisterByBaudRate2.size(), 10);
    // Both maps hold ten entries, so finding each forward pair again in reverse proves they are
    // exact inverses. The 0xFF default turns a missing reverse entry into a mismatch, unless the
    // key is itself 0xFF.
    for (auto it = kBaudRateByRegister2.cbegin(); it != kBaudRateByRegister2.cend(); ++it)
        EXPECT_EQ(kRegisterByBaudRate2.value(it.value(), 0xFF), it.key()) << it.value();
}

TEST(ConstantTables, Protocol1RegisterMapHasNoEntryForUnknownValue)
{
    EXPECT_FALSE(kBaudRateByRegister1.contains(3));
    // A register with no entry reads as 0 through value(), not as any real rate.
    EXPECT_EQ(kBaudRateByRegister1.value(3), 0);
    // Keys ascend as unsigned bytes: 207 and 252 come after 34.
    EXPECT_EQ(kBaudRateByRegister1.keys(), (QList<quint8>{0, 1, 16, 34, 207, 252}));
}

TEST(ConstantTables, BaudChoicesPairWithTheirNames)
{
    ASSERT_EQ(kBaudRates.size(), 9);
    ASSERT_EQ(kBaudRateNames.size(), 9);
    EXPECT_FALSE(kBaudRates.contains(10500000));
    // A name is found by its rate's index in kBaudRates, so the two lists must keep the same order
    // and length.
    EXPECT_EQ(kBaudRateNames.at(kBaudRates.indexOf(1000000)), QStringLiteral("1Mbps"));
    EXPECT_EQ(kBaudRateNames.at(kBaudRates.indexOf(4500000)), QStringLiteral("4.5Mbps"));
}

TEST(ConstantTables, ErrorNameTablesIndexAsTheDeviceReportsThem)
{
    ASSERT_EQ(kProtocol2ErrorNames.size(), 8);
    ASSERT_EQ(kProtocol1ErrorBitNames.size(), 8);
    ASSERT_EQ(kModbusExceptionNames.size(), 8);
    const quint8 error = 0x85; // bit 7 is the alert flag
    // 0x85 masked with 0x7F gives 5, and the table starts at error 1, so entry 4 names it.
    EXPECT_EQ(kProtocol2ErrorNames.at((error & 0x7F) - 1), QStringLiteral("Data Length"));
    // Protocol 1.0 keeps an empty name for bit 7, so its list still has eight slots indexed by bit
    // number.
    EXPECT_TRUE(kProtocol1ErrorBitNames.at(7).isEmpty());
    EXPECT_EQ(kModbusExceptionNames.at(0), QStringLiteral("Function"));
}

TEST(ConstantTables, DataDirectoryIsDocumentsFolderPlusOurName)
{
    const QString docs = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    // The directory follows the platform's documents location, with a fixed folder name joined
    // after a slash.
    EXPECT_EQ(kDataDirectory, docs + QStringLiteral("/Quorvex Zephlet2"));
}

TEST(ConstantTables, ModelTablesHaveTheirShape)
{
    EXPECT_EQ(kModelNames.size(), 25);
    // Building a set from the names proves that all 25 are distinct.
    EXPECT_EQ(QSet<QString>(kModelNames.begin(), kModelNames.end()).size(), 25);
    ASSERT_EQ(kSeriesModelTable.size(), 106);
    // Group sizes, in order; a group is a run of rows with one product-line name.
    QList<int> groups;
    QString line;
    // A group starts whenever the line name differs from the previous row's, so rows of one line
    // must be contiguous. A line split in two would show as two groups and fail the comparison.
    for (const auto &row : kSeriesModelTable) {
        if (row.first != line) {
            groups.append(0);
            line = row.first;
        }
        ++groups.last();
    }
    EXPECT_EQ(groups, (QList<int>{24, 33, 6, 7, 3, 1, 2, 4, 17, 5, 1, 3}));
    // Row 103 opens the final group of three rows.
    EXPECT_EQ(kSeriesModelTable.at(103).second, kControllerBoardName); // controller boards close the table
}

TEST(ConstantTables, GraphAndCommandLists)
{
    EXPECT_EQ(kGraphItemNames.size(), 17);
    EXPECT_EQ(kGoalItemNames.size(), 5);
    ASSERT_EQ(kGraphColors.size(), 20);
    for (const QString &c : kGraphColors)
        EXPECT_TRUE(QRegularExpression(QStringLiteral("^#[0-9A-F]{6}$")).match(c).hasMatch()) << c.toStdString();
    ASSERT_EQ(kCommandNames.size(), 20);
    QStringList sorted = kCommandNames;
    // Sorting a copy and comparing it with the original proves the command list is kept in
    // ascending order.
    sorted.sort();
    EXPECT_EQ(sorted, kCommandNames);
    EXPECT_EQ(kPrompt, QStringLiteral(">>> "));
}

TEST(ConstantTables, ItemConstantNamesFollowTheirTexts)
{
    EXPECT_EQ(kItemBaudRateBus, QStringLiteral("Baud Rate (Bus)"));
    EXPECT_EQ(kItemSecondaryShadowId, QStringLiteral("Secondary(Shadow) ID"));
    EXPECT_EQ(kItemLedRed, QStringLiteral("LED Red"));
    EXPECT_EQ(kModeCurrentBasedPosition, QStringLiteral("Current-based Position"));
    EXPECT_EQ(kItemFingerTorqueEnable, QStringLiteral("Finger Torque Enable"));
}
