// maprender: draws a view of a map folder (map/ and mapview.ini, as the
// viewer reads them; the working folder unless --map names another) into
// an image file, exactly as the viewer's image area shows it. Writes
// nothing but the image: a regular file, or standard output for --out -.
// The view is given by --origin and --scale, or chosen for a place:
// --bbox (degrees, through the map's frame file) or --fit (the whole map).
#include "cli/ProgramCommandLine.h"
#include "storage/Errors.h"
#include "storage/IntegerText.h"
#include "storage/MapFormat.h"
#include "storage/MapFrame.h"
#include "storage/MapKeySetting.h"
#include "tools/maprender/DegreeProjection.h"
#include "view/FixedSizeView.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImageWriter>
#include <QSaveFile>

#include <cmath>
#include <cstdio>
#include <iostream>
#include <limits>
#include <memory>
#include <new>
#include <tuple>

using namespace mapview;

namespace {

// "A,B" split at the separator into two integers by the integer text rule.
std::pair<std::int32_t, std::int32_t> IntegerPair(const QString& text, QChar separator,
                                                  const char* what) {
    const int at = text.indexOf(separator);
    if (at < 0) {
        throw EConvertError("Invalid " + std::string(what) + " '" +
                            ShortenedForMessage(text.toStdString()) + "'");
    }
    return {StrToInt(text.left(at).toStdString()), StrToInt(text.mid(at + 1).toStdString())};
}

// The image format for path, from its extension; PNG for standard output
// and for a name without one. Empty when Qt cannot write that format.
QByteArray FormatFor(const QString& path) {
    const QString suffix = QFileInfo(path).suffix().toLower();
    if (path == "-" || suffix.isEmpty()) {
        return "png";
    }
    const QByteArray format = suffix.toLatin1();
    return QImageWriter::supportedImageFormats().contains(format) ? format : QByteArray();
}

// WEST,SOUTH,EAST,NORTH in degrees of WGS 84. Throws EConvertError.
TMapBox DegreeBox(const QString& text) {
    const QStringList parts = text.split(',');
    const auto invalid = [&](const std::string& why) {
        return EConvertError("Invalid bbox '" + ShortenedForMessage(text.toStdString()) +
                             "': " + why);
    };
    if (parts.size() != 4) {
        throw invalid("give WEST,SOUTH,EAST,NORTH in degrees");
    }
    double value[4];
    for (int k = 0; k < 4; ++k) {
        bool ok = false;
        value[k] = parts[k].trimmed().toDouble(&ok);
        if (!ok || !std::isfinite(value[k])) {
            throw invalid("'" + parts[k].toStdString() + "' is not a number");
        }
    }
    const TMapBox box{value[0], value[3], value[2], value[1]}; // west, north, east, south
    if (box.Left < -180 || box.Right > 180 || box.Bottom < -90 || box.Top > 90) {
        throw invalid("longitudes run from -180 to 180 and latitudes from -90 to 90");
    }
    if (!(box.Left < box.Right) || !(box.Bottom < box.Top)) {
        throw invalid("WEST must be less than EAST and SOUTH less than NORTH");
    }
    return box;
}

// The map-unit box that covers degrees (Left west, Top north, Right east,
// Bottom south) in the map's frame. Every edge is followed in small steps,
// since a straight edge in degrees is curved in most projections. Throws
// EMapError when the frame's projection is unknown or the box lies outside it.
TMapBox MapBoxOf(const TMapBox& degrees, const TMapFrame& frame) {
    constexpr int Steps = 64;
    std::vector<std::pair<double, double>> lonLat;
    for (int k = 0; k <= Steps; ++k) {
        const double lon = degrees.Left + (degrees.Right - degrees.Left) * k / Steps;
        const double lat = degrees.Bottom + (degrees.Top - degrees.Bottom) * k / Steps;
        lonLat.insert(
            lonLat.end(),
            {{lon, degrees.Bottom}, {lon, degrees.Top}, {degrees.Left, lat}, {degrees.Right, lat}});
    }
    const std::vector<std::pair<double, double>> projected =
        ProjectDegrees(lonLat, frame.Projection);
    TMapBox box{std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity(),
                -std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()};
    for (const auto& [x, y] : projected) {
        if (!std::isfinite(x) || !std::isfinite(y)) {
            continue;
        }
        box.Left = std::min(box.Left, frame.MapX(x));
        box.Right = std::max(box.Right, frame.MapX(x));
        box.Top = std::min(box.Top, frame.MapY(y));
        box.Bottom = std::max(box.Bottom, frame.MapY(y));
    }
    if (!(box.Left <= box.Right)) {
        throw EMapError("The bbox lies outside the map's projection");
    }
    return box;
}

// Whether path, once links are followed, is the map folder's map/ (or
// anything in it), its settings file or its frame file: an image written
// there would replace the map's own files.
bool InsideMapFolder(const QString& path, const QString& folder) {
    const QString root = QFileInfo(folder).canonicalFilePath();
    const QFileInfo target(path);
    // The file itself where it exists (it may be a link), else its folder.
    const QString parent = QFileInfo(target.absolutePath()).canonicalFilePath();
    const QString resolved = target.exists()    ? target.canonicalFilePath()
                             : parent.isEmpty() ? QString()
                                                : parent + "/" + target.fileName();
    if (root.isEmpty() || resolved.isEmpty()) {
        return false;
    }
    const QString mapFolder = root + "/" + MapFolder;
    return resolved == mapFolder || resolved.startsWith(mapFolder + "/") ||
           resolved == root + "/" + SettingsFileName || resolved == root + "/" + FrameFileName;
}

void WriteImage(const QImage& image, const QString& path, const QByteArray& format) {
    if (path == "-") {
        QFile out;
        if (!out.open(stdout, QIODevice::WriteOnly) || !image.save(&out, format.constData()) ||
            !out.flush()) {
            throw EInOutError("Cannot write the image to standard output", 0);
        }
        return;
    }
    // Only a regular file is ever replaced: a device, FIFO or folder at the
    // path (as root, /dev/null) must stay what it is.
    const QFileInfo target(path);
    if (target.exists() && !target.isFile()) {
        throw EInOutError("Cannot write file \"" + MessagePath(path.toStdString()) +
                              "\". Not a regular file; --out - writes to standard output",
                          0);
    }
    // Written beside the target and renamed into place, so a failed write
    // leaves no half-written file.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || !image.save(&file, format.constData()) ||
        !file.commit()) {
        throw EInOutError("Cannot write file \"" + MessagePath(path.toStdString()) + "\". " +
                              file.errorString().toStdString(),
                          0);
    }
}

