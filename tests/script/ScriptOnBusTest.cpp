// The program as automation runs it, against simulated devices on a
// pseudo-terminal (zephlet-sim): every device command in JSON and in text,
// every error code from its cause, permissions shown by the instructions the
// devices received, the packet trace with -v, and the signals.

#include "tests/sim/SimBus.h"
#include "tests/sim/SimModels.h"
#include "tests/sim/SimProgram.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/QtPrinters.h"

#include "platform/FileName.h"

#include <QThread>
#include <csignal>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>

namespace {

// ID 1 an AR-240 at firmware 53 with Present Position 2048; 2 silent; 4
// answers every instruction with "Instruction Error"; 5 a model without description.
const QStringList kDevices{"id=1,model=1020,fw=53,mem=132:00080000", "id=2,model=1020,fw=53,silent",
                           "id=4,model=1020,fw=53,error=2", "id=5,model=9999"};

// The device fields of ID 1 as they appear inside a JSON record, keys in alphabetical order.
const QByteArray kDevice1 = R"("firmware":53,"id":1,"model":"AR-240","model_number":1020)";
// The header line the text layouts print for ID 1.
const QByteArray kDeviceLine1 = "ID 1: AR-240 (model 1020, firmware 53)\n";

// googletest builds a fresh fixture for each test, so each test has its own simulator and
// instructions() covers every run made within that test.
class ScriptOnBus : public ::testing::Test
{
protected:
    // Runs the program with "open <pty> 1000000" as its first command, and
    // then a network delay that lets a loaded machine's late reply count (its
    // output line is not in the result).
    ProgramResult run(const QList<QByteArray> &commands, const QList<QByteArray> &flags = {}, bool open = true)
    {
        // Flags go before the -e commands; with open, the first two commands are the port open and
        // the network delay.
        QList<QByteArray> arguments = flags;
        if (open) {
            arguments << "-e" << "open " + sim.portName().toUtf8() + " 1000000";
            arguments << "-e" << "timeout " + QByteArray::number(sim::kReplySlackMs);
        }
        for (const QByteArray &command : commands)
            arguments << "-e" << command;
        // The program path comes from the ZEPHLET_CLI environment variable.
        ProgramResult result = runProgram(qEnvironmentVariable("ZEPHLET_CLI"), arguments);
        if (open) {
            // Removes the second output line, the delay command's result, so output starts with
            // the open record or line. For "A\nB\nC\n", first is 1 and second is 3, and remove(2,
            // 2) drops "B\n". With fewer than two lines nothing is removed.
            const qsizetype first = result.out.indexOf('\n');
            const qsizetype second = first < 0 ? -1 : result.out.indexOf('\n', first + 1);
            if (second > 0)
                result.out.remove(first + 1, second - first);
        }
        return result;
    }

    // The record the open command writes in JSON mode, carrying the simulator's port name.
    QByteArray openRecord() const
    {
        return R"({"command":"open","data":{"baudrate":1000000,"port":")" + sim.portName().toUtf8()
               + R"("},"success":true})" + "\n";
    }
    // The same result as the text layout prints it.
    QByteArray openLine() const { return "Port opened: " + sim.portName().toUtf8() + " at 1000000 bps.\n"; }

    // The instruction names the devices received, e.g. "PING", "WRITE".
    QByteArrayList instructions() const
    {
        QByteArrayList names;
        // Received lines look like "2.0 1 WRITE 41 00 01", so the third space-separated field is
        // the instruction name; value(2) gives an empty name for a shorter line.
        for (const QByteArray &line : sim.received())
            names.append(line.split(' ').value(2));
        return names;
    }

    SimProgram sim{kDevices};
};

// One device command with the flags it needs, its expected JSON record and text output, and the
// instruction it must send.
struct CommandCase
{
    QByteArray command;
    QList<QByteArray> flags;
    QByteArray json;
    QByteArray text;
    QByteArray instruction; // the last instruction the devices received
};

