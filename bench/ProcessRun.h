// Timing whole programs for the benchmarks: each run is a process of its
// own, with its wall time and peak memory.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace mapview::bench {

struct TBuild {
    bool Ok = false;
    double Seconds = 0;
    double PeakMb = 0;
};

// Starts arguments[0] with the rest as its arguments, its standard output
// (and with quietErrors its standard error) going nowhere; the child's
// process id, or 0 when it could not start.
inline pid_t Spawn(std::vector<std::string> arguments, bool quietErrors = false) {
    std::vector<char*> argv;
    for (std::string& a : arguments) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (quietErrors) {
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    }
    pid_t child = 0;
    const bool started =
        posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    return started ? child : 0;
}

// program with arguments, as its own process: time and peak memory.
inline TBuild Run(const std::string& program, const std::vector<std::string>& arguments) {
    std::vector<std::string> all{program};
    all.insert(all.end(), arguments.begin(), arguments.end());
    const auto start = std::chrono::steady_clock::now();
    TBuild build;
    const pid_t child = Spawn(std::move(all));
    if (child == 0) {
        return build;
    }
    int status = 0;
    rusage usage{};
    wait4(child, &status, 0, &usage);
    build.Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    build.Ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    build.PeakMb = usage.ru_maxrss / 1024.0;
    return build;
}

inline TBuild RunMapmake(const std::vector<std::string>& arguments) {
    std::vector<std::string> quiet{"--quiet"};
    quiet.insert(quiet.end(), arguments.begin(), arguments.end());
    return Run(MAPMAKE_PATH, quiet);
}

// The best time and the largest peak of runs runs of program (mapmake by
// default); before is run ahead of each, untimed (to clear an output). Each
// mapmake run writes a new map, as each ogr2ogr run writes a new file: its
// output (the last argument) is removed first, untimed, since building over
// an earlier map would also time that map's removal.
inline TBuild Best(int runs, const std::vector<std::string>& arguments,
                   const std::string& program = MAPMAKE_PATH,
                   const std::function<void()>& before = {}) {
    TBuild best;
    best.Ok = true;
    best.Seconds = 1e300;
    for (int k = 0; k < runs; ++k) {
        if (before) {
            before();
        } else if (program == MAPMAKE_PATH && !arguments.empty()) {
            std::filesystem::remove_all(arguments.back());
        }
        // Nothing the run before left unwritten waits for this one: mapmake
        // syncs its file system before it publishes a map, and would wait
        // for ogr2ogr's output, or an earlier build's, too.
        ::sync();
        const TBuild build =
            program == MAPMAKE_PATH ? RunMapmake(arguments) : Run(program, arguments);
        best.Ok = best.Ok && build.Ok;
        best.Seconds = std::min(best.Seconds, build.Seconds);
        best.PeakMb = std::max(best.PeakMb, build.PeakMb);
    }
    return best;
}

// The path a data script prints, or nothing when it cannot fetch its data.
inline std::string DataPath(const char* script, const char* argument) {
    const std::string command = std::string(SOURCE_DIR "/scripts/") + script + " " + argument;
    FILE* pipe = ::popen(command.c_str(), "r");
    char line[4096] = {};
    const bool read = pipe && std::fgets(line, sizeof line, pipe) != nullptr;
    const int status = pipe ? ::pclose(pipe) : -1;
    std::string path = read && status == 0 ? line : "";
    while (!path.empty() && (path.back() == '\n' || path.back() == '\r')) {
        path.pop_back();
    }
    return path.empty() || path[0] == '/' ? path : std::string(SOURCE_DIR "/") + path;
}

} // namespace mapview::bench
