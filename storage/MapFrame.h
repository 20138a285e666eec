// The map's frame: where its map units lie on Earth. mapmake writes it into
// the file "mapframe.txt" beside the folder "map"; the viewer never reads it,
// and a map without one is as valid as any. Tools that place the map among
// other GIS data (maprender --bbox, the GDAL driver, mapcheck) do.
//
// The file is plain UTF-8 text, one "name = value" per line; lines starting
// with '#' and empty lines are comments, unknown names are ignored, and lines
// may end in LF or CR LF:
//
//   # ... comments ...
//   unit = 100
//   origin_x = -20037508.342789244
//   origin_y = 19971868.880408563
//   projection = PROJCS["WGS 84 / Pseudo-Mercator", ...]
//
// Map point (x, y) lies at (origin_x + x * unit, origin_y - y * unit) in the
// projection: map X grows east and map Y grows south, both in steps of unit
// projection units. The projection is WKT on one line.
#pragma once

#include "storage/FileAccess.h"

#include <optional>
#include <string>

namespace mapview {

// The frame file, beside the map folder.
inline constexpr const char* FrameFileName = "mapframe.txt";

struct TMapFrame {
    std::string Projection; // the projected coordinate system, as WKT
    double Unit = 1;        // projection units per map unit, above 0
    double OriginX = 0;     // projected X of map X 0
    double OriginY = 0;     // projected Y of map Y 0

    double ProjectedX(double mapX) const { return OriginX + mapX * Unit; }
    double ProjectedY(double mapY) const { return OriginY - mapY * Unit; }
    double MapX(double projectedX) const { return (projectedX - OriginX) / Unit; }
    double MapY(double projectedY) const { return (OriginY - projectedY) / Unit; }
};

// The file's text for frame; numbers are written so that they read back
// exactly.
std::string MapFrameText(const TMapFrame& frame);

// The frame in text, the content of the file at path (for messages). Throws
// ESettingError naming the file and the entry when an entry is missing, a
// number is not a finite number, the unit is not above 0, the unit and
// origin do not give every point of the map's 32-bit plane a finite
// coordinate of its own, or the projection is not WKT of one projected
// coordinate system (judged from its keywords) with nothing after it.
TMapFrame ParseMapFrame(const std::string& text, const std::string& path);

// The frame file at path; nothing when there is none. Throws as
// ParseMapFrame does, and as ReadSmallTextFile does for a file that cannot be
// read (EFOpenError when it exists but cannot be opened).
std::optional<TMapFrame> ReadMapFrame(const std::string& path = FrameFileName,
                                      TFileSystem& files = SystemFileSystem());

} // namespace mapview
