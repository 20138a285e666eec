// make_roads: writes uneven, road-like test data as a FlatGeobuf in Web
// Mercator (EPSG:3857): lines of a few hundred to a few thousand vertices
// that wander with a slowly turning heading, around cities whose sizes
// follow a power law (the largest city holds about a fifth of the lines, the
// hundredth a few hundredths of a percent). The same seed gives the same
// file on every machine: the random numbers are drawn from a 64-bit
// Mersenne Twister by hand, not through the standard library's
// distributions, whose results differ between libraries.
//
//   make_roads VERTICES SEED OUTPUT.fgb
#include <gdal_priv.h>
#include <ogrsf_frmts.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace {

class TDraws {
public:
    explicit TDraws(std::uint64_t seed) : Engine(seed) {}
    // Uniform in [0, 1).
    double Uniform() { return static_cast<double>(Engine() >> 11) * 0x1.0p-53; }
    double Uniform(double low, double high) { return low + (high - low) * Uniform(); }
    // Standard normal (Box-Muller).
    double Normal() {
        const double u = 1.0 - Uniform(); // (0, 1]
        return std::sqrt(-2.0 * std::log(u)) * std::cos(2.0 * M_PI * Uniform());
    }

private:
    std::mt19937_64 Engine;
};

struct TCity {
    double X = 0;
    double Y = 0;
    double Radius = 0; // metres: the spread of its lines' starts
    double Share = 0;  // of all vertices
};

constexpr int Cities = 200;
constexpr double PowerLaw = 1.2;
// The region the cities lie in: 4,000 by 2,500 km of Web Mercator north of
// the equator.
constexpr double RegionWidth = 4.0e6;
constexpr double RegionHeight = 2.5e6;

std::vector<TCity> MakeCities(TDraws& draws) {
    std::vector<TCity> cities(Cities);
    double total = 0;
    for (int k = 0; k < Cities; ++k) {
        total += std::pow(k + 1, -PowerLaw);
    }
    for (int k = 0; k < Cities; ++k) {
        TCity& city = cities[k];
        city.X = draws.Uniform(0, RegionWidth);
        city.Y = draws.Uniform(0, RegionHeight);
        city.Share = std::pow(k + 1, -PowerLaw) / total;
        // A city's area grows with its lines: the largest spreads over
        // about 40 km, the smallest over a few hundred metres.
        city.Radius = 40000 * std::sqrt(city.Share / cities[0].Share + 1e-4);
    }
    return cities;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: make_roads VERTICES SEED OUTPUT.fgb\n");
        return 2;
    }
    const double vertices = std::strtod(argv[1], nullptr);
    const std::uint64_t seed = std::strtoull(argv[2], nullptr, 10);
    GDALAllRegister();
    GDALDriver* driver = GetGDALDriverManager()->GetDriverByName("FlatGeobuf");
    if (!driver) {
        std::fprintf(stderr, "make_roads: GDAL has no FlatGeobuf driver\n");
        return 1;
    }
    GDALDataset* dataset = driver->Create(argv[3], 0, 0, 0, GDT_Unknown, nullptr);
    if (!dataset) {
        std::fprintf(stderr, "make_roads: cannot create %s\n", argv[3]);
        return 1;
    }
    OGRSpatialReference mercator;
    mercator.importFromEPSG(3857);
    OGRLayer* layer = dataset->CreateLayer("roads", &mercator, wkbLineString, nullptr);
    if (!layer) {
        std::fprintf(stderr, "make_roads: cannot create the layer\n");
        return 1;
    }
    TDraws draws(seed);
    const std::vector<TCity> cities = MakeCities(draws);
    for (const TCity& city : cities) {
        // Whole lines of 200 to 3,000 vertices until the city has its share.
        for (double left = vertices * city.Share; left >= 100;) {
            const int count = static_cast<int>(std::min(left, draws.Uniform(200, 3000)));
            left -= count;
            double x = city.X + draws.Normal() * city.Radius;
            double y = city.Y + draws.Normal() * city.Radius;
            double heading = draws.Uniform(0, 2 * M_PI);
            OGRLineString line;
            line.setNumPoints(count);
            for (int k = 0; k < count; ++k) {
                line.setPoint(k, x, y);
                heading += draws.Normal() * 0.15;
                const double step = draws.Uniform(20, 80);
                x += step * std::cos(heading);
                y += step * std::sin(heading);
            }
            OGRFeature feature(layer->GetLayerDefn());
            feature.SetGeometry(&line);
            if (layer->CreateFeature(&feature) != OGRERR_NONE) {
                std::fprintf(stderr, "make_roads: cannot write a feature\n");
                return 1;
            }
        }
    }
    GDALClose(dataset);
    return 0;
}
