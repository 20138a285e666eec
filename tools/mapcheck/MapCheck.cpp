/*
 * Reads a map folder's key and index, then deciphers the two files of each tile loaded and
 * compares their sizes with what the tile's cells ask for. The order is fixed: the key opens the
 * index, and the index gives the tiles. An EMapError becomes an entry in the report, so an index
 * that breaks off part-way still has its loaded tiles checked.
 */
#include "MapCheck.h"

#include "Errors.h"
#include "MapKeySetting.h"
#include "TileCatalogue.h"

#include <numeric>

namespace mapview {
namespace {

class TLineRecorder final : public TIndexObserver {
public:
    void LineSkipped(std::size_t line, const char* reason) override {
        Skipped.push_back({line, reason});
    }
    void TileAppended(std::size_t line) override { TileLines.push_back(line); }

    std::vector<TSkippedLine> Skipped;
    std::vector<std::size_t> TileLines;
};

// Opens and deciphers one of a tile's files as the viewer would, and keeps
// what it found; stream receives the content when present.
TFileReport CheckFile(const std::string& name, const char* extension, TQuillEncrypt& cipher,
                      TFileSystem& files, std::unique_ptr<TDecipheredStream>& stream) {
    TFileReport report;
    if (name.empty()) {
        report.State = "no name";
        return report;
    }
    const auto path = TileFilePath(name, extension);
    if (!path) {
        report.State = "refused name";
        return report;
    }
    try {
        bool exists = false;
        // A null stream with exists set means the file is there but too short to decipher. The
        // early returns above leave stream as the caller passed it.
        stream = cipher.DecryptFileIfExists(*path, files, exists);
        report.State = !exists ? "missing" : stream ? "present" : "too short";
        if (stream) {
            report.BodySize = stream->Size();
        }
    } catch (const EMapError& error) {
        report.State = "unreadable";
        report.Error = ErrorText(error.what());
    }
    return report;
}

} // namespace

// Counts a tile once however many of its files are bad: two skipped lines, a load error and one
// tile with both files missing give 4.
int TMapReport::ProblemCount() const {
    int problems = static_cast<int>(Skipped.size()) + (LoadError.empty() ? 0 : 1);
    for (const TTileReport& tile : Tiles) {
        problems += tile.Problem ? 1 : 0;
    }
    return problems;
}

TMapReport CheckMapFolder(TFileSystem& files) {
    TMapReport report;
    TMasterKey key{};
    try {
        key = ReadMasterKeySetting(SettingsFileName, files);
    } catch (const EMapError& error) {
        report.LoadError = ErrorText(error.what());
        report.Unreadable = true;
        return report;
    }
    TQuillEncrypt cipher(key);
    TTileCatalogue tiles;
    TLineRecorder lines;
    try {
        LoadMapIndex(tiles, cipher, files, &lines);
    } catch (const EMapError& error) {
        report.LoadError = ErrorText(error.what());
        // Not a single line could be read: the index is not there at all.
        report.Unreadable = lines.Skipped.empty() && lines.TileLines.empty() &&
                            dynamic_cast<const EInOutError*>(&error);
    }
    report.Skipped = lines.Skipped;

    for (std::size_t t = 0; t < tiles.size(); ++t) {
        const MapInfo& tile = tiles[t];
        TTileReport entry;
        // Relies on the loader reporting one TileAppended for each tile it adds, in the same
        // order, so that t indexes both lists.
        entry.Line = lines.TileLines[t];
        entry.X = tile.X;
        entry.Y = tile.Y;
        entry.Name = tile.Name;
        std::unique_ptr<TDecipheredStream> content;
        entry.Grid = CheckFile(tile.Name, ".pit", cipher, files, content);
        // Without this a point check that returns early would leave the grid's stream here, to be
        // measured below as the point body.
        content.reset();
        entry.Points = CheckFile(tile.Name, ".pat", cipher, files, content);
        const std::uint8_t* cells = &tile.Cells[0][0];
        entry.PointsAsked = std::accumulate(cells, cells + GridSize * GridSize, std::int64_t{0});
        if (content) {
            // With 3 points asked for, a body of 36 bytes matches, 24 is shorter and 48 is longer.
            const std::int64_t wanted = 12 * entry.PointsAsked;
            entry.PointBody = content->Size() == wanted  ? "matches"
                              : content->Size() < wanted ? "shorter"
                                                         : "longer";
        }
        // A tile that asks for no points may lack its point file, but one that exists must still
        // decipher.
        const bool pointsNeeded = entry.PointsAsked > 0 || entry.Points.State != "missing";
        entry.Problem = entry.Grid.State != "present" ||
                        entry.Grid.BodySize > GridSize * GridSize ||
                        (pointsNeeded && entry.Points.State != "present") ||
                        (content && entry.PointBody != "matches");
        report.Tiles.push_back(std::move(entry));
    }
    return report;
}

} // namespace mapview