TEST_F(ScriptOnBus, DeviceCommandsInJsonAndInText)
{
    // In this order: the set changes what table and status would show.
    const CommandCase cases[] = {
        {"ping 1", {}, R"({"command":"ping","data":{)" + kDevice1 + R"(},"success":true})", kDeviceLine1, "PING"},
        {"scan 0-3",
         {},
         R"({"command":"scan","data":{"devices":[{)" + kDevice1 + R"(}],"range":{"end":3,"start":0}},"success":true})",
         "Scan range: 0-3\nDevices:\n  " + kDeviceLine1,
         "PING"},
        {"get 1 \"present position\"",
         {},
         R"({"command":"get","data":{"firmware":53,"id":1,"item":{"access":"r","address":132,"display_value":"180",)"
         R"("length":4,"memory":"ram","name":"Present Position","unit":"°","value":2048},"model":"AR-240",)"
         R"("model_number":1020},"success":true})",
         kDeviceLine1 + "Present Position: 180 °\n  Address: 132, length: 4, access: r, memory: ram\n",
         "READ"},
        {"table 1 60-70",
         {},
         R"({"command":"table","data":{"firmware":53,"id":1,"items":[)"
         R"({"access":"rw","active_flags":[],"address":60,"display_value":"None","length":1,"memory":"eeprom",)"
         R"("name":"Startup Configuration","unit":"","value":0},)"
         R"({"access":"rw","active_flags":[{"bit":2,"name":"Overheating Error"},{"bit":4,"name":"Electrical Shock )"
         R"(Error"},{"bit":5,"name":"Overload Error"}],"address":63,"display_value":"Overheating Error, Electrical )"
         R"(Shock Error, Overload Error","length":1,"memory":"eeprom","name":"Shutdown","unit":"","value":52},)"
         R"({"access":"rw","address":64,"display_value":"OFF","length":1,"memory":"ram","name":"Torque Enable",)"
         R"("unit":"","value":0},)"
         R"({"access":"rw","address":65,"display_value":"OFF","length":1,"memory":"ram","name":"LED","unit":"",)"
         R"("value":0},)"
         R"({"access":"rw","address":68,"display_value":"All","length":1,"memory":"ram",)"
         R"("name":"Status Return Level","unit":"","value":2},)"
         R"({"access":"r","address":69,"display_value":"False","length":1,"memory":"ram",)"
         R"("name":"Registered Instruction","unit":"","value":0},)"
         R"({"access":"r","active_flags":[],"address":70,"display_value":"None","length":1,"memory":"ram",)"
         R"("name":"Hardware Error Status","unit":"","value":0}],)"
         R"("model":"AR-240","model_number":1020,"range":{"end":70,"start":60}},"success":true})",
         kDeviceLine1 + "Address range: 60-70\nAddress  Size  Access  Memory  Name  Value\n"
                        "60  1  rw  eeprom  Startup Configuration  None\n"
                        "63  1  rw  eeprom  Shutdown  Overheating Error, Electrical Shock Error, Overload Error\n"
                        "64  1  rw  ram  Torque Enable  OFF\n"
                        "65  1  rw  ram  LED  OFF\n"
                        "68  1  rw  ram  Status Return Level  All\n"
                        "69  1  r  ram  Registered Instruction  False\n"
                        "70  1  r  ram  Hardware Error Status  None\n",
         "READ"},
        {"status 1",
         {},
         R"({"command":"status","data":{"firmware":53,"id":1,"items":[)"
         R"({"access":"rw","address":11,"display_value":"Position","key":"operating_mode","length":1,)"
         R"("memory":"eeprom","name":"Operating Mode","unit":"","value":3},)"
         R"({"access":"rw","address":64,"display_value":"OFF","key":"torque","length":1,"memory":"ram",)"
         R"("name":"Torque Enable","unit":"","value":0},)"
         R"({"access":"rw","address":65,"display_value":"OFF","key":"led","length":1,"memory":"ram","name":"LED",)"
         R"("unit":"","value":0},)"
         R"({"access":"r","active_flags":[],"address":70,"display_value":"None","key":"hardware_error","length":1,)"
         R"("memory":"ram","name":"Hardware Error Status","unit":"","value":0},)"
         R"({"access":"r","address":132,"display_value":"180","key":"position","length":4,"memory":"ram",)"
         R"("name":"Present Position","unit":"°","value":2048},)"
         R"({"access":"r","address":128,"display_value":"0","key":"velocity","length":4,"memory":"ram",)"
         R"("name":"Present Velocity","unit":"rev/min","value":0},)"
         R"({"access":"r","address":126,"display_value":"0","key":"current","length":2,"memory":"ram",)"
         R"("name":"Present Current","unit":"mA","value":0},)"
         R"({"access":"r","address":144,"display_value":"0","key":"voltage","length":2,"memory":"ram",)"
         R"("name":"Present Input Voltage","unit":"V","value":0},)"
         R"({"access":"r","address":146,"display_value":"0","key":"temperature","length":1,"memory":"ram",)"
         R"("name":"Present Temperature","unit":"°C","value":0}],"model":"AR-240","model_number":1020},"success":true})",
         kDeviceLine1 + "Status:\n  Operating Mode: Position\n  Torque Enable: OFF\n  LED: OFF\n"
                        "  Hardware Error Status: None\n  Present Position: 180 °\n  Present Velocity: 0 rev/min\n"
                        "  Present Current: 0 mA\n  Present Input Voltage: 0 V\n  Present Temperature: 0 °C\n",
         "READ"},
        {"set 1 LED 1",
         {"--allow-write"},
         R"({"command":"set","data":{"acknowledged":true,"firmware":53,"id":1,"item":{"access":"rw","address":65,)"
         R"("display_value":"ON","length":1,"memory":"ram","name":"LED","unit":"","value":1},"model":"AR-240",)"
         R"("model_number":1020,"value":1},"success":true})",
         kDeviceLine1 + "LED: ON\n  Address: 65, length: 1, access: rw, memory: ram\nWrite acknowledged.\n",
         "WRITE"},
        {"reset 1",
         {"--allow-destructive"},
         R"({"command":"reset","data":{"acknowledged":true,"id":1,"parameter":0},"success":true})",
         "reset acknowledged for ID 1 (parameter 0).\n",
         "FACTORY_RESET"},
        {"reboot 1",
         {"--allow-destructive"},
         R"({"command":"reboot","data":{"acknowledged":true,"id":1,"parameter":0},"success":true})",
         "reboot acknowledged for ID 1 (parameter 0).\n",
         "REBOOT"},
        {"clear 1 10",
         {"--allow-destructive"},
         R"({"command":"clear","data":{"acknowledged":true,"id":1,"parameter":10},"success":true})",
         "clear acknowledged for ID 1 (parameter 10).\n",
         "CLEAR"},
    };
    // Each case runs twice against the same devices, once with --json and once in text, so the set
    // and the destructive commands reach the devices twice.
    for (const CommandCase &c : cases) {
        SCOPED_TRACE(c.command.toStdString());
        const ProgramResult json = run({c.command}, QList<QByteArray>{"--json"} + c.flags);
        EXPECT_EQ(json.exitCode, 0);
        // run() removed the delay line, so the output is the open record followed by the command's
        // own record.
        EXPECT_EQ(json.out, openRecord() + c.json + "\n");
        EXPECT_EQ(json.err, "");
        // instructions() still holds every earlier run, so last() is the instruction this command
        // sent.
        EXPECT_EQ(instructions().last(), c.instruction);

        const ProgramResult text = run({c.command}, c.flags);
        EXPECT_EQ(text.exitCode, 0);
        // In text mode the same data goes through the text layout; "get", for example, prints the
        // header, the item's value with its unit, then its address line.
        EXPECT_EQ(text.out, openLine() + c.text);
        EXPECT_EQ(text.err, "");
    }
}

