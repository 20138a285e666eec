// Building map folders from GIS data: the library behind mapmake. One call
// builds a whole map, or one part of a --part run; another joins parts.
// Either publishes its output whole (a staging folder renamed into place)
// or leaves what was there before untouched.
#pragma once

#include "builder/BuildOptions.h"
#include "builder/CellBuilder.h"
#include "builder/SourceReader.h"
#include "storage/U_Quill.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace mapview::make {

// What a build made, for its summary.
struct TBuildReport {
    TBuildStats Stats;
    std::uint64_t Bytes = 0; // written, index included
    TReadTarget Read;        // what the reading counted (no sink)
    TPointD Origin;          // map (0, 0) in the projection
    // The longitude and latitude of the middle of each of Stats.Fullest,
    // where the projection gives one.
    std::vector<std::optional<TPointD>> FullestWhere;
    std::optional<TPointD> OriginWhere; // map (0, 0) in longitude and latitude
};

// The viewer's first drawing: map X from 0 and Y from 0 (down), its image
// 568 by 429 pixels at scale 20.
constexpr std::int64_t StartViewWidth = 568 * 20;
constexpr std::int64_t StartViewHeight = 429 * 20;

// Whether the map folder at output, a map mapmake wrote, has a point in a
// cell that the start view shows: when it has none, the viewer and
// maprender first draw an empty picture. Reads the grids of the tiles at
// position 0,0 only.
bool StartViewHoldsData(const std::string& output);

// The key in the settings file at path (MasterKey= in section [map]), as
// --key-file names it. Throws EMapError when it has none.
TMasterKey ReadKeyFile(const std::string& path);

// Builds the map options asks for into options.Output. Throws EMapError
// (with a one-line message) when it cannot, EInterrupted when asked to stop.
TBuildReport BuildMap(const TBuildOptions& options, const TBuildProgress& progress = {});

struct TMergeReport {
    std::size_t Parts = 0;
    std::size_t Tiles = 0;
};

// Joins the part folders of one --part run into the map at output. Refuses
// (EMapError) a missing part, a part given twice, one of another build, and
// a part whose index or tile files are not as its build wrote them.
TMergeReport MergeParts(const std::vector<std::string>& parts, const std::string& output,
                        const TBuildProgress& progress = {});

} // namespace mapview::make
