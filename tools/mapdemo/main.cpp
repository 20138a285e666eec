// mapdemo FOLDER: writes a generated demo map (FOLDER/map) and its key
// setting (FOLDER/mapview.ini) for the viewer to open. The key is drawn from
// the system's random source and never printed.
#include "Errors.h"
#include "MapWriter.h"

#include <filesystem>
#include <fstream>
#include <iostream>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: mapdemo FOLDER\n";
        return 2;
    }
    try {
        mapview::TMasterKey key{};
        std::ifstream random("/dev/urandom", std::ios::binary);
        if (!random.read(reinterpret_cast<char*>(key.data()), key.size())) {
            throw mapview::EMapError("Cannot read the system's random source");
        }
        const auto tiles = mapview::SyntheticMap(16, 8, 2026);
        // The key first and the map's index last: a run cut short leaves no
        // index, so the next run writes the map again.
        std::filesystem::create_directories(argv[1]);
        mapview::WriteSettingsFile(argv[1], key);
        mapview::WriteMapFolder(argv[1], tiles, key);
        std::cout << "mapdemo: wrote " << tiles.size() << " tiles to " << argv[1] << "\n";
    } catch (const std::exception& error) {
        std::cerr << "mapdemo: " << error.what() << "\n";
        return 1;
    }
    return 0;
}
