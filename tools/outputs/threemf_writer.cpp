/*
 * Writes a mesh as a 3MF package. WeldInPrintFrame moves each vertex into the print frame and
 * merges corners with bitwise-equal positions into one index. PackageOf hands the welded arrays to
 * a lib3mf model that holds one mesh object and one build item, then has lib3mf write the zip into
 * a MemoryStream through two callbacks. Write3mf checks the counts and copies the finished bytes
 * to the output file. Every lib3mf call goes through Check, which turns a failed result into a
 * ToolError that names the step and adds lib3mf's last error message when there is one.
 */
#include "tools/outputs/threemf_writer.h"

#include <Model/COM/NMR_DLLInterfaces.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <string>
#include <unordered_map>
#include <vector>

#include "tools/gridmesh.h"
#include "tools/outputs/stl_writer.h"

namespace gridmesh::tool {
namespace {

// Drops a lib3mf object when it goes out of scope.
struct Lib3mfReleaser {
    // Each lib3mf handle is given back through lib3mf_release rather than deleted, so Lib3mfPtr
    // frees it on every path, including when Check throws.
    void operator()(NMR::PLib3MFBase* instance) const { NMR::lib3mf_release(instance); }
};
template <typename T>
using Lib3mfPtr = std::unique_ptr<T, Lib3mfReleaser>;

[[noreturn]] void ThrowLib3mf(const std::string& target, NMR::PLib3MFBase* instance,
                              const char* step) {
    // When there is no instance to ask, or lib3mf reports nothing, the message stays null and the
    // error names only the failed step.
    DWORD code = 0;
    LPCSTR message = nullptr;
    if (instance) {
        NMR::lib3mf_getlasterror(instance, &code, &message);
    }
    throw ToolError("cannot write " + target + ": 3MF " + step + " failed" +
                    (message ? std::string(": ") + message : std::string()));
}

void Check(LIB3MFRESULT result, const std::string& target, NMR::PLib3MFBase* instance,
           const char* step) {
    if (result != LIB3MF_OK) {
        ThrowLib3mf(target, instance, step);
    }
}

// The mesh in the print frame with corners of equal position welded into
// one vertex, so every edge of a closed solid is shared by index.
struct WeldedMesh {
    std::vector<NMR::MODELMESHVERTEX> vertices;
    std::vector<NMR::MODELMESHTRIANGLE> triangles;
};

// The key is the exact bit pattern of each print-frame coordinate, so only identical floats weld;
// nearby positions stay separate vertices.
struct PositionBits {
    uint32_t x, y, z;
    bool operator==(const PositionBits&) const = default;
};
struct PositionHash {
    size_t operator()(const PositionBits& p) const {
        return size_t((uint64_t(p.x) * 0x9E3779B97F4A7C15ull) ^ (uint64_t(p.y) << 21) ^
                      (uint64_t(p.z) * 0xC2B2AE3D27D4EB4Full));
    }
};

WeldedMesh WeldInPrintFrame(const MeshView& mesh, float millimetresPerUnit) {
    WeldedMesh welded;
    std::unordered_map<PositionBits, uint32_t, PositionHash> ids;
    // For each source vertex this holds its welded index, with the maximum value meaning it has
    // not been looked up yet. A vertex shared by many triangles is then converted and hashed only
    // once.
    std::vector<uint32_t> idOf(mesh.vertices.size(), std::numeric_limits<uint32_t>::max());
    const auto idFor = [&](size_t v) {
        if (idOf[v] != std::numeric_limits<uint32_t>::max()) {
            return idOf[v];
        }
        // +0 and -0 are the same place.
        const Float3 p = ToPrintFrame(mesh.vertices[v], millimetresPerUnit);
        // Adding +0.0f turns -0 into +0, so the two bit patterns give one key.
        const PositionBits key{std::bit_cast<uint32_t>(p.x + 0.0f),
                               std::bit_cast<uint32_t>(p.y + 0.0f),
                               std::bit_cast<uint32_t>(p.z + 0.0f)};
        // The first vertex seen at a position gets the next welded index, and later vertices at
        // the same position reuse it. Welded vertices therefore appear in first-use order.
        const auto [it, added] = ids.emplace(key, uint32_t(welded.vertices.size()));
        if (added) {
            welded.vertices.push_back({{p.x, p.y, p.z}});
        }
        return idOf[v] = it->second;
    };
    // Triangles keep the mesh's drawing order and each triangle's corner order, so the winding is
    // unchanged.
    ForEachTriangle(mesh, [&](const int32_t* corners) {
        NMR::MODELMESHTRIANGLE t;
        for (size_t k = 0; k < 3; ++k) {
            t.m_nIndices[k] = idFor(size_t(corners[k]));
        }
        welded.triangles.push_back(t);
    });
    return welded;
}

// lib3mf writes its zip through these, seeking back to finish entries.
struct MemoryStream {
    // The package bytes written so far, with the offset where the next write lands.
    std::vector<uint8_t> bytes;
    size_t position = 0;
};

uint32_t WriteToMemory(uint8_t* data, uint32_t size, void* user) {
    auto& stream = *static_cast<MemoryStream*>(user);
    // The buffer grows only when a write reaches past its end. After a seek back, a write
    // overwrites bytes already in place, and the size never shrinks.
    if (stream.bytes.size() < stream.position + size) {
        stream.bytes.resize(stream.position + size);
    }
    std::memcpy(stream.bytes.data() + stream.position, data, size);
    stream.position += size;
    // Returns 0 in each case; the callbacks report no failure of their own.
    return 0;
}

uint32_t SeekInMemory(uint64_t position, void* user) {
    auto& stream = *static_cast<MemoryStream*>(user);
    stream.position = size_t(position);
    return 0;
}

MemoryStream PackageOf(WeldedMesh& welded, const std::string& target) {
    NMR::PLib3MFModel* rawModel = nullptr;
    // No instance exists yet to ask for an error, so a failure here carries no lib3mf message.
    Check(NMR::lib3mf_createmodel(&rawModel), target, nullptr, "model");
    // The handles are declared in the order model, object, item, writer, so they are released in
    // the reverse order when the function returns or throws.
    const Lib3mfPtr<NMR::PLib3MFBase> model(rawModel);
    Check(NMR::lib3mf_model_setunit(rawModel, NMR::MODELUNIT_MILLIMETER), target, rawModel, "unit");
    NMR::PLib3MFModelMeshObject* rawObject = nullptr;
    Check(NMR::lib3mf_model_addmeshobject(rawModel, &rawObject), target, rawModel, "object");
    const Lib3mfPtr<NMR::PLib3MFBase> object(rawObject);
    Check(NMR::lib3mf_meshobject_setgeometry(rawObject, welded.vertices.data(),
                                             DWORD(welded.vertices.size()), welded.triangles.data(),
                                             DWORD(welded.triangles.size())),
          target, rawObject, "geometry");
    // Empties the caller's welded arrays once the geometry is set, so their memory is released
    // before the package is built in memory.
    welded = {};
    NMR::PLib3MFModelBuildItem* rawItem = nullptr;
    Check(NMR::lib3mf_model_addbuilditem(rawModel, rawObject, nullptr, &rawItem), target, rawModel,
          "build item");
    const Lib3mfPtr<NMR::PLib3MFBase> item(rawItem);
    NMR::PLib3MFModelWriter* rawWriter = nullptr;
    Check(NMR::lib3mf_model_querywriter(rawModel, "3mf", &rawWriter), target, rawModel, "writer");
    const Lib3mfPtr<NMR::PLib3MFBase> writer(rawWriter);
    MemoryStream stream;
    Check(NMR::lib3mf_writer_writetocallback(rawWriter, reinterpret_cast<void*>(&WriteToMemory),
                                             reinterpret_cast<void*>(&SeekInMemory), &stream),
          target, rawWriter, "package");
    return stream;
}

}  // namespace

int64_t Write3mf(const MeshView& mesh, OutputFile& out, float millimetresPerUnit,
                 const ProgressCallback& progress) {
    WeldedMesh welded = WeldInPrintFrame(mesh, millimetresPerUnit);
    const int64_t triangles = int64_t(welded.triangles.size());
    // A mesh whose cells are all holes yields no triangle, and no package is written for it.
    if (triangles == 0) {
        throw ToolError("cannot write " + out.target() + ": every cell is a hole");
    }
    // lib3mf takes the counts as DWORD and the indices are 32-bit, so larger counts are refused
    // before lib3mf is called.
    const auto limit = size_t(std::numeric_limits<uint32_t>::max());
    if (welded.triangles.size() > limit || welded.vertices.size() > limit) {
        throw ToolError("cannot write " + out.target() + ": more vertices or triangles than a " +
                        "3MF mesh can count");
    }
    const MemoryStream package = PackageOf(welded, out.target());
    // Progress is reported only once, as 1.0, after the whole package has been written.
    out.write(package.bytes.data(), package.bytes.size());
    if (progress) {
        progress(1.0);
    }
    return triangles;
}

}  // namespace gridmesh::tool