// One failing run: its commands, its flags, whether the port is opened first, the expected exit
// code, the record's "error" object, the text on standard error, and the command name in the
// record.
struct ErrorCase
{
    QList<QByteArray> commands;
    QList<QByteArray> flags;
    // When false, run() opens no port and removes no line, as in the port_not_open and
    // port_open_failed cases.
    bool open;
    // In these cases refusals before the bus (parse, unsupported, unknown, usage) exit 2, a
    // missing permission exits 3, and failures from the device layer exit 1.
    int exitCode;
    QByteArray error; // the JSON record's "error" object
    QByteArray message;
    // Stays empty for the parse error, whose record names no command because its line never
    // tokenized.
    QByteArray command = {};
};
// googletest prints each parameter with this, so a failing case shows its commands joined by " /
// ".
void PrintTo(const ErrorCase &c, std::ostream *os)
{
    *os << platform::shownText(QString::fromUtf8(c.commands.join(" / "))).toStdString(); // a log drives no terminal
}

// Each error code from its cause, as a JSON record and as the text on standard
// error; one run each (a table of runs, shared out between processes).
const ErrorCase kErrorCases[] = {
    {{"get 1 \"LED"}, {}, true, 2, R"({"code":"parse_error","message":"Unterminated quoted string."})",
     "Unterminated quoted string."},
    {{"update 1"}, {}, true, 2,
     R"({"code":"unsupported_command","message":"Command is not supported in script mode: update"})",
     "Command is not supported in script mode: update", "update"},
    {{"get 1 LED -c"}, {}, true, 2,
     R"({"code":"unsupported_command","message":"Interactive/continuous options are not supported in script mode."})",
     "Interactive/continuous options are not supported in script mode.", "get"},
    {{"frob 1"}, {}, true, 2, R"({"code":"unknown_command","message":"Unknown command: frob"})",
     "Unknown command: frob", "frob"},
    {{"ping 253"}, {}, true, 2, R"({"code":"invalid_argument","message":"Usage: ping <id> [-v|--verbose]"})",
     "Usage: ping <id> [-v|--verbose]", "ping"},
    {{"ping \" 1\""}, {}, true, 2, R"({"code":"invalid_argument","message":"Usage: ping <id> [-v|--verbose]"})",
     "Usage: ping <id> [-v|--verbose]", "ping"},
    {{"set 1 \"Present Position\" 5"}, {"--allow-write"}, true, 1,
     R"({"code":"invalid_argument","message":"Item is read-only"})", "Item is read-only", "set"},
    {{"set 1 LED 2"}, {"--allow-write"}, true, 1,
     R"({"code":"invalid_argument","details":{"maximum":1,"minimum":0,"value":2},)"
     R"("message":"Value for LED must be between 0 and 1"})",
     "Value for LED must be between 0 and 1", "set"},
    {{"set 1 LED 1"}, {}, true, 3, R"({"code":"permission_denied","message":"set requires --allow-write."})",
     "set requires --allow-write.", "set"},
    {{"ping 1"}, {}, false, 1, R"({"code":"port_not_open","message":"Port is not open"})", "Port is not open",
     "ping"},
    {{"open /dev/zephlet-none 9600"}, {}, false, 1,
     R"({"code":"port_open_failed","details":{"baudrate":9600,"port":"/dev/zephlet-none",)"
     R"("reason":"No such file or directory"},)"
     R"("message":"Failed to open port /dev/zephlet-none: No such file or directory"})",
     "Failed to open port /dev/zephlet-none: No such file or directory", "open"},
    // The port is named as a name is shown: its control characters escaped,
    // on standard error as in the record's message (its details keep it as given).
    {{"open /dev/zephlet-none\x1B[2J\x07\xC2\x9BZ 9600"}, {}, false, 1,
     R"({"code":"port_open_failed","details":{"baudrate":9600,"port":"/dev/zephlet-none\u001b[2J\u0007)"
     "\xC2\x9B"
     R"(Z","reason":"No such file or directory"},)"
     R"("message":"Failed to open port /dev/zephlet-none\\x1B[2J\\x07\\x9BZ: No such file or directory"})",
     "Failed to open port /dev/zephlet-none\\x1B[2J\\x07\\x9BZ: No such file or directory", "open"},
    {{"ping 5"}, {}, true, 1,
     R"({"code":"control_table_not_found","details":{"id":5,"model_number":9999},)"
     R"("message":"Control table not found for model 9999"})",
     "Control table not found for model 9999", "ping"},
    {{"get 1 Nothing"}, {}, true, 1,
     R"({"code":"item_not_found","message":"Control table item not found: Nothing"})",
     "Control table item not found: Nothing", "get"},
    {{"get 1 Goal"}, {}, true, 1,
     R"({"code":"ambiguous_item","details":{"matches":["Goal Current","Goal PWM","Goal Position",)"
     R"("Goal Velocity"]},"message":"Item name is ambiguous: Goal"})",
     "Item name is ambiguous: Goal", "get"},
    {{"ping 2"}, {}, true, 1,
     R"({"code":"device_timeout","details":{"communication_result":-3001,"id":2,"packet_error":0},)"
     R"("message":"Device 2 did not respond"})",
     "Device 2 did not respond", "ping"},
    {{"protocol 1.0", "clear 1 1"}, {"--allow-destructive"}, true, 1,
     R"({"code":"communication_error","details":{"communication_result":-1,"id":1,"packet_error":0},)"
     R"x("message":"Protocol 1.0 cannot clear: clear is an instruction of protocol 2.0"})x",
     "Protocol 1.0 cannot clear: clear is an instruction of protocol 2.0", "clear"},
    {{"ping 4"}, {}, true, 1,
     R"({"code":"packet_error","details":{"communication_result":0,"id":4,"packet_error":2},)"
     R"("message":"Instruction Error"})",
     "Instruction Error", "ping"},
};

