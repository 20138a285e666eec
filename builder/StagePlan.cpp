#include "builder/StagePlan.h"

#include "builder/Parts.h"

#include <algorithm>

namespace mapview::make {
namespace {

// A position's strips, by their place from its left edge, and their bytes.
struct TPositionStrips {
    std::int64_t Column = 0;
    std::int64_t Row = 0;
    std::vector<std::pair<std::int64_t, std::uint64_t>> Strips; // place, bytes, left to right
    std::uint64_t Bytes = 0;
};

// Runs of the strips of a position of more than target bytes, each of at
// least target bytes (the last joins the one before when it is smaller):
// as places of strips, first and end. One run leaves the position whole.
std::vector<std::pair<std::size_t, std::size_t>> StripRuns(const TPositionStrips& position,
                                                           std::uint64_t target) {
    std::vector<std::pair<std::size_t, std::size_t>> runs; // indices into Strips
    std::uint64_t held = 0;
    std::size_t first = 0;
    for (std::size_t k = 0; k < position.Strips.size(); ++k) {
        held += position.Strips[k].second;
        if (held >= target) {
            runs.emplace_back(first, k + 1);
            first = k + 1;
            held = 0;
        }
    }
    if (first < position.Strips.size()) {
        if (!runs.empty() && held < target) {
            runs.back().second = position.Strips.size();
        } else {
            runs.emplace_back(first, position.Strips.size());
        }
    }
    return runs;
}

// The task of each unit. A shared position's tiles are written once its
// last share is built, so its shares go to as few tasks as hold them, and
// to the first ones (which a scheduler starts first): the densest position
// first, each task filled up to its part of all the work, the writing of
// the position's tiles counted to the task of its last share. Its tiles are
// then written while later tasks still work, instead of at the very end,
// when the last tasks would each find a share of every dense position. The
// other units go largest first to the task with the least so far.
std::vector<std::size_t> DealUnits(const std::vector<TBuildUnit>& units, std::size_t tasks) {
    tasks = std::max<std::size_t>(tasks, 1);
    // A share costs more than its bytes: its paths are written out, and
    // read again by the task that writes the tiles, which costs about what
    // a quarter of the position's bytes cost to build.
    const auto shareWeight = [](std::uint64_t bytes) { return bytes + bytes / 4; };
    const auto writingWeight = [](std::uint64_t bytes) { return bytes / 4; };
    std::uint64_t total = 0; // weighed so
    std::map<TTilePlace, std::uint64_t> sharedBytes;
    for (const TBuildUnit& unit : units) {
        if (unit.Share.Partial) {
            sharedBytes[unit.Share.Positions.front()] += unit.Bytes;
            total += shareWeight(unit.Bytes);
        } else {
            total += unit.Bytes;
        }
    }
    for (const auto& [place, bytes] : sharedBytes) {
        total += writingWeight(bytes);
    }
    // Weighed as the shares are dealt, so that they fill the tasks in turn
    // and never heap up on the last one, however much lies in dense
    // positions.
    const std::uint64_t quota = std::max<std::uint64_t>(1, total / tasks);
    std::vector<std::pair<std::uint64_t, TTilePlace>> densest;
    for (const auto& [place, bytes] : sharedBytes) {
        densest.emplace_back(bytes, place);
    }
    std::stable_sort(densest.begin(), densest.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<std::uint64_t> load(tasks, 0);
    std::vector<std::size_t> taskOf(units.size(), 0);
    std::vector<bool> dealt(units.size(), false);
    std::size_t filling = 0;
    for (const auto& [bytes, place] : densest) {
        for (std::size_t u = 0; u < units.size(); ++u) {
            if (!units[u].Share.Partial || !(units[u].Share.Positions.front() == place)) {
                continue;
            }
            const std::uint64_t weight = shareWeight(units[u].Bytes);
            if (load[filling] > 0 && load[filling] + weight > quota && filling + 1 < tasks) {
                ++filling;
            }
            taskOf[u] = filling;
            load[filling] += weight;
            dealt[u] = true;
        }
        // The task that builds its last share most likely writes its tiles
        // too (the tasks start in order).
        load[filling] += writingWeight(bytes);
    }
    std::vector<std::size_t> rest;
    std::vector<std::uint64_t> restBytes;
    for (std::size_t u = 0; u < units.size(); ++u) {
        if (!dealt[u]) {
            rest.push_back(u);
            restBytes.push_back(units[u].Bytes);
        }
    }
    const std::vector<std::size_t> restTasks = ShareByBytes(restBytes, tasks, &load);
    for (std::size_t k = 0; k < rest.size(); ++k) {
        taskOf[rest[k]] = restTasks[k];
    }
    return taskOf;
}

} // namespace

TBuildPlan PlanBuild(const std::map<TBlockKey, std::uint64_t>& stripBytes, int blockTiles,
                     std::size_t tasks) {
    std::uint64_t total = 0;
    for (const auto& entry : stripBytes) {
        total += entry.second;
    }
    const std::uint64_t target =
        std::max<std::uint64_t>(1, total / (std::max<std::size_t>(tasks, 1) * UnitsPerTask));
    TBuildPlan plan = PlanUnits(TStripBytes(stripBytes.begin(), stripBytes.end()), blockTiles,
                                target, TaskStrips);
    plan.TaskOf = DealUnits(plan.Units, tasks);
    return plan;
}

TBuildPlan PlanUnits(const TStripBytes& stripBytes, int blockTiles, std::uint64_t target,
                     const TStripFiling& strips) {
    target = std::max<std::uint64_t>(target, 1);
    // Strips in key order run down a column of positions; gathered here by
    // position, and positions by block, in key order.
    std::map<TTilePlace, TPositionStrips> positions;
    for (const auto& [strip, bytes] : stripBytes) {
        const TTilePlace tile = strips.TileOf(strip);
        TPositionStrips& position = positions[tile];
        position.Column = tile.Column;
        position.Row = tile.Row;
        position.Strips.emplace_back(strip.Column - tile.Column * strips.Across(), bytes);
        position.Bytes += bytes;
    }
    std::map<TBlockKey, std::vector<const TPositionStrips*>> blocks;
    std::map<TBlockKey, std::uint64_t> blockBytes;
    for (const auto& [tile, position] : positions) {
        const TBlockKey block = BlockOf(tile, blockTiles);
        blocks[block].push_back(&position);
        blockBytes[block] += position.Bytes;
    }
    TBuildPlan plan;
    const auto addWhole = [&strips](TBuildUnit& unit, const TPositionStrips& position) {
        for (const auto& [place, bytes] : position.Strips) {
            unit.Strips.push_back(strips.KeyOf({position.Column, position.Row}, place));
        }
        unit.Bytes += position.Bytes;
    };
    for (const auto& [block, members] : blocks) {
        TBuildUnit run; // whole positions, gathered up to target
        const auto flush = [&] {
            if (!run.Strips.empty()) {
                plan.Units.push_back(std::move(run));
            }
            run = TBuildUnit();
        };
        const bool light = blockBytes[block] <= target;
        for (const TPositionStrips* position : members) {
            const auto runs = light || position->Bytes <= target
                                  ? std::vector<std::pair<std::size_t, std::size_t>>{}
                                  : StripRuns(*position, target);
            if (runs.size() < 2) {
                addWhole(run, *position);
                if (!light && run.Bytes >= target) {
                    flush();
                }
                continue;
            }
            flush();
            TSharedPosition shared{position->Column, position->Row, {}};
            for (std::size_t r = 0; r < runs.size(); ++r) {
                const auto [first, end] = runs[r];
                TBuildUnit share;
                for (std::size_t k = first; k < end; ++k) {
                    share.Strips.push_back(
                        strips.KeyOf({position->Column, position->Row}, position->Strips[k].first));
                    share.Bytes += position->Strips[k].second;
                }
                // The share's columns reach from the end of the run before
                // to the start of the next, so that together they cover the
                // position.
                const int from =
                    r == 0 ? 0
                           : static_cast<int>(position->Strips[first].first * strips.CellColumns());
                const int to =
                    r + 1 == runs.size()
                        ? GridSize
                        : static_cast<int>(position->Strips[end].first * strips.CellColumns());
                share.Share.Positions.push_back({position->Column, position->Row});
                share.Share.Partial = true;
                share.Share.FirstColumn = from;
                share.Share.EndColumn = to;
                shared.Columns.emplace_back(from, to);
                plan.Units.push_back(std::move(share));
            }
            plan.Shared.push_back(std::move(shared));
        }
        flush();
    }
    std::sort(plan.Shared.begin(), plan.Shared.end(),
              [](const TSharedPosition& a, const TSharedPosition& b) {
                  return std::make_pair(a.Column, a.Row) < std::make_pair(b.Column, b.Row);
              });
    return plan;
}

} // namespace mapview::make
