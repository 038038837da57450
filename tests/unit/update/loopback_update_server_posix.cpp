/*
 * Runs the update server as a child process on POSIX, where the tests and the server see the same
 * paths. The constructor spawns it with its standard output tied to a pipe and blocks until a
 * "PORT " line arrives. A failure on the way is recorded in the test and leaves the port at 0, so
 * `running()` stays false. The destructor ends the child and closes the pipe.
 */
#include "loopback_update_server.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace velmora::update::testing {

std::filesystem::path host_path(const std::string& build_machine_path) {
    return build_machine_path;
}

std::string server_path(const std::filesystem::path& path) {
    return path.string();
}

bool run_shell(const std::string& command_line) {
    return std::system(command_line.c_str()) == 0;
}

LoopbackUpdateServer::LoopbackUpdateServer(const std::filesystem::path& updates_dir,
                                           const std::string& host,
                                           const std::filesystem::path& cert,
                                           const std::filesystem::path& key)
    : m_host(host) {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) {
        ADD_FAILURE() << "pipe failed";
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child writes its output into the pipe; once duplicated, the original descriptors are no
    // longer needed there.
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[1]);
    std::vector<std::string> args = {
        VELMORA_PYTHON, VELMORA_UPDATE_SERVER, "--updates", updates_dir.string(), "--host", host};
    if (!cert.empty())
        args.insert(args.end(), {"--cert", cert.string(), "--key", key.string()});
    // These pointers lead into the strings of `args`, which must not change until the spawn is
    // done.
    std::vector<char*> argv;
    for (auto& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, VELMORA_PYTHON, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // While the parent held a write end, `read` would never report the end of the pipe if the
    // server died.
    close(pipe_fds[1]);
    m_stdout = pipe_fds[0];
    if (spawned != 0) {
        ADD_FAILURE() << "could not start " << VELMORA_UPDATE_SERVER;
        return;
    }
    m_pid = pid;

    std::string line;
    // A read may return part of a line, so text is gathered up to the newline. The 15 seconds
    // apply to each wait, not to the whole loop.
    while (line.find('\n') == std::string::npos) {
        pollfd fd{m_stdout, POLLIN, 0};
        if (poll(&fd, 1, 15000) <= 0) {
            ADD_FAILURE() << "the update server did not report its port";
            return;
        }
        char buffer[256];
        const ssize_t got = read(m_stdout, buffer, sizeof buffer);
        if (got <= 0) {
            ADD_FAILURE() << "the update server ended before it listened";
            return;
        }
        line.append(buffer, static_cast<size_t>(got));
    }
    if (line.starts_with("PORT "))
        m_port = std::stoi(line.substr(5));
    else
        ADD_FAILURE() << "unexpected output from the update server: " << line;
}

LoopbackUpdateServer::~LoopbackUpdateServer() {
    if (m_pid > 0) {
        kill(m_pid, SIGTERM);
        int status = 0;
        // Waiting reaps the child, so no zombie stays behind and the server is gone before the
        // next test.
        waitpid(m_pid, &status, 0);
    }
    if (m_stdout >= 0)
        close(m_stdout);
}

} // namespace velmora::update::testing