// Reuses the simulator fixture, with one ErrorCase per instance.
class EveryErrorCode : public ScriptOnBus, public ::testing::WithParamInterface<ErrorCase>
{};

TEST_P(EveryErrorCode, FromItsCause)
{
    const ErrorCase &c = GetParam();
    // The failing command is the last; a command after it never runs.
    const QList<QByteArray> commands = c.commands + QList<QByteArray>{"ping 1"};
    // The JSON run and the text run below start the program separately but share the same
    // simulator.
    const ProgramResult json = run(commands, QList<QByteArray>{"--json"} + c.flags, c.open);
    EXPECT_EQ(json.exitCode, c.exitCode);
    // split('\n') leaves an empty last part after the final newline, so the failing record is
    // second to last.
    const QByteArrayList lines = json.out.split('\n');
    ASSERT_GE(lines.size(), 2);
    EXPECT_EQ(lines.at(lines.size() - 2), R"({"command":")" + c.command + R"(","error":)" + c.error
                                              + R"(,"success":false})");
    // The parts are the open record if opened, one record per command before the failing one, the
    // failing record and the empty tail. For "protocol 1.0" then "clear 1 1" with the port open
    // that gives 1 + 1 + 1 + 1 = 4; the appended "ping 1" adds nothing, since it never runs.
    EXPECT_EQ(lines.size(), 1 + (c.open ? 1 : 0) + (c.commands.size() - 1) + 1);
    // In JSON mode the failure is only a record, and standard error stays empty.
    EXPECT_EQ(json.err, "");

    const ProgramResult text = run(commands, c.flags, c.open);
    EXPECT_EQ(text.exitCode, c.exitCode);
    // In text mode the message goes to standard error with an "[Error] " prefix and a newline.
    EXPECT_EQ(text.err, "[Error] " + c.message + "\n");
    // The appended "ping 1" must not have printed ID 1's header.
    EXPECT_FALSE(text.out.contains("ID 1: AR-240"));
}

