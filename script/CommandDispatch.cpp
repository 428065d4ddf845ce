#include "script/CommandDispatch.h"

#include "comm/PortName.h"
#include "licenses/LicenseTexts.h"
#include "platform/FileName.h"
#include "script/CommandCatalogue.h"
#include "script/backend/ErrorCodes.h"
#include "script/HelpTexts.h"
#include "script/ScriptInput.h"

#include <limits>
#include <optional>

namespace script {

namespace {

// Used as bounds for parseIntInRange: it reads 64 bits first, so kIntMin..kIntMax accepts every
// int and rejects anything wider rather than truncating it.
constexpr int kIntMax = std::numeric_limits<int>::max();
constexpr int kIntMin = std::numeric_limits<int>::min();

// These names fail with an unsupported-command error before dispatch is consulted.
const QStringList kUnsupportedNames{
    QStringLiteral("exit"), QStringLiteral("update"), QStringLiteral("upgrade"),
    QStringLiteral("server"), QStringLiteral("test"), QStringLiteral("aging"),
};
// Checked against every argument left after the verbose flags are removed, so any position is
// rejected.
const QStringList kInteractiveOptions{
    QStringLiteral("-c"), QStringLiteral("--continuous"), QStringLiteral("-p"), QStringLiteral("--page"),
};

bool parseId(const QString &text, int &id)
{
    // Device ids run from 0 through kLastDeviceId inclusive.
    return parseIntInRange(text, 0, kLastDeviceId, id);
}

// "start-end", both within 0..maximum and start not above end.
bool parseRange(const QString &text, int maximum, int &start, int &end)
{
    // Because a minus sign is also the separator, a negative bound cannot get through: "-1-5"
    // splits into "", "1" and "5", three parts, and fails.
    const QStringList parts = text.split(QLatin1Char('-'));
    if (parts.size() != 2)
        return false;
    int first = 0;
    int last = 0;
    // "10-5" fails because first > last; "3-3" passes as a one-element range.
    if (!parseIntInRange(parts.at(0), 0, maximum, first) || !parseIntInRange(parts.at(1), 0, maximum, last)
        || first > last)
        return false;
    // The outputs are written only on success, so a failed parse leaves the caller's values
    // untouched.
    start = first;
    end = last;
    return true;
}

// A usage error, with the reason given or, when a word starts with "#", the
// likelier one: a comment takes a whole line of its own, so a "#" after a
// command is one more argument.
ScriptResult usageError(const QString &name, const QStringList &args, const QString &reason = {})
{
    // Any word starting with "#" overrides the reason given by the caller, because a misplaced
    // comment is the likelier cause.
    for (const QString &word : args) {
        if (word.startsWith(QLatin1Char('#')))
            return ScriptResult::usageError(name, QStringLiteral("\"#\" starts a comment only at the start of a "
                                                                 "line: after a command it is one more argument."));
    }
    return ScriptResult::usageError(name, reason);
}

ScriptResult fromBackend(const QString &name, const CommandResult &result)
{
    return ScriptResult::fromCommandResult(name, result);
}

ScriptResult answered(const QString &name, const QString &topic, const QString &text)
{
    // Every local answer has the same shape: a success whose payload carries the keys "topic" and
    // "text".
    return fromBackend(name, CommandResult::success({{QStringLiteral("topic"), topic}, {QStringLiteral("text"), text}}));
}

ScriptResult help(const QString &name, const QStringList &args)
{
    // Takes at most one topic word.
    if (args.size() >= 2)
        return usageError(name, args);
    // No argument gives the empty topic. The lowercasing makes "help SCAN" and "help scan" the
    // same request.
    const QString topic = args.isEmpty() ? QString() : args.constFirst().toLower();
    const QString text = helpText(topic);
    // helpText returning an empty text marks the topic as unknown. The topic is echoed through
    // shownText so its control characters appear escaped.
    if (text.isEmpty())
        return ScriptResult::failure(name, kExitUsageError, kErrorUnknownCommand,
                                     QStringLiteral("Unknown help topic: %1").arg(platform::shownText(topic)));
    return answered(name, topic, text);
}

ScriptResult license(const QString &name)
{
    QString error;
    // Failure is decided by the error text alone, whatever text came back.
    const QString text = loadLicenseText(&error);
    if (!error.isEmpty())
        return ScriptResult::failure(name, kExitRuntimeError, kErrorInvalidInput, error);
    return answered(name, QStringLiteral("license"), text);
}

// The device commands and the commands answered here, by name; null when the
// name is none of them.
std::optional<ScriptResult> dispatch(const QString &name, const QStringList &args, bool verbose,
                                     IQvxCommandBackend &backend)
{
    const qsizetype count = args.size();
    // The lambda keeps name and args bound, so every branch's usage() still gets the "#" hint.
    const auto usage = [&name, &args](const QString &reason = {}) { return usageError(name, args, reason); };
    // Shared by the branches that parse a single device id.
    int id = 0;

    if (name == QLatin1String("port"))
        return count == 0 ? fromBackend(name, backend.listPorts()) : usage();
    if (name == QLatin1String("open")) {
        int baudrate = 0;
        // The port comes first and the baud rate second; the baud rate must be at least 1. Arity
        // and number are checked before the port name is examined.
        if (count != 2 || !parseIntInRange(args.at(1), 1, kIntMax, baudrate))
            return usage();
        if (const QString fault = portNameFault(args.at(0)); !fault.isEmpty())
            return usage(fault + QLatin1Char('.'));
        return fromBackend(name, backend.open(args.at(0), baudrate));
    }
    if (name == QLatin1String("close"))
        return count == 0 ? fromBackend(name, backend.close()) : usage();
    if (name == QLatin1String("protocol")) {
        // Only the exact strings "1.0" and "2.0" pass; "2" or "2.00" are rejected.
        if (count != 1 || (args.at(0) != QLatin1String("1.0") && args.at(0) != QLatin1String("2.0")))
            return usage();
        return fromBackend(name, backend.setProtocol(args.at(0)));
    }
    if (name == QLatin1String("timeout")) {
        int milliseconds = 0;
        // Zero is accepted; negatives are not.
        if (count != 1 || !parseIntInRange(args.at(0), 0, kIntMax, milliseconds))
            return usage();
        return fromBackend(name, backend.setNetworkDelay(milliseconds));
    }
    if (name == QLatin1String("scan")) {
        // With no argument the backend gets the full id range and false as the third argument; an
        // explicit range passes true.
        if (count == 0)
            return fromBackend(name, backend.scan(0, kLastDeviceId, false, verbose));
        int start = 0;
        int end = 0;
        if (count != 1)
            return usage();
        // For example, "5-300" fails here because 300 is past kLastDeviceId.
        if (!parseRange(args.at(0), kLastDeviceId, start, end))
            return usage(QStringLiteral("Scan range must be start-end within 0..252."));
        return fromBackend(name, backend.scan(start, end, true, verbose));
    }
    if (name == QLatin1String("ping")) {
        if (count != 1 || !parseId(args.at(0), id))
            return usage();
        return fromBackend(name, backend.ping(id, verbose));
    }
    if (name == QLatin1String("get")) {
        // An empty second word, such as a quoted "", is refused before the backend sees it.
        if (count != 2 || !parseId(args.at(0), id) || args.at(1).isEmpty())
            return usage();
        return fromBackend(name, backend.get(id, args.at(1), verbose));
    }
    if (name == QLatin1String("set")) {
        int value = 0;
        // The value may be any int, including negatives such as "-5"; only the id is
        // range-limited.
        if (count != 3 || !parseId(args.at(0), id) || !parseIntInRange(args.at(2), kIntMin, kIntMax, value)
            || args.at(1).isEmpty())
            return usage();
        return fromBackend(name, backend.set(id, args.at(1), value, verbose));
    }
    if (name == QLatin1String("table")) {
        // The count is tested first, so args.at(0) is never reached on an empty list.
        if ((count != 1 && count != 2) || !parseId(args.at(0), id))
            return usage();
        if (count == 1)
            return fromBackend(name, backend.table(id, 0, kLastAddress, verbose));
        int start = 0;
        int end = 0;
        if (!parseRange(args.at(1), kLastAddress, start, end))
            return usage(QStringLiteral("Table range must be start-end within 0..65535."));
        return fromBackend(name, backend.table(id, start, end, verbose));
    }
    if (name == QLatin1String("status")) {
        if (count != 1 || !parseId(args.at(0), id))
            return usage();
        return fromBackend(name, backend.status(id));
    }
    // reset and reboot share the same single-id validation and differ only in the backend call.
    if (name == QLatin1String("reset") || name == QLatin1String("reboot")) {
        if (count != 1 || !parseId(args.at(0), id))
            return usage();
        return fromBackend(name, name == QLatin1String("reset") ? backend.reset(id, verbose)
                                                                : backend.reboot(id, verbose));
    }
    if (name == QLatin1String("clear")) {
        int parameter = 0;
        // The range check leaves 1..10, and only 1, 2 and 10 are then accepted; 5 parses but is
        // rejected.
        if (count != 2 || !parseId(args.at(0), id) || !parseIntInRange(args.at(1), 1, 10, parameter)
            || (parameter != 1 && parameter != 2 && parameter != 10))
            return usage();
        return fromBackend(name, backend.clear(id, parameter, verbose));
    }
    // help does its own arity check.
    if (name == QLatin1String("help"))
        return help(name, args);
    if (name == QLatin1String("license"))
        return count == 0 ? license(name) : usage();
    if (name == QLatin1String("copyright"))
        return count == 0 ? answered(name, QStringLiteral("copyright"), copyrightText()) : usage();
    // Null lets executeCommand report the name as unknown.
    return std::nullopt;
}

} // namespace

ScriptResult executeCommand(const CommandContext &context, IQvxCommandBackend &backend, bool allowWrite,
                            bool allowDestructive)
{
    // Everything after this point, including the backend calls and records, sees the lowercased
    // name.
    const QString name = context.name.toLower();
    QStringList args;
    bool verbose = false;
    // Because the verbose flags are stripped here, "ping 1 -v" reaches dispatch with one argument
    // and passes its arity check.
    for (const QString &word : context.args) {
        if (word == QLatin1String("-v") || word == QLatin1String("--verbose"))
            verbose = true;
        else
            args.append(word);
    }

    // Unsupported names are rejected before any option or permission check.
    if (kUnsupportedNames.contains(name))
        return ScriptResult::failure(name, kExitUsageError, kErrorUnsupportedCommand,
                                     QStringLiteral("Command is not supported in script mode: %1").arg(name));
    for (const QString &word : args) {
        if (kInteractiveOptions.contains(word))
            return ScriptResult::failure(name, kExitUsageError, kErrorUnsupportedCommand,
                                         QStringLiteral("Interactive/continuous options are not supported in "
                                                        "script mode."));
    }
    // The arity of "clear" is judged before its permission.
    if (name == QLatin1String("clear") && args.size() != 2)
        return usageError(name, args);

    // Only the first form's permission counts. Names missing from the catalogue, or with no forms,
    // skip this check. --allow-destructive also satisfies a write permission.
    if (const Command *entry = findCommand(name); entry && !entry->forms.isEmpty()) {
        const QString &permission = entry->forms.constFirst().permission;
        if (permission == kPermissionWrite && !allowWrite && !allowDestructive)
            return ScriptResult::failure(name, kExitPermissionError, kErrorPermissionDenied,
                                         QStringLiteral("%1 requires --allow-write.").arg(name));
        if (permission == kPermissionDestructive && !allowDestructive)
            return ScriptResult::failure(name, kExitPermissionError, kErrorPermissionDenied,
                                         QStringLiteral("%1 requires --allow-destructive.").arg(name));
    }

    // The permission checks have already passed by the time dispatch runs.
    if (std::optional<ScriptResult> result = dispatch(name, args, verbose, backend))
        return *result;
    return ScriptResult::failure(name, kExitUsageError, kErrorUnknownCommand,
                                 QStringLiteral("Unknown command: %1").arg(platform::shownText(name)));
}

} // namespace script