// What to draw and where to write it, from the command line.
struct TRenderRequest {
    std::int32_t Width = 0;
    std::int32_t Height = 0;
    std::int32_t Scale = 0;
    std::int32_t OriginX = 0;
    std::int32_t OriginY = 0;
    std::optional<TMapBox> Degrees; // --bbox: west, north, east, south
    bool Fit = false;               // --fit
    QString Out;                    // an absolute path, or "-"
    QByteArray Format;
};

const QString Name = "maprender";

// maprender's options, in the order --help lists them.
QList<QCommandLineOption> MaprenderOptions() {
    const QCommandLineOption map("map",
                                 "The folder that holds map/ and mapview.ini (default: "
                                 "the working folder).",
                                 "FOLDER");
    const QCommandLineOption scale("scale", "Map units per pixel (default 20).", "N", "20");
    const QCommandLineOption origin("origin", "Map point at the top-left pixel (default 0,0).",
                                    "X,Y", "0,0");
    const QCommandLineOption size("size", "Image size in pixels (default 568x429).", "WxH",
                                  "568x429");
    const QCommandLineOption out("out",
                                 "The image file to write, its format from its extension (PNG, "
                                 "JPEG, ...; default map.png); - for PNG on standard output.",
                                 "FILE", "map.png");
    const QCommandLineOption bbox(
        "bbox",
        "Show this box of longitudes and latitudes (degrees of WGS 84), centred, at the "
        "smallest scale that fits it into --size; needs the map's frame file, which mapmake "
        "writes. Instead of --origin and --scale.",
        "WEST,SOUTH,EAST,NORTH");
    const QCommandLineOption fit("fit",
                                 "Show the whole map, centred, at the smallest scale that fits "
                                 "it into --size. Instead of --origin and --scale.");
    return {map, scale, origin, size, out, bbox, fit};
}

// The view's numbers and the image's format and file, from the parsed command
// line; enters the map folder. Bad usage ends the program.
TRenderRequest RequestOf(const QCommandLineParser& parser) {
    TRenderRequest request;
    request.Fit = parser.isSet("fit");
    // The view's numbers are part of the command line: a bad one is bad usage.
    try {
        std::tie(request.Width, request.Height) = IntegerPair(parser.value("size"), 'x', "size");
        if (request.Width < 1 || request.Height < 1) {
            throw EConvertError("Invalid size '" +
                                ShortenedForMessage(parser.value("size").toStdString()) +
                                "': both sides must be at least 1 pixel");
        }
        std::tie(request.OriginX, request.OriginY) =
            IntegerPair(parser.value("origin"), ',', "origin");
        request.Scale = StrToInt(parser.value("scale").toStdString());
        if (parser.isSet("bbox")) {
            request.Degrees = DegreeBox(parser.value("bbox"));
        }
    } catch (const EConvertError& error) {
        ExitWithUsageError(Name, QString::fromStdString(ErrorText(error.what())));
    }
    if (parser.value("out").isEmpty()) {
        ExitWithUsageError(Name, "--out needs a file name, or - for standard output");
    }
    request.Format = FormatFor(parser.value("out"));
    if (request.Format.isEmpty()) {
        ExitWithUsageError(Name, "cannot write images of type '" +
                                     QFileInfo(parser.value("out")).suffix() + "' (" +
                                     QImageWriter::supportedImageFormats().join(", ") + ")");
    }
    // Made absolute before --map changes the working folder.
    request.Out =
        parser.value("out") == "-" ? "-" : QFileInfo(parser.value("out")).absoluteFilePath();
    if (parser.isSet("map")) {
        EnterMapFolderOrExit(Name, parser.value("map"));
    }
    if (request.Out != "-" && InsideMapFolder(request.Out, QDir::currentPath())) {
        ExitWithUsageError(Name, "--out \"" + parser.value("out") +
                                     "\" is part of the map being drawn (" + MapFolder + "/, " +
                                     SettingsFileName + " or " + FrameFileName +
                                     "); write the image elsewhere");
    }
    return request;
}

