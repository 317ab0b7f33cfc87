/*
 * Writes a mesh as Wavefront OBJ text. All positions are written first, then all texture
 * coordinates, then all normals, one line per vertex in each section. One face line per triangle
 * follows, and its corners index all three lists with the same one-based number. TextBlock formats
 * lines straight into one reused buffer and hands it to the OutputFile whenever a line might not
 * fit, and once more at the end; it neither finishes nor commits the file.
 */
#include "tools/outputs/obj_writer.h"

#include <charconv>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "tools/gridmesh.h"
#include "tools/outputs/block_writer.h"
#include "tools/outputs/mesh_writer.h"

namespace gridmesh::tool {
namespace {

// Formats OBJ lines into a block buffer with to_chars (shortest text that
// reads back as the same float) and writes whole blocks.
class TextBlock {
public:
    TextBlock(OutputFile& out) : out_(out), buffer_(kBlockBytes) {}

    // Room for the longest line: "f " and three triples of 11-digit numbers.
    void reserveLine() {
        // text, character and number do no bounds checks of their own, so every line calls this
        // first, and flushing below 256 free bytes keeps a whole line inside the buffer.
        if (buffer_.size() - used_ < 256) {
            flush();
        }
    }
    void text(std::string_view s) {
        std::memcpy(buffer_.data() + used_, s.data(), s.size());
        used_ += s.size();
    }
    void number(float value) { append(value); }
    void number(int64_t value) { append(value); }
    void character(char c) { buffer_[used_++] = c; }
    void flush() {
        out_.write(buffer_.data(), used_);
        used_ = 0;
    }

private:
    template <typename T>
    void append(T value) {
        auto result = std::to_chars(buffer_.data() + used_, buffer_.data() + buffer_.size(), value);
        // to_chars returns the end of the characters it wrote, and used_ moves to just past them.
        used_ = size_t(result.ptr - buffer_.data());
    }

    OutputFile& out_;
    std::vector<char> buffer_;
    size_t used_ = 0;
};

void ObjFloatLine(TextBlock& block, std::string_view tag, std::initializer_list<float> values) {
    block.reserveLine();
    block.text(tag);
    for (float value : values) {
        block.character(' ');
        block.number(value);
    }
    block.character('\n');
}

void ObjFaceCorner(TextBlock& block, int32_t index) {
    // OBJ indices start at 1, so vertex 0 is written as 1; the widening keeps the largest int32
    // index plus one from overflowing.
    const int64_t oneBased = int64_t(index) + 1;
    block.character(' ');
    block.number(oneBased);
    block.character('/');
    block.number(oneBased);
    block.character('/');
    // The same number serves v, vt and vn, because vertex i has its position, coordinate and
    // normal at line i of each section.
    block.number(oneBased);
}

// Returns the number of triangles written.
int64_t ObjFaces(TextBlock& block, const MeshView& mesh) {
    int64_t count = 0;
    ForEachTriangle(mesh, [&](const int32_t* e) {
        block.reserveLine();
        block.character('f');
        for (int k = 0; k < 3; ++k) {
            ObjFaceCorner(block, e[k]);
        }
        block.character('\n');
        ++count;
    });
    return count;
}

}  // namespace

int64_t WriteObj(const MeshView& mesh, OutputFile& out, const ProgressCallback& progress) {
    TextBlock block(out);
    block.text("# gridmesh " + FormatGridSize(mesh.grid) + " grid\n");
    // Progress counts vertex lines of the three sections and cells alike.
    const size_t count = mesh.vertices.size();
    // Progress counts one unit per vertex line in each of the three sections, plus one per cell
    // (six entries) or per listed triangle. For example, 1000 vertices and 600 cell entries give
    // 3100.
    const double total =
        3.0 * double(count) + double(mesh.triangles.size() / 6 + mesh.triangleList.size() / 3);
    auto tick = [&](size_t done) {
        // Progress is reported only at multiples of 65536, which keeps callbacks rare on large
        // meshes.
        if ((done & 0xffff) == 0) {
            ReportProgress(progress, double(done), total);
        }
    };
    // tick runs after ++i, so it receives the number of lines already written.
    for (size_t i = 0; i < count; ++i, tick(i)) {
        const Float3& v = mesh.vertices[i];
        ObjFloatLine(block, "v", {v.x, v.y, v.z});
    }
    for (size_t i = 0; i < count; ++i, tick(count + i)) {
        const Float2& uv = mesh.uvs[i];
        // The v coordinate is flipped for OBJ's bottom-left origin, so 0.25 is written as 0.75.
        ObjFloatLine(block, "vt", {uv.x, BottomUpTexCoord(uv.y)});
    }
    for (size_t i = 0; i < count; ++i, tick(2 * count + i)) {
        const Float3& n = mesh.normals[i];
        ObjFloatLine(block, "vn", {n.x, n.y, n.z});
    }
    const int64_t triangleCount = ObjFaces(block, mesh);
    // This writes the last partial block, which reserveLine never flushed.
    block.flush();
    ReportProgress(progress, total, total);
    return triangleCount;
}

}  // namespace gridmesh::tool
