#pragma once

// A program of a benchmark's own started with its standard output on a pipe,
// for a benchmark that reads what it reports (and may signal it meanwhile).

#include <spawn.h>
#include <string>
#include <unistd.h>

extern char **environ;

struct SpawnedOutput
{
    pid_t pid = -1;  // -1: it did not start
    int output = -1; // the read end of its standard output
};

// `argv` ends with a null pointer; its first entry is `path`.
inline SpawnedOutput spawnWithOutput(const char *path, const char *const argv[])
{
    SpawnedOutput spawned;
    int out[2];
    if (pipe(out) != 0)
        return spawned;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    if (posix_spawn(&spawned.pid, path, &actions, nullptr, const_cast<char **>(argv), environ) != 0)
        spawned.pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (spawned.pid < 0)
        close(out[0]);
    else
        spawned.output = out[0];
    return spawned;
}

// Everything the program writes until it closes its output; the pipe is closed after.
inline std::string readToEnd(int fd)
{
    std::string text;
    char buffer[4096];
    ssize_t n = 0;
    while ((n = read(fd, buffer, sizeof buffer)) > 0)
        text.append(buffer, std::size_t(n));
    close(fd);
    return text;
}