// Instances are named by index, since the commands hold spaces and quotes that googletest does not
// accept in test names.
INSTANTIATE_TEST_SUITE_P(ScriptOnBus, EveryErrorCode, ::testing::ValuesIn(kErrorCases),
    [](const ::testing::TestParamInfo<ErrorCase> &row) { return std::to_string(row.index); });

TEST_F(ScriptOnBus, NothingReachesTheDevicesWithoutItsPermission)
{
    // set needs --allow-write; the other three need --allow-destructive, which --allow-write does
    // not grant.
    const QList<QByteArray> writes{"set 1 LED 1", "reset 1", "reboot 1", "clear 1 1"};
    const QByteArrayList changing{"WRITE", "FACTORY_RESET", "REBOOT", "CLEAR"};
    for (const QList<QByteArray> &flags : {QList<QByteArray>{}, QList<QByteArray>{"--allow-write"}}) {
        for (const QByteArray &command : writes) {
            const ProgramResult result = run({command}, flags);
            // Only set with --allow-write succeeds; every other pairing is refused with exit code
            // 3.
            EXPECT_EQ(result.exitCode, command.startsWith("set") && !flags.isEmpty() ? 0 : 3)
                << command.toStdString();
        }
    }
    // The devices have received what the first loop's eight runs sent.
    const QByteArrayList refused = instructions();
    EXPECT_EQ(refused.count("WRITE"), 1); // the one set with --allow-write
    for (const char *name : {"FACTORY_RESET", "REBOOT", "CLEAR"})
        EXPECT_FALSE(refused.contains(name)) << name;

    // --allow-destructive on its own lets all four through, set included.
    for (const QByteArray &command : writes)
        EXPECT_EQ(run({command}, {"--allow-destructive"}).exitCode, 0) << command.toStdString();
    const QByteArrayList allowed = instructions();
    for (const QByteArray &name : changing)
        EXPECT_TRUE(allowed.contains(name)) << name.toStdString();
}

