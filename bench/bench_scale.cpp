// Drawing a large map: a synthetic world of 2,048 tiles (64 x 32; a third
// of the cells hold a polygon of 4 to 12 points: 11 million polygons, 1.1 GB
// of point files), generated here, and its corners of 128 and 512 tiles.
// For each: the cold whole-map DrawMap of a fresh process (every point file
// deciphered) with its peak resident memory, and the warm whole-map redraw.
// Goals on the 2,048 tiles: cold at most 0.6 s and 0.75 GiB; warm at most
// 0.55 times the one-thread drawing, timed while both cores run at full
// speed; the scale-20 view (one tile) no slower than on one thread.
#include "bench/BenchSupport.h"
#include "mapwrite/MapWriter.h"
#include "storage/MapKeySetting.h"
#include "view/FixedSizeView.h"

#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>
#include <pthread.h>
#include <random>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace mapview;
using namespace mapview::bench;

namespace {

const TMasterKey Key = {9, 1, 4, 1, 5, 9, 2, 6};
constexpr int WorldColumns = 64;
constexpr int WorldRows = 32;
constexpr int AreaWidth = 1024;
constexpr int AreaHeight = 512;

TTileContent WorldTile(int column, int row) {
    std::mt19937 random(static_cast<std::uint32_t>(column * 1000 + row));
    std::uniform_int_distribution<int> percent(0, 99);
    std::uniform_int_distribution<int> vertexCount(4, 12);
    std::uniform_int_distribution<int> radius(20, 120);
    TTileContent tile;
    tile.X = column * TileSpan;
    tile.Y = row * TileSpan;
    tile.Name = "t" + std::to_string(column) + "_" + std::to_string(row);
    for (int i = 0; i < GridSize; ++i) {
        for (int j = 0; j < GridSize; ++j) {
            if (percent(random) >= 33) {
                continue;
            }
            const int n = vertexCount(random);
            const int r = radius(random);
            const int centreX = tile.X + i * CellSpan + CellSpan / 2;
            const int centreY = tile.Y + j * CellSpan + CellSpan / 2;
            for (int k = 0; k < n; ++k) {
                const double angle = 2 * M_PI * k / n;
                tile.Cells[i][j].push_back({centreX + static_cast<int>(r * std::cos(angle)),
                                            centreY + static_cast<int>(r * std::sin(angle)), k});
            }
        }
    }
    return tile;
}

// Runs body in a child process and returns its exit status and peak memory
// in MiB, so that neither the world's generation nor an earlier drawing
// counts in the figure.
std::pair<bool, double> InChild(const std::function<int()>& body) {
    std::fflush(stdout);
    const pid_t child = ::fork();
    if (child == 0) {
        ::_exit(body());
    }
    int status = 0;
    rusage usage{};
    ::wait4(child, &status, 0, &usage);
    return {WIFEXITED(status) && WEXITSTATUS(status) == 0, usage.ru_maxrss / 1024.0};
}

// The world's map folder with every tile, and one per corner of columns x
// rows tiles sharing its files through hard links.
std::filesystem::path CornerMap(const std::filesystem::path& world,
                                const std::filesystem::path& folder, int columns, int rows) {
    std::filesystem::create_directories(folder / MapFolder);
    std::ofstream index(folder / IndexPath);
    for (int c = 0; c < columns; ++c) {
        for (int r = 0; r < rows; ++r) {
            const std::string name = "t" + std::to_string(c) + "_" + std::to_string(r);
            index << c * TileSpan << "," << r * TileSpan << "," << name << "\n";
            for (const std::string& file : {GridFilePath(name), PointFilePath(name)}) {
                std::filesystem::create_hard_link(world / file, folder / file);
            }
        }
    }
    WriteSettingsFile(folder.string(), Key);
    return folder;
}

// One process's warm turns of the whole map: best times with threads as
// DrawMap chooses and on one thread, the latter on each core in turn; and
// of two one-thread drawings at once, one on each core, with the slower of
// the two alone: together they tell whether both cores ran at full speed.
struct TWarmTurns {
    double ThreadedMs = 1e300;
    double CoreMs[2] = {1e300, 1e300}; // one thread on either core
    double TwoAtOnceMs = 1e300;
    double SlowerAloneMs = 1e300;

