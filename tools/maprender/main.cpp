// maprender: draws a view of a map folder (map/ and mapview.ini, as the
// viewer reads them; the working folder unless --map names another) into
// an image file, exactly as the viewer's image area shows it. Writes
// nothing but the image: a regular file, or standard output for --out -.
#include "Errors.h"
#include "FixedSizeView.h"
#include "IntegerText.h"
#include "MapKeySetting.h"
#include "ProgramCommandLine.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImageWriter>
#include <QSaveFile>

#include <cstdio>
#include <iostream>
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

} // namespace

int main(int argc, char** argv) {
    KeepKeyOutOfCoreDumps();
    QCoreApplication application(argc, argv);
    const QString name = "maprender";
    QCommandLineParser parser;
    parser.setApplicationDescription(
        "Draws a view of a map folder into an image file, pixel for pixel as the viewer shows "
        "it.\nExit status: 0 written, 1 failure, 2 bad usage.");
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
    parser.addOptions({map, scale, origin, size, out});
    ParseProgramCommandLine(parser, application.arguments(), name);
    if (!parser.positionalArguments().isEmpty()) {
        ExitWithUsageError(name,
                           "unexpected argument '" + parser.positionalArguments().first() + "'");
    }

    // The view's numbers are part of the command line: a bad one is bad usage.
    std::int32_t width = 0, height = 0, originX = 0, originY = 0, scaleValue = 0;
    try {
        std::tie(width, height) = IntegerPair(parser.value(size), 'x', "size");
        if (width < 1 || height < 1) {
            throw EConvertError("Invalid size '" +
                                ShortenedForMessage(parser.value(size).toStdString()) +
                                "': both sides must be at least 1 pixel");
        }
        std::tie(originX, originY) = IntegerPair(parser.value(origin), ',', "origin");
        scaleValue = StrToInt(parser.value(scale).toStdString());
    } catch (const EConvertError& error) {
        ExitWithUsageError(name, QString::fromStdString(ErrorText(error.what())));
    }
    const QByteArray format = FormatFor(parser.value(out));
    if (format.isEmpty()) {
        ExitWithUsageError(name, "cannot write images of type '" +
                                     QFileInfo(parser.value(out)).suffix() + "' (" +
                                     QImageWriter::supportedImageFormats().join(", ") + ")");
    }
    const QString outPath = QFileInfo(parser.value(out)).absoluteFilePath();
    if (parser.isSet(map) && !QDir::setCurrent(parser.value(map))) {
        ExitWithUsageError(name, "cannot enter folder \"" + parser.value(map) + "\"");
    }

    try {
        const TMasterKey key = ReadMasterKeySetting();
        TFixedSizeView view(width, height, key);
        view.LoadMapIndex();
        // A map read with the wrong key would draw as a blank or scrambled
        // image; say why instead.
        if (LooksDecipheredWithAnotherKey(view.Tiles)) {
            throw EMapError(KeyDoesNotFitText(key));
        }
        view.SetView(scaleValue, originX, originY);
        view.DrawMap();
        WriteImage(view.SurfaceImage(), parser.value(out) == "-" ? "-" : outPath, format);
    } catch (const std::bad_alloc&) {
        std::cerr << "maprender: " << ErrorText(EOutOfMemory().what()) << "\n";
        return ExitFailure;
    } catch (const std::exception& error) {
        std::cerr << "maprender: " << ErrorText(error.what()) << "\n";
        return ExitFailure;
    }
    return ExitSuccess;
}
