/*
 * Derives a mesh scale and a JSON metadata record from a Georeference. TrueScale gives the scale
 * only when both metre sizes are known, and GeoreferenceExtras writes a record carrying that
 * scale.
 */
#include "tools/inputs/georeference.h"

#include <nlohmann/json.hpp>

namespace gridmesh::tool {

// Both sizes must be positive; unset or NaN sizes give nullopt. y stays 1, so heights are left
// unscaled.
std::optional<host::Float3> TrueScale(const Georeference& geo) {
    if (!(geo.metresX > 0.0 && geo.metresZ > 0.0)) {
        return std::nullopt;
    }
    return host::Float3{float(geo.metresX), 1.0f, float(geo.metresZ)};
}

// Empty text and a missing EPSG code are written as JSON null. The record is nested under a single
// "georeference" key.
std::string GeoreferenceExtras(const Georeference& geo, host::Float3 scale) {
    using nlohmann::json;
    json record = {
        {"origin", {geo.originX, geo.originY}},
        {"cell_size", {geo.cellX, geo.cellZ}},
        {"mesh_scale", {double(scale.x), double(scale.y), double(scale.z)}},
        {"axes",
         "x east (columns), y up, z south (rows); origin is the centre of the first sample"},
        {"crs_wkt", geo.crsWkt.empty() ? json(nullptr) : json(geo.crsWkt)},
        {"epsg", geo.epsg ? json(*geo.epsg) : json(nullptr)},
        {"vertical_unit", geo.verticalUnit.empty() ? json(nullptr) : json(geo.verticalUnit)},
    };
    return json{{"georeference", record}}.dump();
}

}  // namespace gridmesh::tool