    double OneThreadMs() const { return std::min(CoreMs[0], CoreMs[1]); }
    bool FullSpeed() const {
        return std::max(CoreMs[0], CoreMs[1]) <= 1.05 * OneThreadMs() &&
               TwoAtOnceMs <= 1.05 * SlowerAloneMs;
    }
    // Keeps the better of each time here and in other.
    void KeepBest(const TWarmTurns& other) {
        ThreadedMs = std::min(ThreadedMs, other.ThreadedMs);
        for (int core = 0; core < 2; ++core) {
            CoreMs[core] = std::min(CoreMs[core], other.CoreMs[core]);
        }
        TwoAtOnceMs = std::min(TwoAtOnceMs, other.TwoAtOnceMs);
        SlowerAloneMs = std::min(SlowerAloneMs, other.SlowerAloneMs);
    }
};

struct TFigures {
    double ColdMs = 0;
    double PeakMb = 0;
    double Scale20Ms = 0;
    double Scale20OneThreadMs = 0;
    double Scale20Ratio = 0; // the median of pairs' ratios
    int WarmProcesses = 0;   // processes of warm turns
    int WarmCounted = 0;     // those of them with both cores at full speed
    TWarmTurns Warm;         // the best warm turns of those that count
};

// A view of the map in the working folder, loaded, at scale from (0, 0).
std::unique_ptr<TFixedSizeView> LoadedView(int width, int height, std::int32_t scale, int threads) {
    auto view = std::make_unique<TFixedSizeView>(width, height, Key);
    view->LoadMapIndex();
    view->DrawThreads = threads;
    view->SetView(scale, 0, 0);
    return view;
}

// times[0..count) written by body in a child process that works in folder;
// false when it failed.
bool ChildTimes(const std::filesystem::path& folder, double* times, std::size_t count,
                double& peakMb, const std::function<void(double*)>& body) {
    int pipe[2];
    if (::pipe(pipe) != 0) {
        return false;
    }
    const auto [ok, peak] = InChild([&] {
        std::filesystem::current_path(folder);
        std::vector<double> result(count);
        body(result.data());
        const auto bytes = static_cast<ssize_t>(count * sizeof(double));
        return ::write(pipe[1], result.data(), count * sizeof(double)) == bytes ? 0 : 1;
    });
    const auto bytes = static_cast<ssize_t>(count * sizeof(double));
    const bool read = ok && ::read(pipe[0], times, count * sizeof(double)) == bytes;
    ::close(pipe[0]);
    ::close(pipe[1]);
    peakMb = peak;
    return read;
}

// The first two CPUs this process may run on; fewer when it has fewer.
std::vector<int> FirstTwoCpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> cpus;
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        for (int cpu = 0; cpu < CPU_SETSIZE && cpus.size() < 2; ++cpu) {
            if (CPU_ISSET(cpu, &set)) {
                cpus.push_back(cpu);
            }
        }
    }
    return cpus;
}

