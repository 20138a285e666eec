#include "storage/MapCheck.h"

#include "storage/Errors.h"
#include "storage/MapKeySetting.h"
#include "storage/Threads.h"
#include "storage/TileCatalogue.h"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <vector>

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

// The size of the file at path less the container's header, or -1.
std::int64_t BodySizeOnDisk(const std::string& path, TFileSystem& files) {
    const std::optional<TFileStatus> status = FileStatusAt(path, files);
    return status ? std::max<std::int64_t>(status->Size - ContainerHeaderSize, 0) : -1;
}

// The state of a map file that is there but is no regular file (a FIFO, a
// folder, a device): the viewer takes only regular files, so to it the
// file is missing, but a report should say what stands there.
constexpr const char* NotRegular = "not a regular file";

// Whether something other than a regular file stands at path.
bool IsSomethingElse(const std::string& path, TFileSystem& files) {
    const std::optional<TFileStatus> status = FileStatusAt(path, files);
    return status && !status->Regular;
}

// Opens and deciphers one of a tile's files as the viewer would, as far as
// the viewer would (bodyLimit bytes), and keeps what it found.
TFileReport CheckFile(const std::string& name, const char* extension, TQuillEncrypt& cipher,
                      TFileSystem& files, std::int64_t bodyLimit) {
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
        const auto stream = cipher.DecryptFileIfExists(*path, files, exists, bodyLimit);
        report.State = exists                          ? (stream ? "present" : "too short")
                       : IsSomethingElse(*path, files) ? NotRegular
                                                       : "missing";
        if (stream) {
            report.BodySize = BodySizeOnDisk(*path, files);
        }
    } catch (const EMapError& error) {
        report.State = "unreadable";
        report.Error = ErrorText(error.what());
    }
    return report;
}

// A point file judged by its size alone, as CheckFile would judge it but
// without reading it.
TFileReport CheckFileSize(const std::string& name, const char* extension, TFileSystem& files) {
    TFileReport report;
    const auto path = name.empty() ? std::nullopt : TileFilePath(name, extension);
    if (!path) {
        report.State = name.empty() ? "no name" : "refused name";
        return report;
    }
    int error = 0;
    const auto file = files.OpenRead(*path, error);
    TFileStatus status;
    if (!file && error == ENOENT) {
        report.State = "missing";
    } else if (!file || !file->Status(status)) {
        report.State = "unreadable";
        report.Error = ErrorText(InOutErrorText(file ? file->LastError() : error));
    } else if (!status.Regular) {
        report.State = NotRegular; // the viewer takes it for missing
    } else if (status.Size < ContainerHeaderSize) {
        report.State = "too short";
    } else {
        report.State = "present";
        report.BodySize = status.Size - ContainerHeaderSize;
    }
    return report;
}

} // namespace

int TMapReport::ProblemCount() const {
    int problems = static_cast<int>(Skipped.size()) + (LoadError.empty() ? 0 : 1) +
                   (NoTiles ? 1 : 0) + (FrameError.empty() ? 0 : 1) + (KeyProblem.empty() ? 0 : 1);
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
    TTileCatalogue tiles;
    report = CheckMapCatalogue(key, files, tiles);
    try {
        report.Frame = ReadMapFrame(FrameFileName, files);
    } catch (const EMapError& error) {
        report.FrameError = ErrorText(error.what());
    }
    return report;
}

TMapReport CheckMapCatalogue(const TMasterKey& key, TFileSystem& files, TTileCatalogue& tiles,
                             bool decipherPointFiles, TTileFileChecks checks) {
    TMapReport report;
    TQuillEncrypt cipher(key);
    TLineRecorder lines;
    try {
        LoadMapIndex(tiles, cipher, files, &lines);
    } catch (const EMapError& error) {
        report.LoadError = ErrorText(error.what());
        // Not a single line could be read: the index is not there at all. An
        // index that is there but is no regular file (error number 0) is a
        // problem of the map instead.
        const auto* inOut = dynamic_cast<const EInOutError*>(&error);
        report.Unreadable =
            lines.Skipped.empty() && lines.TileLines.empty() && inOut && inOut->ErrorCode != 0;
    }
    report.Skipped = lines.Skipped;
    report.NoTiles = tiles.empty() && report.Skipped.empty() && report.LoadError.empty();
    if (LooksDecipheredWithAnotherKey(tiles, key, files)) {
        report.KeyProblem = KeyDoesNotFitText(key);
    }

    report.Tiles.resize(tiles.size());
    for (std::size_t t = 0; t < tiles.size(); ++t) {
        TTileReport& entry = report.Tiles[t];
        entry.Line = lines.TileLines[t];
        entry.X = tiles[t].X;
        entry.Y = tiles[t].Y;
        entry.Name = tiles[t].Name;
        entry.PointsAsked = tiles[t].Cells.PointCount();
    }
    if (checks == TTileFileChecks::Later) {
        return report;
    }
    CheckTilesFiles(report, tiles, key, files, decipherPointFiles);
    return report;
}

