// Longitudes and latitudes into a map's projection, with PROJ loaded the
// first time it is needed. A plain render never asks for it: PROJ brings
// SQLite, curl and TIFF with it, whose loading would cost every run of
// maprender more than drawing a small map does.
#pragma once

#include <string>
#include <vector>

namespace mapview {

// Projects lonLat (longitude then latitude, degrees of WGS 84) into the
// coordinate system given as WKT, in the GIS order (easting, northing).
// Points PROJ cannot project come back as infinities. Throws EMapError when
// PROJ is missing, when it does not know the WKT, or when it has no
// transformation to it.
std::vector<std::pair<double, double>>
ProjectDegrees(const std::vector<std::pair<double, double>>& lonLat, const std::string& wkt);

} // namespace mapview
