// Bulk reads of four servos polled on while some of their answers come late,
// through the real serial path: the library's bulk read and the multi-graph's
// polls of a serial transport. Each poll gives every servo a value of its
// own before it goes, so a late answer carries the value of the poll it
// answered: no cell may ever show it. A late row (servo 2 late, the servos
// behind it in the row answering right behind it), two late rows in a row,
// and late answers that keep their own time (as a relay's may) all end with
// every cell either its own poll's value or empty. LATE_ROW_VERBOSE=1 prints
// every poll's cells.
#include "comm/CommResult.h"
#include "comm/QvxPort.h"
#include "comm/QvxProtocol2.h"
#include "tests/comm/EngineOnBus.h"
#include "tests/comm/ManualClock.h"
#include "tests/comm/PortOnBus.h"
#include "tests/support/CaseTable.h"

#include <gtest/gtest.h>

#include <functional>
#include <iostream>

namespace {

constexpr int kServos = 4;
constexpr int kAddress = 132;

// The value servo `id` holds while poll `poll` is asked.
QByteArray valueOf(int poll, int id)
{
    const quint32 v = quint32(poll) * 16 + quint32(id);
    QByteArray bytes(4, '\0');
    for (int k = 0; k < 4; ++k)
        bytes[k] = char((v >> (8 * k)) & 0xFF);
    return bytes;
}

// What became of one servo's cell in one poll.
struct Cell
{
    int result = COMM_RX_TIMEOUT;
    QByteArray data;
};

struct LateCase
{
    const char *what;
    int polls;
    // The servo whose answer to `poll` comes `ms` late, 0 when none.
    std::function<int(int poll, int *ms)> late;
    bool apart; // a late answer keeps its own time instead of holding those behind it
};

const LateCase kLateCases[] = {
    {"servo 2 late every tenth poll, the row behind it", 60,
     [](int poll, int *ms) {
         *ms = 176 + poll % 5;
         return poll % 10 == 3 ? 2 : 0;
     },
     false},
    {"servo 1 late on two polls in a row", 40,
     [](int poll, int *ms) {
         *ms = 200;
         return poll == 5 || poll == 6 || poll == 25 || poll == 26 ? 1 : 0;
     },
     false},
    {"servo 3 late every seventh poll, keeping its own time", 60,
     [](int poll, int *ms) {
         *ms = 150 + 10 * (poll % 3);
         return poll % 7 == 2 ? 3 : 0;
     },
     true},
};

void PrintTo(const LateCase &c, std::ostream *os)
{
    *os << c.what;
}

// Polls as the case says: `poll` asks the row once and gives each servo's cell.
void expectEveryCellItsOwnOrEmpty(sim::SimBus &bus, const LateCase &c,
                                  const std::function<QList<Cell>()> &poll)
{
    int wrong = 0;
    int filled = 0;
    for (int i = 0; i < c.polls; ++i) {
        for (int id = 1; id <= kServos; ++id)
            bus.setMemory(quint8(id), kAddress, valueOf(i, id));
        int lateMs = 0;
        const int lateServo = c.late(i, &lateMs);
        if (lateServo != 0) {
            const bool apart = c.apart;
            bus.setFaults(quint8(lateServo), [&] {
                sim::Faults f;
                f.delayMs = lateMs;
                f.delayApart = apart;
                return f;
            }());
        }
        const QList<Cell> cells = poll();
        if (lateServo != 0)
            bus.setFaults(quint8(lateServo), sim::Faults{}); // that answer only
        ASSERT_EQ(cells.size(), kServos) << "poll " << i;
        if (qEnvironmentVariableIsSet("LATE_ROW_VERBOSE")) {
            std::string line = "poll " + std::to_string(i) + ":";
            for (const Cell &cell : cells)
                line += " " + std::to_string(cell.result) + "/" + cell.data.toHex().toStdString();
            std::cout << line << std::endl;
        }
        for (int k = 0; k < kServos; ++k) {
            const Cell &cell = cells.at(k);
            if (cell.result != COMM_OK)
                continue;
            ++filled;
            if (cell.data != valueOf(i, k + 1)) {
                ++wrong;
                ADD_FAILURE() << "poll " << i << ", servo " << k + 1 << ": " << cell.data.toHex(' ').toStdString()
                              << " where " << valueOf(i, k + 1).toHex(' ').toStdString() << " or nothing was due";
            }
        }
    }
    EXPECT_EQ(wrong, 0);
    // The row goes on: most cells are filled.
    EXPECT_GE(filled, c.polls * kServos / 2);
}

class LateRows : public ::testing::TestWithParam<LateCase>
{};

} // namespace

TEST_P(LateRows, TheBulkReadShowsEachServoItsOwnPollsValueOrNothing)
{
    EngineOnBus<QvxProtocol2> b;
    b.engine.line().setExtraLatency(0); // windows as short as the line allows: the late answers miss them
    for (int id = 1; id <= kServos; ++id)
        b.bus.addDevice(sim::Device::protocol2(quint8(id), 1020, 53));
    ASSERT_TRUE(b.open());
    QList<QvxProtocol::BulkReadParam> row;
    for (int id = 1; id <= kServos; ++id)
        row.append({id, kAddress, 4});
    expectEveryCellItsOwnOrEmpty(b.bus, GetParam(), [&] {
        QList<QvxProtocol::BulkReadResult> results;
        b.engine.bulkRead(row, &results);
        QList<Cell> cells;
        for (const auto &r : std::as_const(results))
            cells.append({r.result, r.data});
        return cells;
    });
}

TEST_P(LateRows, TheMultiGraphShowsEachServoItsOwnPollsValueOrNothing)
{
    PortOnBus b;
    ManualClock clock; // each poll is due when the test asks it
    b.port->setEngineClock(&clock);
    for (int id = 1; id <= kServos; ++id)
        b.bus.addDevice(sim::Device::protocol2(quint8(id), 1020, 53));
    ASSERT_TRUE(b.open());
    b.port->setTimeout(0);
    qvx::MultiGraphReadParams params;
    for (int id = 1; id <= kServos; ++id)
        params[id] = qvx::MultiGraphReadParam{uchar(id), kAddress, kAddress + 3, 4};
    b.port->startMultiGraph(params, 10);
    b.port->stopMultiGraph(); // polled by hand below
    QList<Cell> cells;
    QObject::connect(b.port.get(), &QvxComm::multiGraphReadCompleted,
                     [&](int, const qvx::MultiGraphReadResults &results, qlonglong) {
                         cells.clear();
                         for (const auto &r : results)
                             cells.append({r.result, r.data});
                     });
    expectEveryCellItsOwnOrEmpty(b.bus, GetParam(), [&] {
        cells.clear();
        clock.advance(10);
        b.port->onMultiGraphTimer();
        return cells;
    });
}

INSTANTIATE_TEST_SUITE_P(Cases, LateRows, ::testing::ValuesIn(kLateCases), CaseNamedByWhat());
