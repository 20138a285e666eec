// Checks a map folder the way the viewer loads it, and says what is wrong.
#pragma once

#include "storage/FileAccess.h"
#include "storage/MapFrame.h"
#include "storage/TileCatalogue.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace mapview {

// What became of one of a tile's files.
struct TFileReport {
    // "present", "missing", "too short" (no whole header), "unreadable",
    // "refused name" (absolute or leaving the map folder) or "no name".
    std::string State;
    std::int64_t BodySize = -1; // bytes after the header on disk, when present
    std::string Error;          // the reason, when unreadable
};

struct TTileReport {
    std::size_t Line = 0; // in the index, from 1
    std::int32_t X = 0;
    std::int32_t Y = 0;
    std::string Name;
    TFileReport Grid;
    TFileReport Points;
    std::int64_t PointsAsked = 0; // the sum of the grid's counts
    // "matches", "shorter" or "longer": the point body against 12 bytes per
    // point asked for; empty when there is no point body.
    std::string PointBody;
    bool Problem = false;
};

struct TSkippedLine {
    std::size_t Line = 0;
    std::string Reason;
};

struct TMapReport {
    std::vector<TTileReport> Tiles;
    std::vector<TSkippedLine> Skipped;
    std::string LoadError;   // the error that ended the load, as the viewer shows it
    bool Unreadable = false; // the index or the key setting could not be read at all
    // The index lists no tile and skips no line: it is empty, or it ends at
    // once (Ctrl-Z). The viewer then shows nothing, without a message.
    bool NoTiles = false;
    // Why the grids read as noise: the map's key is not the one used. Empty
    // when the key fits.
    std::string KeyProblem;
    // The map's frame file, when it has one that reads; FrameError says why
    // one that is there does not (a problem: tools that place the map on
    // Earth cannot use it).
    std::optional<TMapFrame> Frame;
    std::string FrameError;

    int ProblemCount() const;
};

// Loads the map in the working folder exactly as the viewer does and checks
// every tile's files. Reads only, and no more of a file than the viewer
// would; never throws for a problem of the map (only std::bad_alloc).
TMapReport CheckMapFolder(TFileSystem& files = SystemFileSystem());

// Whether a check looks at each tile's files at once, or leaves that to its
// caller (CheckTileFiles), for readers that need only some of the tiles.
enum class TTileFileChecks { Now, Later };

// The same check under a key the caller read, for readers that go on to use
// the map: tiles receives the catalogue as the load left it. Leaves the frame
// alone. Without decipherPointFiles, point files are judged by their size
// alone ("unreadable" then only when one cannot be opened), so no point file
// is read. With TTileFileChecks::Later each tile report holds only what the
// index and the grid gave (line, place, name, points asked).
TMapReport CheckMapCatalogue(const TMasterKey& key, TFileSystem& files, TTileCatalogue& tiles,
                             bool decipherPointFiles = true,
                             TTileFileChecks checks = TTileFileChecks::Now);

// Checks the files of tile t of tiles (as CheckMapCatalogue left them, with
// report) into entry, as CheckMapCatalogue does for each tile.
void CheckTileFiles(const TMapReport& report, const TTileCatalogue& tiles, std::size_t t,
                    TQuillEncrypt& cipher, TFileSystem& files, bool decipherPointFiles,
                    TTileReport& entry);

// CheckTileFiles for every tile into report.Tiles, on threads where files
// allows it and there are many; the tiles skip marks are left as they are.
void CheckTilesFiles(TMapReport& report, const TTileCatalogue& tiles, const TMasterKey& key,
                     TFileSystem& files, bool decipherPointFiles,
                     const std::vector<bool>* skip = nullptr);

// bytes as printable, exact UTF-8 text: every control character, every
// backslash and every byte that is not part of valid UTF-8 (and, with
// escapeQuotes, every double quote, for a text shown between quotes) is
// written as \xNN, a backslash as two backslashes. Names in a map's index
// are bytes; this is how the checker and the GDAL driver show them.
std::string EscapedText(const std::string& bytes, bool escapeQuotes = false);

// Whether bytes are valid UTF-8 (no overlong forms, no surrogates, nothing
// past U+10FFFF).
bool IsValidUtf8(const std::string& bytes);

} // namespace mapview
