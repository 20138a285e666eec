// maprender: draws a view of the map in the working folder (map/ and
// mapview.ini, as the viewer reads them) into a PNG file, exactly as the
// viewer's image area shows it. Writes nothing but the PNG: a regular file,
// or standard output for --out -.
#include "Errors.h"
#include "FixedSizeView.h"
#include "IntegerText.h"
#include "MapKeySetting.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <cstdio>
#include <iostream>
#include <new>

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

void WritePng(const QImage& image, const QString& path) {
    if (path == "-") {
        QFile out;
        if (!out.open(stdout, QIODevice::WriteOnly) || !image.save(&out, "PNG") || !out.flush()) {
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
    if (!file.open(QIODevice::WriteOnly) || !image.save(&file, "PNG") || !file.commit()) {
        throw EInOutError("Cannot write file \"" + MessagePath(path.toStdString()) + "\". " +
                              file.errorString().toStdString(),
                          0);
    }
}

} // namespace

int main(int argc, char** argv) {
    KeepKeyOutOfCoreDumps();
    QCoreApplication application(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(
        "Draws a view of the map in the working folder into a PNG file, as the viewer shows it.");
    parser.addHelpOption();
    const QCommandLineOption scale("scale", "Map units per pixel (default 20).", "N", "20");
    const QCommandLineOption origin("origin", "Map point at the top-left pixel (default 0,0).",
                                    "X,Y", "0,0");
    const QCommandLineOption size("size", "Image size in pixels (default 568x429).", "WxH",
                                  "568x429");
    const QCommandLineOption out("out",
                                 "The PNG file to write (default map.png); - for standard output.",
                                 "FILE", "map.png");
    parser.addOptions({scale, origin, size, out});
    parser.process(application);
    if (!parser.positionalArguments().isEmpty()) {
        std::cerr << "maprender: unexpected argument '"
                  << parser.positionalArguments().first().toStdString() << "'\n";
        return 2;
    }

    try {
        const auto [width, height] = IntegerPair(parser.value(size), 'x', "size");
        if (width < 1 || height < 1) {
            throw EConvertError("Invalid size '" +
                                ShortenedForMessage(parser.value(size).toStdString()) +
                                "': both sides must be at least 1 pixel");
        }
        const auto [originX, originY] = IntegerPair(parser.value(origin), ',', "origin");
        const std::int32_t scaleValue = StrToInt(parser.value(scale).toStdString());

        TFixedSizeView view(width, height, ReadMasterKeySetting());
        view.LoadMapIndex();
        view.SetView(scaleValue, originX, originY);
        view.DrawMap();
        WritePng(view.SurfaceImage(), parser.value(out));
    } catch (const std::bad_alloc&) {
        std::cerr << ErrorText(EOutOfMemory().what()) << "\n";
        return 1;
    } catch (const std::exception& error) {
        std::cerr << ErrorText(error.what()) << "\n";
        return 1;
    }
    return 0;
}
