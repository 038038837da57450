/*
 * Takes one snapshot of the process table from /proc, grows a set of process ids from the
 * program's own through the parent links, then sends SIGKILL to the members whose name matches.
 * The set is complete before the first kill. If /proc cannot be opened, the table is empty and
 * nothing is killed.
 */
#include "shell/gtk/leftover_web_processes.hpp"

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <string>

#include <dirent.h>
#include <sys/types.h>
#include <unistd.h>

namespace velmora::shell::gtk {

namespace {

// The kernel cuts a command name to 15 bytes.
constexpr const char kWebProcessName[] = "WebKitWebProces";

struct ProcessEntry {
    pid_t parent = 0;
    std::string name;
};

std::map<pid_t, ProcessEntry> process_table() {
    std::map<pid_t, ProcessEntry> table;
    DIR* proc = opendir("/proc");
    if (!proc)
        return table;
    while (const dirent* entry = readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (pid <= 0 || *end != '\0')
            continue;
        std::ifstream stat("/proc/" + std::string(entry->d_name) + "/stat");
        std::string text;
        // A process can end between the listing and this read; it is then left out.
        if (!std::getline(stat, text))
            continue;
        // "pid (name) state ppid ...": the name may hold spaces and parentheses.
        const auto open = text.find('(');
        const auto close = text.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close < open ||
            close + 4 >= text.size())
            continue;
        ProcessEntry process;
        process.name = text.substr(open + 1, close - open - 1);
        // In "7 (a b) S 3 ..." the parent's number, 3, starts four characters after the closing
        // parenthesis.
        process.parent = static_cast<pid_t>(std::strtol(text.c_str() + close + 4, nullptr, 10));
        table.emplace(static_cast<pid_t>(pid), std::move(process));
    }
    closedir(proc);
    return table;
}

} // namespace

void end_leftover_web_processes() {
    const auto table = process_table();
    std::set<pid_t> ours{getpid()};
    // The table is ordered by id, and a child can have a lower id than its parent once ids wrap,
    // so passes repeat until one adds nothing.
    for (bool grew = true; grew;) {
        grew = false;
        for (const auto& [pid, process] : table)
            if (!ours.count(pid) && ours.count(process.parent))
                grew = ours.insert(pid).second || grew;
    }
    for (const auto& [pid, process] : table)
        if (pid != getpid() && ours.count(pid) && process.name == kWebProcessName)
            kill(pid, SIGKILL);
}

} // namespace velmora::shell::gtk
