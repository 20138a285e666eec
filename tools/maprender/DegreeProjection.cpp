/*
 * Resolves PROJ's functions at run time and uses them to turn longitude and latitude pairs into a
 * map's coordinates. The first projection opens the library and fills a table of function
 * pointers, which later calls reuse. Each call then builds a chain of context, two coordinate
 * systems and a transformation, and runs the points through it in one batch. Set-up failures end
 * in EMapError, while a point that fails only becomes a pair of infinities.
 */
#include "tools/maprender/DegreeProjection.h"

#include "storage/Errors.h"
#include "storage/MapFrame.h"

#include <proj.h>

#include <dlfcn.h>

#include <cmath>
#include <limits>
#include <memory>

namespace mapview {

namespace {

// The PROJ functions maprender calls, looked up in the shared library.
struct TProjFunctions {
    // decltype takes the signature from proj.h without using the function itself, so these fields
    // create no link-time need for PROJ.
    decltype(&proj_context_create) ContextCreate;
    decltype(&proj_context_destroy) ContextDestroy;
    decltype(&proj_create) Create;
    decltype(&proj_create_crs_to_crs_from_pj) CrsToCrs;
    decltype(&proj_normalize_for_visualization) Normalize;
    decltype(&proj_trans_generic) TransGeneric;
    decltype(&proj_destroy) Destroy;
    decltype(&proj_log_level) LogLevel;
};

// F is deduced from the field, so the compiler cannot notice a symbol name paired with the wrong
// field.
template <typename F> void Find(void* library, const char* symbol, F& function) {
    function = reinterpret_cast<F>(::dlsym(library, symbol));
    if (function == nullptr) {
        throw EMapError(std::string("The PROJ library ") + MAPVIEW_PROJ_SONAME + " lacks " +
                        symbol);
    }
}

// Loaded once and kept for the life of the process.
const TProjFunctions& Proj() {
    // If the initialiser throws, the static stays unset and the next call tries the load again.
    static const TProjFunctions functions = [] {
        // RTLD_NOW resolves undefined functions here, so a broken dependency shows up as a null
        // handle, not in the middle of a projection.
        void* library = ::dlopen(MAPVIEW_PROJ_SONAME, RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr) {
            throw EMapError(std::string("--bbox needs the PROJ library (") + MAPVIEW_PROJ_SONAME +
                            "), which cannot be loaded: " + ::dlerror());
        }
        TProjFunctions f{};
        Find(library, "proj_context_create", f.ContextCreate);
        Find(library, "proj_context_destroy", f.ContextDestroy);
        Find(library, "proj_create", f.Create);
        Find(library, "proj_create_crs_to_crs_from_pj", f.CrsToCrs);
        Find(library, "proj_normalize_for_visualization", f.Normalize);
        Find(library, "proj_trans_generic", f.TransGeneric);
        Find(library, "proj_destroy", f.Destroy);
        Find(library, "proj_log_level", f.LogLevel);
        return f;
    }();
    return functions;
}

} // namespace

std::vector<std::pair<double, double>>
ProjectDegrees(const std::vector<std::pair<double, double>>& lonLat, const std::string& wkt) {
    const TProjFunctions& proj = Proj();
    const auto destroyContext = [&proj](PJ_CONTEXT* c) { proj.ContextDestroy(c); };
    const auto destroy = [&proj](PJ* p) { proj.Destroy(p); };
    // Declared before the PJ objects, so it is destroyed after them; they were created in this
    // context.
    const std::unique_ptr<PJ_CONTEXT, decltype(destroyContext)> context(proj.ContextCreate(),
                                                                        destroyContext);
    // Failures are reported below as messages of our own.
    proj.LogLevel(context.get(), PJ_LOG_NONE);
    using TPj = std::unique_ptr<PJ, decltype(destroy)>;
    const TPj wgs84(proj.Create(context.get(), "EPSG:4326"), destroy);
    const TPj target(proj.Create(context.get(), wkt.c_str()), destroy);
    if (!target) {
        throw EMapError(std::string("The projection in ") + FrameFileName +
                        " is not one GDAL knows");
    }
    // A null from any step is passed down the chain, so the one check on transform covers wgs84
    // and raw too.
    const TPj raw(wgs84 ? proj.CrsToCrs(context.get(), wgs84.get(), target.get(), nullptr, nullptr)
                        : nullptr,
                  destroy);
    // Longitude first and easting first, whatever the systems' own axis order.
    const TPj transform(raw ? proj.Normalize(context.get(), raw.get()) : nullptr, destroy);
    if (!transform) {
        throw EMapError("No transformation from WGS 84 to the map's projection");
    }
    std::vector<double> x, y;
    for (const auto& [lon, lat] : lonLat) {
        x.push_back(lon);
        y.push_back(lat);
    }
    // Results overwrite x and y in place; height and time are absent, hence the null pointers with
    // zero counts.
    proj.TransGeneric(transform.get(), PJ_FWD, x.data(), sizeof(double), x.size(), y.data(),
                      sizeof(double), y.size(), nullptr, 0, 0, nullptr, 0, 0);
    std::vector<std::pair<double, double>> projected;
    for (std::size_t k = 0; k < x.size(); ++k) {
        const bool ok = std::isfinite(x[k]) && std::isfinite(y[k]); // PROJ fails as HUGE_VAL
        // One bad coordinate spoils both, so (HUGE_VAL, 5) becomes (infinity, infinity), and the
        // output keeps the input's length and order.
        projected.emplace_back(ok ? x[k] : std::numeric_limits<double>::infinity(),
                               ok ? y[k] : std::numeric_limits<double>::infinity());
    }
    return projected;
}

} // namespace mapview
