// gridmesh._gridmesh: the binding layer under the gridmesh package. Arrays
// go out as numpy views of the host's (or the simplified mesh's) arrays,
// kept alive by the object that owns them; the job, the readers, the
// stages and the writers run with the GIL released.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <array>
#include <cmath>
#include <memory>
#include <new>
#include <optional>
#include <string>

#include "python/src/python_mesh.h"
#include "tools/gridmesh.h"

namespace py = pybind11;

namespace gridmesh::python {
namespace {

// The module's exception types, made once at import and never freed.
struct ErrorTypes {
    // Error is made with RuntimeError as its base, and JobError with Error as its base, so `except
    // gridmesh.Error` in Python also catches every JobError.
    PyObject* error = nullptr;     // gridmesh.Error: reading, setup, files
    PyObject* jobError = nullptr;  // gridmesh.JobError: raised inside the job
};
// Both pointers stay null until RegisterErrors runs at import; it fills them before it registers
// TranslateError, so the translator never reads a null type.
ErrorTypes errorTypes;

// Raises gridmesh.JobError carrying the library's type name and message.
void RaiseJobError(const host::JobError& failure) {
    // Builds an instance by calling the exception type with one string, so type name "T" and
    // message "m" print as "T: m". It then sets the two parts as separate attributes and makes
    // that instance the pending Python exception.
    const py::handle type(errorTypes.jobError);
    py::object error = type(failure.typeName() + ": " + failure.message());
    error.attr("type_name") = failure.typeName();
    error.attr("message") = failure.message();
    PyErr_SetObject(errorTypes.jobError, error.ptr());
}

// pybind11 calls this translator with the thrown exception. An exception that matches none of the
// clauses below leaves this function still thrown, so pybind11's other translators handle it.
void TranslateError(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const host::JobError& error) {
        // Clauses are tried in order and the first match wins, so a host::JobError is raised as
        // gridmesh.JobError and never reaches the HostError clause.
        RaiseJobError(error);
    } catch (const host::HostError& error) {
        PyErr_SetString(errorTypes.error, error.what());
    } catch (const tool::ToolError& error) {
        PyErr_SetString(errorTypes.error, error.what());
    } catch (const tool::UsageError& error) {
        // A UsageError becomes the built-in ValueError rather than gridmesh.Error, so `except
        // gridmesh.Error` does not catch it.
        PyErr_SetString(PyExc_ValueError, error.what());
    }
}

void RegisterErrors(py::module_& module) {
    errorTypes.error = PyErr_NewExceptionWithDoc("gridmesh.Error",
                                                 "A raster, a grid or a file gridmesh cannot use.",
                                                 PyExc_RuntimeError, nullptr);
    errorTypes.jobError = PyErr_NewExceptionWithDoc(
        "gridmesh.JobError",
        "An exception raised inside the job library; type_name and message are the library's.",
        errorTypes.error, nullptr);
    module.add_object("Error", py::handle(errorTypes.error));
    module.add_object("JobError", py::handle(errorTypes.jobError));
    // Registered only after both types exist, because TranslateError reads errorTypes.
    py::register_exception_translator(TranslateError);
}

// A numpy view of `rows` x `columns` elements of `dtype` at `data`, which
// `owner` keeps alive. Outputs are read-only: writers and stages read them.
template <typename Element>
py::array ViewOf(const void* data, size_t rows, size_t columns, py::handle owner,
                 bool writable = false) {
    // Strides are in bytes. For float with 3 columns the row stride is 12 and the element stride
    // is 4. Passing `owner` as the array's base keeps that object alive for as long as the view
    // exists.
    const auto size = py::ssize_t(sizeof(Element));
    py::array view(py::dtype::of<Element>(), {py::ssize_t(rows), py::ssize_t(columns)},
                   {size * py::ssize_t(columns), size}, data, owner);
    // Only the PendingGrid input views pass true. Every mesh output is read-only.
    if (!writable) {
        view.attr("flags").attr("writeable") = false;
    }
    return view;
}

// Reads each Vector as `components` consecutive floats, so n vertices with 3 components give a
// view of shape (n, 3).
template <typename Vector>
py::array VectorsOf(std::span<const Vector> vectors, size_t components, py::handle owner) {
    return ViewOf<float>(vectors.data(), vectors.size(), components, owner);
}

// A grid before its run: the host's input arrays, filled from Python.
struct PendingGrid {
    // Shared because RunGrid hands the same grid to the Mesh it returns. The mesh's arrays then
    // stay valid after the _PendingGrid is gone.
    std::shared_ptr<MeshedGrid> grid;
};

// Returns None when the raster has no georeference. An absent EPSG code becomes None inside the
// dict instead of leaving the key out.
py::object Georeference(const std::optional<tool::Georeference>& geo) {
    if (!geo) {
        return py::none();
    }
    py::dict d;
    d["origin"] = py::make_tuple(geo->originX, geo->originY);
    d["cell_size"] = py::make_tuple(geo->cellX, geo->cellZ);
    d["metres_per_cell"] = py::make_tuple(geo->metresX, geo->metresZ);
    d["geographic"] = geo->geographic;
    d["crs_wkt"] = geo->crsWkt;
    d["epsg"] = geo->epsg ? py::object(py::int_(*geo->epsg)) : py::object(py::none());
    d["vertical_unit"] = geo->verticalUnit;
    return d;
}

// A str or an os.PathLike, as text.
std::string PathText(py::handle path) {
    // os.fspath turns an os.PathLike into its path and passes a str through unchanged.
    return py::str(py::module_::import("os").attr("fspath")(path));
}

py::tuple ScaleTuple(host::Float3 s) { return py::make_tuple(s.x, s.y, s.z); }

// The empty default of run's read_only_output means no array is made read-only. Any other name
// outside the four raises ValueError.
std::optional<host::ArrayId> OutputArrayNamed(const std::string& name) {
    if (name.empty()) {
        return std::nullopt;
    }
    if (name == "vertices") {
        return host::ArrayId::Vertices;
    }
    if (name == "normals") {
        return host::ArrayId::Normals;
    }
    if (name == "uvs") {
        return host::ArrayId::Uvs;
    }
    if (name == "triangles") {
        return host::ArrayId::Triangles;
    }
    throw py::value_error("no output array named " + name);
}

tool::NormalMapConvention ConventionNamed(const std::string& name) {
    const auto convention = tool::ParseNormalMapConvention(name);
    if (!convention) {
        // ParseNormalMapConvention reports an unknown name as an empty optional, which becomes
        // ValueError here.
        throw py::value_error("convention must be opengl, directx or world-y-up, not " + name);
    }
    return *convention;
}

tool::HeightEncoding EncodingNamed(const std::string& name) {
    if (name == "grey") {
        return tool::HeightEncoding::Grey;
    }
    if (name == "terrain-rgb") {
        return tool::HeightEncoding::TerrainRgb;
    }
    if (name == "terrarium") {
        return tool::HeightEncoding::Terrarium;
    }
    throw py::value_error("encoding must be grey, terrain-rgb or terrarium, not " + name);
}

tool::ShadeOptions ShadeOf(std::array<double, 2> sun, bool multidirectional) {
    // Written as a negated range test so that a NaN altitude fails it too. The azimuth only has to
    // be finite, so 400 degrees is accepted.
    if (!(sun[1] >= 0.0 && sun[1] <= 90.0) || !std::isfinite(sun[0])) {
        throw py::value_error("sun must be (azimuth, altitude) in degrees, altitude 0 to 90");
    }
    return {{sun[0], sun[1]}, multidirectional};
}

Mesh RunGrid(PendingGrid& pending, const std::string& libraryPath, unsigned threads,
             const std::string& readOnlyOutput) {
    // The array name is parsed and the library is looked up while the GIL is still held. A bad
    // name therefore fails before any job work starts.
    const std::optional<host::ArrayId> readOnly = OutputArrayNamed(readOnlyOutput);
    const host::JobLibrary& library = LibraryAt(libraryPath);
    {
        // The job runs without the GIL. Other Python threads keep running until the block ends and
        // the lock is taken back.
        py::gil_scoped_release unlocked;
        pending.grid->run(library, threads, readOnly);
    }
    // The Mesh shares pending.grid instead of copying it. The arrays it exposes are the same ones
    // the job just wrote.
    return Mesh(pending.grid);
}

void BindPendingGrid(py::module_& module) {
    py::class_<PendingGrid>(module, "_PendingGrid")
        .def(py::init([](int32_t width, int32_t depth, std::array<float, 3> scale) {
                 return PendingGrid{std::make_shared<MeshedGrid>(
                     GridSize{width, depth}, host::Float3{scale[0], scale[1], scale[2]})};
             }),
             py::arg("width"), py::arg("depth"), py::arg("scale"))
        .def_property_readonly("heights",
                               [](py::object self) {
                                   // The view has shape (depth, width) and is writable so Python
                                   // can fill the heights before run. `self` is the base, so the
                                   // array keeps the _PendingGrid alive.
                                   PendingGrid& p = self.cast<PendingGrid&>();
                                   const GridSize g = p.grid->grid();
                                   return ViewOf<float>(p.grid->host().heights().data(),
                                                        size_t(g.depth), size_t(g.width), self,
                                                        true);
                               })
        .def_property_readonly("cell_flags",
                               [](py::object self) {
                                   PendingGrid& p = self.cast<PendingGrid&>();
                                   const GridSize g = p.grid->grid();
                                   // There is one flag per cell, shape (depth-1, width-1), so a
                                   // width of 1 gives rows with no columns.
                                   return ViewOf<uint8_t>(p.grid->host().quadFlags().data(),
                                                          size_t(g.depth - 1), size_t(g.width - 1),
                                                          self, true);
                               })
        .def("take_georeference",
             [](PendingGrid& p, const OpenedRaster& raster) {
                 // Copies the raster's georeference into the grid. A Mesh built from this grid
                 // later reads it through its georeference property.
                 p.grid->georeference() = raster.description().georeference;
             })
        .def("run", &RunGrid, py::arg("library"), py::arg("threads"),
             py::arg("read_only_output") = "");
}

void BindRaster(py::module_& module) {
    py::class_<OpenedRaster>(module, "_OpenedRaster")
        .def(py::init([](std::vector<std::string> paths, int band,
                         std::optional<std::array<int32_t, 4>> window,
                         std::optional<std::array<double, 4>> bounds, const std::string& boundsCrs,
                         std::optional<std::array<int32_t, 2>> size, const std::string& encoding) {
                 // The encoding name is checked here, so an unknown encoding raises ValueError
                 // before any file is opened.
                 RasterSource source{std::move(paths), {}, std::nullopt, EncodingNamed(encoding)};
                 source.request.band = band;
                 source.request.boundsCrs = boundsCrs;
                 if (window) {
                     const auto& w = *window;
                     source.request.window = tool::PixelWindow{w[0], w[1], w[2], w[3]};
                 }
                 source.request.bounds = bounds;
                 if (size) {
                     source.rawSize = GridSize{(*size)[0], (*size)[1]};
                 }
                 // The GIL is released only after every argument has been converted into `source`.
                 // Opening the raster then touches no Python object.
                 py::gil_scoped_release unlocked;
                 return std::make_unique<OpenedRaster>(source);
             }),
             py::arg("paths"), py::arg("band"), py::arg("window"), py::arg("bounds"),
             py::arg("bounds_srs"), py::arg("size"), py::arg("encoding"))
        .def_property_readonly("width",
                               [](const OpenedRaster& r) { return r.description().grid.width; })
        .def_property_readonly("depth",
                               [](const OpenedRaster& r) { return r.description().grid.depth; })
        .def_property_readonly(
            "scale", [](const OpenedRaster& r) { return ScaleTuple(r.description().scale); })
        .def_property_readonly(
            "georeference",
            [](const OpenedRaster& r) { return Georeference(r.description().georeference); })
        .def("read_into", [](OpenedRaster& r, py::array_t<float, py::array::c_style> heights) {
            const GridSize g = r.description().grid;
            // Only the element count is compared, not the shape, so a flat array of width*depth
            // floats passes as well as one of shape (depth, width).
            if (heights.size() != g.samples()) {
                throw py::value_error("heights must hold the raster's samples");
            }
            const std::span<float> out(heights.mutable_data(), size_t(g.samples()));
            // The span is built before release. After that, reading the raster runs without
            // touching the Python array object.
            py::gil_scoped_release unlocked;
            r.readInto(out);
        });
}

Mesh Simplify(const Mesh& mesh, std::optional<double> maxError,
              std::optional<int64_t> maxTriangles) {
    // `!(x >= 0.0)` also rejects a NaN max_error. A limit of 0.0 is allowed.
    if (!maxError && !maxTriangles) {
        throw py::value_error("simplify needs max_error, max_triangles or both");
    }
    if (maxError && !(*maxError >= 0.0)) {
        throw py::value_error("max_error must be a number of at least 0");
    }
    if (maxTriangles && *maxTriangles < 1) {
        throw py::value_error("max_triangles must be at least 1");
    }
    // All argument checks happen above, with the GIL held. Only the simplification itself runs
    // unlocked.
    py::gil_scoped_release unlocked;
    return mesh.simplify({maxError, maxTriangles});
}

py::object Hillshade(const Mesh& mesh, std::array<double, 2> sun, bool multidirectional,
                     py::object path) {
    const tool::ShadeOptions shade = ShadeOf(sun, multidirectional);
    // Given a path, the result is written to that file and None is returned. Otherwise a new uint8
    // array is returned.
    if (!path.is_none()) {
        const std::string target = PathText(path);
        py::gil_scoped_release unlocked;
        mesh.writeHillshade(shade, target);
        return py::none();
    }
    const GridSize g = mesh.grid().grid();
    // The output array is allocated while the GIL is held. The shading then fills it after the
    // release.
    py::array_t<uint8_t> levels({py::ssize_t(g.depth), py::ssize_t(g.width)});
    const std::span<uint8_t> out(levels.mutable_data(), size_t(g.samples()));
    py::gil_scoped_release unlocked;
    mesh.hillshade(shade, out);
    return levels;
}

py::object NormalMap(const Mesh& mesh, const std::string& conventionName, py::object path) {
    const tool::NormalMapConvention convention = ConventionNamed(conventionName);
    if (!path.is_none()) {
        const std::string target = PathText(path);
        py::gil_scoped_release unlocked;
        mesh.writeNormalMap(convention, target);
        return py::none();
    }
    const GridSize g = mesh.grid().grid();
    // Shape (depth, width, 3) holds three bytes per sample, which is why the span is samples * 3
    // long.
    py::array_t<uint8_t> rgb({py::ssize_t(g.depth), py::ssize_t(g.width), py::ssize_t(3)});
    const std::span<uint8_t> out(rgb.mutable_data(), size_t(g.samples()) * 3);
    py::gil_scoped_release unlocked;
    mesh.normalMap(convention, out);
    return rgb;
}

void BindMesh(py::module_& module) {
    py::class_<Mesh>(module, "Mesh")
        .def_property_readonly(
            "vertices",
            [](py::object self) { return VectorsOf(self.cast<Mesh&>().vertices(), 3, self); })
        .def_property_readonly(
            "uvs", [](py::object self) { return VectorsOf(self.cast<Mesh&>().uvs(), 2, self); })
        .def_property_readonly(
            "normals",
            [](py::object self) { return VectorsOf(self.cast<Mesh&>().normals(), 3, self); })
        .def_property_readonly("triangles",
                               [](py::object self) {
                                   // The triangle indices are flat, three per triangle, and are
                                   // viewed as rows of 3. A 2 x 2 grid with its one cell on has 6
                                   // indices, giving shape (2, 3).
                                   const auto t = self.cast<Mesh&>().triangles();
                                   return ViewOf<int32_t>(t.data(), t.size() / 3, 3, self);
                               })
        .def_property_readonly("shape",
                               [](const Mesh& m) {
                                   const GridSize g = m.grid().grid();
                                   return py::make_tuple(g.depth, g.width);
                               })
        .def_property_readonly("scale",
                               [](const Mesh& m) { return ScaleTuple(m.grid().host().scale()); })
        .def_property_readonly("georeference",
                               [](const Mesh& m) { return Georeference(m.grid().georeference()); })
        .def_property_readonly("max_error",
                               [](const Mesh& m) -> py::object {
                                   // A mesh that was never simplified has no max_error, so None is
                                   // returned.
                                   if (!m.simplified()) {
                                       return py::none();
                                   }
                                   return py::float_(m.simplified()->maxError);
                               })
        .def("__repr__",
             [](const Mesh& m) {
                 const GridSize g = m.grid().grid();
                 // A 4 x 3 grid with 12 vertices and 12 indices prints as "<gridmesh.Mesh of a 4 x
                 // 3 grid: 12 vertices, 4 triangles>". Simplified meshes add ", simplified".
                 return "<gridmesh.Mesh of a " + std::to_string(g.width) + " x " +
                        std::to_string(g.depth) + " grid: " + std::to_string(m.vertices().size()) +
                        " vertices, " + std::to_string(m.triangles().size() / 3) + " triangles" +
                        (m.simplified() ? ", simplified>" : ">");
             })
        .def("simplify", &Simplify, py::kw_only(), py::arg("max_error") = py::none(),
             py::arg("max_triangles") = py::none())
        .def("hillshade", &Hillshade, py::kw_only(),
             py::arg("sun") = std::array<double, 2>{315.0, 45.0},
             py::arg("multidirectional") = false, py::arg("path") = py::none())
        .def("normal_map", &NormalMap, py::kw_only(), py::arg("convention") = "opengl",
             py::arg("path") = py::none())
        .def(
            "write",
            [](const Mesh& mesh, py::object path, std::optional<float> base,
               std::optional<float> printSize, bool compress) {
                // The negated form rejects NaN, and the isfinite test rejects infinity. Both
                // checks run before the path is converted or the GIL released.
                if (base && !(*base > 0.0f && std::isfinite(*base))) {
                    throw py::value_error("base must be a positive depth");
                }
                if (printSize && !(*printSize > 0.0f && std::isfinite(*printSize))) {
                    throw py::value_error("print_size must be a positive size in millimetres");
                }
                const std::string target = PathText(path);
                // The path text is taken while the GIL is still held, because os.fspath is a
                // Python call. The file is then written unlocked.
                py::gil_scoped_release unlocked;
                return mesh.write(target, {base, printSize, compress});
            },
            py::arg("path"), py::kw_only(), py::arg("base") = py::none(),
            py::arg("print_size") = py::none(), py::arg("compress") = false);
}

}  // namespace
}  // namespace gridmesh::python

PYBIND11_MODULE(_gridmesh, module) {
    using namespace gridmesh::python;
    module.doc() = "gridmesh's binding layer; import gridmesh instead.";
    // Errors are registered before any class is bound, so exceptions from every later binding
    // already go through TranslateError.
    RegisterErrors(module);
    BindPendingGrid(module);
    BindRaster(module);
    BindMesh(module);
}