// Runs works[k] on a thread of its own held to cpus[k], all at once, and
// returns the wall time of each in milliseconds, timed on its thread.
std::vector<double> OnCpus(const std::vector<int>& cpus,
                           const std::vector<std::function<void()>>& works) {
    std::vector<double> ms(works.size());
    std::vector<std::thread> threads;
    for (std::size_t k = 0; k < works.size(); ++k) {
        threads.emplace_back([&, k] {
            cpu_set_t set;
            CPU_ZERO(&set);
            CPU_SET(cpus[k], &set);
            ::pthread_setaffinity_np(::pthread_self(), sizeof set, &set);
            ms[k] = BestMs(1, works[k]);
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    return ms;
}

// Warm turns in a fresh process, into warm; with close, also a close-up view
// of one tile, as DrawMap chooses and on one thread, into f. False when a
// drawing failed.
bool MeasureWarm(const std::filesystem::path& folder, std::int32_t scale, bool close,
                 TWarmTurns& warm, TFigures& f) {
    double times[8] = {}, peak = 0;
    const bool ok = ChildTimes(folder, times, 8, peak, [&](double* out) {
        // One view is timed both ways, as where its points lie in memory
        // changes its speed by up to a third from process to process. The
        // other only runs beside it.
        const auto view = LoadedView(AreaWidth, AreaHeight, scale, 0);
        const auto other = LoadedView(AreaWidth, AreaHeight, scale, 1);
        view->DrawMap();
        other->DrawMap();
        const auto oneThread = [&] {
            view->DrawThreads = 1;
            view->DrawMap();
            view->DrawThreads = 0;
        };
        const auto drawOther = [&] { other->DrawMap(); };
        TWarmTurns turns;
        const std::vector<int> cpus = FirstTwoCpus();
        for (int turn = 0; turn < 10; ++turn) {
            if (cpus.size() == 2) {
                for (int core = 0; core < 2; ++core) {
                    for (int run = 0; run < 2; ++run) {
                        turns.CoreMs[core] =
                            std::min(turns.CoreMs[core], OnCpus({cpus[core]}, {oneThread})[0]);
                    }
                }
                const double otherMs = OnCpus({cpus[1]}, {drawOther})[0];
                const std::vector<double> both = OnCpus(cpus, {oneThread, drawOther});
                turns.TwoAtOnceMs = std::min(turns.TwoAtOnceMs, std::max(both[0], both[1]));
                turns.SlowerAloneMs =
                    std::min(turns.SlowerAloneMs, std::max(turns.CoreMs[0], otherMs));
            } else {
                // One core: nothing to compare; DrawMap keeps to one thread.
                turns.CoreMs[0] = turns.CoreMs[1] = std::min(turns.CoreMs[0], BestMs(3, oneThread));
                turns.TwoAtOnceMs = turns.SlowerAloneMs = 0;
            }
            turns.ThreadedMs = std::min(turns.ThreadedMs, BestMs(3, [&] { view->DrawMap(); }));
        }
        out[0] = turns.ThreadedMs;
        out[1] = turns.CoreMs[0];
        out[2] = turns.CoreMs[1];
        out[3] = turns.TwoAtOnceMs;
        out[4] = turns.SlowerAloneMs;
        if (close) {
            const auto closeUp = LoadedView(568, 429, 20, 0);
            closeUp->DrawMap();
            // The close-up's two drawings differ by a few per cent at most:
            // compared pair by pair.
            const TMedianPair pair = MedianPair(
                2000,
                [&] {
                    closeUp->DrawThreads = 1;
                    closeUp->DrawMap();
                    closeUp->DrawThreads = 0;
                },
                [&] { closeUp->DrawMap(); });
            out[5] = pair.MeasuredMs;
            out[6] = pair.BaselineMs;
            out[7] = pair.Ratio;
        }
    });
    warm.ThreadedMs = times[0];
    warm.CoreMs[0] = times[1];
    warm.CoreMs[1] = times[2];
    warm.TwoAtOnceMs = times[3];
    warm.SlowerAloneMs = times[4];
    if (close) {
        f.Scale20Ms = times[5];
        f.Scale20OneThreadMs = times[6];
        f.Scale20Ratio = times[7];
    }
    return ok;
}

TFigures Measure(const std::filesystem::path& folder, int columns) {
    const std::int32_t scale = columns * TileSpan / AreaWidth;
    TFigures f;
    f.ColdMs = 1e300;
    bool ok = true;
    // Cold: a fresh process whose one view deciphers every point file, three
    // times. Warm: turns in fresh processes between them. They count only
    // when both cores ran at full speed: this machine's cores are now and
    // then slowed, one or both, for a minute or so (two one-thread drawings
    // at once then take 1.3 to 1.6 times as long as one alone), and no
    // division of the work makes up for that. A process counts when the
    // one-thread drawing took as long on either core, and two at once as
    // long as the slower of them alone, give or take 5%. After the three,
    // up to three more are started while none has counted.
    TWarmTurns counted; // the best over the processes that count
    TWarmTurns slowed;  // over the others
    for (int run = 0; run < 6 && (run < 3 || f.WarmCounted == 0); ++run) {
        if (run < 3) {
            double cold = 0, peak = 0;
            ok &= ChildTimes(folder, &cold, 1, peak, [&](double* times) {
                const auto view = LoadedView(AreaWidth, AreaHeight, scale, 0);
                times[0] = BestMs(1, [&] { view->DrawMap(); });
            });
            f.ColdMs = std::min(f.ColdMs, cold);
            f.PeakMb = std::max(f.PeakMb, peak);
        }
        TWarmTurns warm;
        ok &= MeasureWarm(folder, scale, run == 0, warm, f);
        (warm.FullSpeed() ? counted : slowed).KeepBest(warm);
        ++f.WarmProcesses;
        f.WarmCounted += warm.FullSpeed() ? 1 : 0;
    }
    if (!ok) {
        std::fprintf(stderr, "bench_scale: a drawing failed\n");
        std::exit(1);
    }
    f.Warm = f.WarmCounted > 0 ? counted : slowed;
    return f;
}

} // namespace

int main() {
    TBenchFolder scratch;
    const std::filesystem::path world = scratch.Path / "world";
    const auto generated = InChild([&] {
        TMapFolderWriter writer(world.string(), Key);
        for (int c = 0; c < WorldColumns; ++c) {
            for (int r = 0; r < WorldRows; ++r) {
                writer.AddTile(WorldTile(c, r));
            }
        }
        writer.Finish();
        WriteSettingsFile(world.string(), Key);
        return 0;
    });
    if (!generated.first) {
        std::fprintf(stderr, "bench_scale: the world could not be written\n");
        return 1;
    }
    bool met = true;
    for (const auto& [columns, rows] : {std::pair{16, 8}, std::pair{32, 16}, std::pair{64, 32}}) {
        const int tiles = columns * rows;
        const std::filesystem::path folder =
            tiles == WorldColumns * WorldRows
                ? world
                : CornerMap(world, scratch.Path / std::to_string(tiles), columns, rows);
        const TFigures f = Measure(folder, columns);
        Detail("%4d tiles: cold whole-map DrawMap %7.1f ms, peak memory %6.0f MiB; warm "
               "whole-map %6.1f ms (one thread %6.1f ms); scale 20 %5.2f ms (one thread "
               "%5.2f ms; medians)\n",
               tiles, f.ColdMs, f.PeakMb, f.Warm.ThreadedMs, f.Warm.OneThreadMs(), f.Scale20Ms,
               f.Scale20OneThreadMs);
        Detail("            warm turns in %d processes, %d of them with both cores at full "
               "speed; one thread on either core %6.1f / %6.1f ms, two at once %6.1f ms "
               "(the slower alone %6.1f ms)\n",
               f.WarmProcesses, f.WarmCounted, f.Warm.CoreMs[0], f.Warm.CoreMs[1],
               f.Warm.TwoAtOnceMs, f.Warm.SlowerAloneMs);
        if (f.WarmCounted == 0) {
            Detail("            a core was slowed in every process: these warm figures "
                   "tell of the machine more than of the drawing\n");
        }
        if (tiles == WorldColumns * WorldRows) {
            met &= ReportFigure("2,048 tiles: cold whole-map DrawMap", f.ColdMs / 1000, "s", 0.6);
            met &= ReportFigure("2,048 tiles: peak memory of that process", f.PeakMb / 1024, "GiB",
                                0.75);
            // Threads pay only with a second core to run on; on more cores the
            // ratio falls further, so the goal holds on any machine with two.
            if (std::thread::hardware_concurrency() >= 2) {
                met &= Report("2,048 tiles: warm whole-map / one thread (2+ cores)",
                              f.Warm.ThreadedMs / f.Warm.OneThreadMs(), 0.55);
            } else {
                std::printf("one core: the threaded drawing's goal is not measured\n");
            }
            met &= Report("2,048 tiles: scale 20 / one thread", f.Scale20Ratio, 1.05);
        }
    }
    std::printf("%s\n", met ? "met" : "MISSED");
    return met ? 0 : 1;
}
