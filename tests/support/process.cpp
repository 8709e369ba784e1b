#include "process.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "settings.hpp"

extern char** environ;

namespace testing_support {

std::vector<std::string> program_command(const std::string& which) {
    std::string variable = which == "kelvorn" ? "KELVORN_CMD" : "DRASKET_CMD";
    std::string given = setting(variable.c_str());
    std::vector<std::string> words;
    if (!given.empty()) {
        std::istringstream in(given);
        for (std::string word; in >> word;) words.push_back(word);
        return words;
    }
    return {std::string(PROGRAM_DIR) + "/" + which};
}

RunResult run_command(const std::vector<std::string>& argv, const std::string& cwd) {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[1]);
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());

    std::vector<char*> raw;
    for (const std::string& word : argv) raw.push_back(const_cast<char*>(word.c_str()));
    raw.push_back(nullptr);
    pid_t pid = 0;
    int spawned = posix_spawnp(&pid, raw[0], &actions, nullptr, raw.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(pipe_fds[1]);

    RunResult result;
    char chunk[4096];
    for (;;) {
        ssize_t n = read(pipe_fds[0], chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        result.out.append(chunk, static_cast<size_t>(n));
    }
    close(pipe_fds[0]);
    if (spawned != 0) return result;
    int wait_status = 0;
    while (waitpid(pid, &wait_status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(wait_status)) result.status = WEXITSTATUS(wait_status);
    if (WIFSIGNALED(wait_status)) result.status = 128 + WTERMSIG(wait_status);
    return result;
}

RunResult run_program(const std::string& which, const std::vector<std::string>& args,
                      const std::string& cwd) {
    std::vector<std::string> argv = program_command(which);
    bool wrapped = argv.size() > 1;
    argv.insert(argv.end(), args.begin(), args.end());
    RunResult result = run_command(argv, cwd);
    // Now and then an emulator fails to start a program: status 1 and not a
    // byte of output. The programs themselves never end so, since their
    // banner goes out before they touch a file, so such a run is made again.
    for (int retry = 0; wrapped && retry < 2 && result.status == 1 && result.out.empty(); retry++) {
        fprintf(stderr, "note: %s did not start under %s; running it again\n", which.c_str(),
                argv[0].c_str());
        result = run_command(argv, cwd);
    }
    return result;
}

}  // namespace testing_support
