// mapdemo FOLDER: writes a generated demo map (FOLDER/map) and its key
// setting (FOLDER/mapview.ini) for the viewer to open. The key is drawn from
// the system's random source, or kept from FOLDER/mapview.ini when that holds
// one, and never printed. The map is written beside
// FOLDER and swapped in whole, so a run cut short never pairs a new key with
// old tiles.
#include "cli/ProgramCommandLine.h"
#include "mapwrite/MapWriter.h"
#include "mapwrite/StagingFolder.h"
#include "storage/Errors.h"
#include "storage/MapKeySetting.h"

#include <QCommandLineParser>
#include <QCoreApplication>

#include <filesystem>
#include <iostream>
#include <new>
#include <optional>

int main(int argc, char** argv) {
    mapview::KeepKeyOutOfCoreDumps();
    QCoreApplication application(argc, argv);
    const QString name = "mapdemo";
    QCommandLineParser parser;
    parser.setApplicationDescription(
        "Writes a generated demo map and its key setting into FOLDER, for the viewer.\n"
        "Exit status: 0 written, 1 failure, 2 bad usage.");
    parser.addPositionalArgument("FOLDER", "The folder to write; new, empty or holding a map.");
    mapview::ParseProgramCommandLine(parser, application.arguments(), name);
    if (parser.positionalArguments().size() != 1) {
        mapview::ExitWithUsageError(name, "give one FOLDER");
    }
    const std::string folder = parser.positionalArguments().first().toStdString();
    return mapview::RunProgram(name, [&] {
        mapview::TStagingFolder staging(folder, "mapdemo");
        // An existing key is kept: whoever holds it can still read the map.
        const std::string settings = folder + "/" + mapview::SettingsFileName;
        mapview::TMasterKey key{};
        std::optional<mapview::TMasterKey> existing;
        if (std::filesystem::exists(settings)) {
            existing = mapview::FindMasterKeySetting(settings);
        }
        if (existing) {
            key = *existing;
        } else {
            key = mapview::RandomMasterKey();
        }
        mapview::WriteSettingsFile(staging.Path(), key);
        // Each tile is written as it is made: the map is never held whole.
        mapview::TMapFolderWriter writer(staging.Path(), key);
        std::size_t tiles = 0;
        mapview::ForEachSyntheticTile(16, 8, 2026, [&](const mapview::TTileContent& tile) {
            writer.AddTile(tile);
            ++tiles;
        });
        writer.Finish();
        staging.Commit();
        std::cout << "mapdemo: wrote " << tiles << " tiles to " << folder << "\n";
        return mapview::ExitSuccess;
    });
}