// The request from the command line, the map folder entered. A wrong
// command line, a bad number among them, ends the program as bad usage.
TRenderRequest ParseRequest(const QStringList& arguments) {
    QCommandLineParser parser;
    parser.setApplicationDescription(
        "Draws a view of a map folder into an image file, pixel for pixel as the viewer shows "
        "it.\nExit status: 0 written, 1 failure, 2 bad usage.");
    parser.addOptions(MaprenderOptions());
    ParseProgramCommandLine(parser, arguments, Name);
    if (!parser.positionalArguments().isEmpty()) {
        ExitWithUsageError(Name,
                           "unexpected argument '" + parser.positionalArguments().first() + "'");
    }
    const bool bbox = parser.isSet("bbox");
    if (bbox && parser.isSet("fit")) {
        ExitWithUsageError(Name, "give --bbox or --fit, not both");
    }
    if ((bbox || parser.isSet("fit")) && (parser.isSet("origin") || parser.isSet("scale"))) {
        ExitWithUsageError(Name, QString("--%1 chooses the origin and the scale; leave out "
                                         "--origin and --scale")
                                     .arg(bbox ? "bbox" : "fit"));
    }
    return RequestOf(parser);
}

// For --bbox and --fit: the smallest scale, and the origin, that show the
// box (or every cell that holds points) whole and centred; said on
// standard error. Throws EMapError when there is nothing to show or no
// frame to place the box by.
void ChooseView(const TFixedSizeView& view, TRenderRequest& request) {
    TMapBox box;
    if (request.Degrees) {
        const std::optional<TMapFrame> frame = ReadMapFrame();
        if (!frame) {
            throw EMapError(std::string("--bbox needs the map's frame file ") + FrameFileName +
                            ", which mapmake writes beside map/; this map has none");
        }
        box = MapBoxOf(*request.Degrees, *frame);
    } else {
        const std::optional<TPlaneBox> extent = FilledCellExtent(view.Tiles);
        if (!extent) {
            throw EMapError("The map holds no points: there is nothing to fit");
        }
        box = {static_cast<double>(extent->Left), static_cast<double>(extent->Top),
               static_cast<double>(extent->Right), static_cast<double>(extent->Bottom)};
    }
    const std::optional<TViewChoice> choice = ViewFitting(box, request.Width, request.Height);
    if (!choice) {
        throw EMapError("The view that shows it reaches beyond the map plane");
    }
    request.Scale = choice->Scale;
    request.OriginX = choice->OriginX;
    request.OriginY = choice->OriginY;
    std::cerr << "maprender: scale " << request.Scale << ", origin " << request.OriginX << ","
              << request.OriginY << std::endl;
}

// Draws the request's view of the map in the working folder and writes it.
// The exit status; a failure is said on standard error.
int Render(TRenderRequest request) {
    return RunProgram(Name, [&] {
        const TMasterKey key = ReadMasterKeySetting();
        TFixedSizeView view(request.Width, request.Height, key);
        view.LoadMapIndex();
        // A map read with the wrong key would draw as a blank or scrambled
        // image; say why instead.
        if (LooksDecipheredWithAnotherKey(view.Tiles, key)) {
            throw EMapError(KeyDoesNotFitText(key));
        }
        if (request.Degrees || request.Fit) {
            ChooseView(view, request);
        }
        view.SetView(request.Scale, request.OriginX, request.OriginY);
        view.DrawMap();
        WriteImage(view.SurfaceImage(), request.Out, request.Format);
        return ExitSuccess;
    });
}

} // namespace

int main(int argc, char** argv) {
    KeepKeyOutOfCoreDumps();
    QCoreApplication application(argc, argv);
    return Render(ParseRequest(application.arguments()));
}