void CheckTileFiles(const TMapReport& report, const TTileCatalogue& tiles, std::size_t t,
                    TQuillEncrypt& cipher, TFileSystem& files, bool decipherPointFiles,
                    TTileReport& entry) {
    const MapInfo& tile = tiles[t];
    // A grid the load deciphered is there and readable: only its size is
    // left to tell. The tile whose grid ended the load, and those without
    // one, are looked at afresh, for what stands there.
    const bool endedLoad = !report.LoadError.empty() && t + 1 == tiles.size();
    if (tile.Cells.HasOwnGrid() && !endedLoad) {
        entry.Grid.State = "present";
        entry.Grid.BodySize = BodySizeOnDisk(*TileFilePath(tile.Name, GridFileSuffix), files);
    } else {
        entry.Grid = CheckFile(tile.Name, GridFileSuffix, cipher, files, GridBodySize);
    }
    entry.Points = decipherPointFiles ? CheckFile(tile.Name, PointFileSuffix, cipher, files,
                                                  PointRecordSize * entry.PointsAsked)
                                      : CheckFileSize(tile.Name, PointFileSuffix, files);
    if (entry.Points.BodySize >= 0) {
        const std::int64_t wanted = PointRecordSize * entry.PointsAsked;
        entry.PointBody = entry.Points.BodySize == wanted  ? "matches"
                          : entry.Points.BodySize < wanted ? "shorter"
                                                           : "longer";
    }
    const bool pointsNeeded = entry.PointsAsked > 0 || entry.Points.State != "missing";
    entry.Problem = entry.Grid.State != "present" || entry.Grid.BodySize != GridBodySize ||
                    (pointsNeeded && entry.Points.State != "present") ||
                    (entry.Points.BodySize >= 0 && entry.PointBody != "matches");
}

void CheckTilesFiles(TMapReport& report, const TTileCatalogue& tiles, const TMasterKey& key,
                     TFileSystem& files, bool decipherPointFiles, const std::vector<bool>* skip) {
    // Each tile's files are looked at on their own, a few thousand small
    // reads for a large map: on threads, where the file system allows it.
    // The reports are the same, in the same places. A cipher a run: a
    // cipher keeps the key of its last file.
    constexpr std::size_t TilesForThreads = 1024;
    const std::size_t threads =
        files.ReadsInParallel() && tiles.size() >= TilesForThreads ? FileThreadCount() : 1;
    ForEachRun(
        tiles.size(), threads, 64,
        [&](std::size_t first, std::size_t end) {
            TQuillEncrypt cipher(key);
            for (std::size_t t = first; t < end; ++t) {
                if (!skip || !(*skip)[t]) {
                    CheckTileFiles(report, tiles, t, cipher, files, decipherPointFiles,
                                   report.Tiles[t]);
                }
            }
        },
        OneCoreEachHooks());
}

namespace {

// The length of the valid UTF-8 sequence at bytes[k], 0 when none starts
// there.
std::size_t Utf8SequenceAt(const std::string& bytes, std::size_t k) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    const unsigned char c = byte(k);
    if (c < 0x80) {
        return 1;
    }
    std::size_t length = 0;
    std::uint32_t code = 0;
    std::uint32_t least = 0;
    if ((c >> 5) == 0x6) {
        length = 2, code = c & 0x1Fu, least = 0x80;
    } else if ((c >> 4) == 0xE) {
        length = 3, code = c & 0x0Fu, least = 0x800;
    } else if ((c >> 3) == 0x1E) {
        length = 4, code = c & 0x07u, least = 0x10000;
    } else {
        return 0;
    }
    if (k + length > bytes.size()) {
        return 0;
    }
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(k + i) >> 6) != 0x2) {
            return 0;
        }
        code = (code << 6) | (byte(k + i) & 0x3Fu);
    }
    const bool surrogate = code >= 0xD800 && code <= 0xDFFF;
    return code < least || surrogate || code > 0x10FFFF ? 0 : length;
}

} // namespace

bool IsValidUtf8(const std::string& bytes) {
    for (std::size_t k = 0; k < bytes.size();) {
        const std::size_t length = Utf8SequenceAt(bytes, k);
        if (length == 0) {
            return false;
        }
        k += length;
    }
    return true;
}

std::string EscapedText(const std::string& bytes, bool escapeQuotes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    for (std::size_t k = 0; k < bytes.size();) {
        const auto c = static_cast<unsigned char>(bytes[k]);
        const std::size_t length = Utf8SequenceAt(bytes, k);
        if (length == 0 || c < 0x20 || c == 0x7F || c == '\\' || (c == '"' && escapeQuotes)) {
            if (c == '\\') {
                text += "\\\\";
            } else {
                text += "\\x";
                text += digits[c >> 4];
                text += digits[c & 15];
            }
            ++k;
            continue;
        }
        text.append(bytes, k, length);
        k += length;
    }
    return text;
}

} // namespace mapview