TEST_F(ScriptOnBus, TheTraceOfACommandGoesToStandardErrorOnlyWithVerbose)
{
    // Only the command given -v traces its packets; the plain ping 1 after it adds nothing to
    // standard error.
    const ProgramResult traced = run({"ping 1 -v", "ping 1"}, {"--json"});
    EXPECT_EQ(traced.exitCode, 0);
    // One [TX] and one [RX] line of hexadecimal bytes, for the single traced ping.
    EXPECT_EQ(traced.err, "[TX] FF FF FD 00 01 03 00 01 19 4E\n[RX] FF FF FD 00 01 07 00 55 00 FC 03 35 47 43\n");
    // Three records: the open, then both pings; run() removed the delay record.
    EXPECT_EQ(traced.out.count('\n'), 3); // records only
    const ProgramResult quiet = run({"ping 1"}, {"--json"});
    EXPECT_EQ(quiet.err, "");
}

TEST_F(ScriptOnBus, InterruptAndBreakEndAScanWith130)
{
    for (const int signal : {SIGINT, SIGQUIT}) {
        SCOPED_TRACE(signal);
        // The child runs on while the test watches the simulator, so the signal can arrive
        // mid-scan.
        ChildProcess child(qEnvironmentVariable("ZEPHLET_CLI"),
                           {"--json", "-e", "open " + sim.portName().toUtf8() + " 1000000", "-e", "scan", "-e", "ping 1"});
        // Wait until the scan is under way: it pings ID 3 after the device at 1.
        const int before = sim.received().size();
        // Polls every 5 ms, at most 2000 times (10 s), until four more instructions have arrived.
        for (int i = 0; i < 2000 && sim.received().size() < before + 4; ++i)
            QThread::msleep(5);
        child.signal(signal);
        // The exit code 130 must come within 10 s, and a termSignal() of 0 shows the program
        // exited on its own rather than being ended by the signal.
        EXPECT_EQ(child.wait(10000), 130); // the whole scan would take many seconds
        EXPECT_EQ(child.termSignal(), 0);
        // The scan's record must be the last output, so ping 1 never ran.
        EXPECT_TRUE(child.out().endsWith(R"({"command":"scan","error":{"code":"interrupted",)"
                                         R"("message":"Interrupted by user."},"success":false})" "\n"))
            << child.out().toStdString();
    }
}

// One lost reply per device (the scan's ping meets it): every command after it
// that the device carries out reports the device's own answer, on both
// protocols: never a damaged answer or a time-out because of the miss.
TEST(ScriptAfterAMiss, CommandsTheDeviceCarriesOutSucceed)
{
    // ID 3 is a model 12 device, reached after the switch to protocol 1.0.
    SimProgram lossy{{"id=1,model=1020,fw=53,lose=1", "id=3,model=12,lose=1"}};
    const QByteArray port = lossy.portName().toUtf8();
    // Eleven commands, one record each; runProgram is called directly, so the delay command's
    // record stays in the output.
    const QList<QByteArray> commands{"open " + port + " 57600",
                                     "timeout " + QByteArray::number(sim::kReplySlackMs),
                                     "scan 1-1",
                                     "reboot 1",
                                     "clear 1 2",
                                     "set 1 LED 1",
                                     "protocol 1.0",
                                     "scan 3-3",
                                     "set 3 LED 1",
                                     "get 3 LED",
                                     "close"};
    QList<QByteArray> arguments{"--json", "--allow-write", "--allow-destructive"};
    for (const QByteArray &command : commands)
        arguments << "-e" << command;
    const ProgramResult run = runProgram(qEnvironmentVariable("ZEPHLET_CLI"), arguments);
    EXPECT_EQ(run.exitCode, 0) << run.out.toStdString() << run.err.toStdString();
    const QByteArrayList records = run.out.trimmed().split('\n');
    // Each command must have its record, and each must end with success true.
    ASSERT_EQ(records.size(), commands.size()) << run.out.toStdString();
    for (const QByteArray &record : records)
        EXPECT_TRUE(record.endsWith(R"("success":true})")) << record.toStdString();
    // The scans found nobody: their pings were the replies lost.
    EXPECT_TRUE(records.at(2).contains(R"("devices":[])")) << records.at(2).toStdString();
    EXPECT_TRUE(records.at(7).contains(R"("devices":[])")) << records.at(7).toStdString();
    // The get after the set reads back the value 1.
    EXPECT_TRUE(records.at(9).contains(R"("value":1})")) << records.at(9).toStdString();
    // The simulator must have logged exactly this line for the LED write to ID 1.
    EXPECT_TRUE(lossy.received().contains("2.0 1 WRITE 41 00 01")) << lossy.received().join('\n').toStdString();
}

// Servo 3's answer to the scan's ping comes past its window and damaged,
// inside servo 4's ping window just before servo 4's own answer: it cannot
// be servo 4's (it names servo 3), servo 4 is found, and the scan succeeds.
TEST(ScriptAfterAMiss, AnotherServosLateDamagedAnswerFailsNoScan)
{
    // Past servo 3's window: the network delay and the ping's own time.
    const int late = sim::kReplySlackMs + 150;
    // ID 3's answer is damaged and delayed by late milliseconds; ID 4 answers normally.
    SimProgram bus{{"id=3,model=1020,fw=53,corrupt,delay=" + QString::number(late), "id=4,model=1020,fw=53"}};
    const QByteArray port = bus.portName().toUtf8();
    const ProgramResult run = runProgram(qEnvironmentVariable("ZEPHLET_CLI"),
                                         {"--json", "-e", "open " + port + " 1000000", "-e",
                                          "timeout " + QByteArray::number(sim::kReplySlackMs), "-e", "scan 3-4"});
    EXPECT_EQ(run.exitCode, 0) << run.out.toStdString() << run.err.toStdString();
    // The scan succeeds and lists only ID 4.
    EXPECT_TRUE(run.out.endsWith(R"({"command":"scan","data":{"devices":[{"firmware":53,"id":4,"model":"AR-240",)"
                                 R"("model_number":1020}],"range":{"end":4,"start":3}},"success":true})"
                                 "\n"))
        << run.out.toStdString();
}

// A reader that takes the first records and goes away (`| head -2`): the
// command whose record it no longer took is the last one that reaches the
// device, and the run says why it stopped.
TEST(ScriptOutputLost, NoWriteReachesTheServoAfterTheReaderWentAway)
{
    // An in-process bus, so the test can hold an instruction for as long as it chooses.
    sim::SimBus bus;
    ASSERT_TRUE(bus.isOpen()) << bus.errorString().toStdString();
    QString error;
    // When no device comes back, error holds the text the assertion prints.
    const std::optional<sim::Device> servo = sim::builtInDevice(1020, 1, 53, &error);
    ASSERT_TRUE(servo) << error.toStdString();
    bus.addDevice(*servo);
    // The first write is answered once the reader has gone (at most 30 s later).
    const auto readerGone = std::make_shared<std::atomic<bool>>(false);
    // Any instruction whose code is 0x03 is held until the reader has gone, for at most 3000 polls
    // of 10 ms (30 s); other instructions are not held.
    bus.setResponder([readerGone](const sim::Instruction &in) -> std::optional<QByteArray> {
        for (int i = 0; in.code == 0x03 && i < 3000 && !readerGone->load(); ++i)
            QThread::msleep(10);
        return std::nullopt;
    });

    // The 60000 ms network delay is longer than the 30 s hold, so the held instruction does not
    // time out.
    QList<QByteArray> arguments{"--json", "--allow-write", "-e", "open " + bus.portName().toUtf8() + " 1000000",
                                "-e", "timeout 60000"};
    // Eight sets of Goal Position, to 1000 through 1007.
    for (int i = 0; i < 8; ++i)
        arguments << "-e" << "set 1 \"Goal Position\" " + QByteArray::number(1000 + i);
    ChildProcess child(qEnvironmentVariable("ZEPHLET_CLI"), arguments);
    // The open and timeout records have been read; closing the output then makes the reader go
    // away before the held instruction is answered.
    ASSERT_TRUE(child.waitForOutput(R"({"command":"timeout")")) << child.err().toStdString();
    child.closeOutput();
    // The held instruction is released only after the output is closed.
    readerGone->store(true);
    // The program exits 1 on its own, reports the broken pipe on standard error, and the devices
    // received only one 0x03 instruction: the first set's.
    EXPECT_EQ(child.wait(), 1);
    EXPECT_EQ(child.termSignal(), 0);
    EXPECT_EQ(child.err(), "zephlet-cli: write error: Broken pipe\n");
    EXPECT_EQ(bus.receivedCount(0x03), 1);
}

} // namespace
