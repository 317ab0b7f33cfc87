// GridMesh: the six arrays of one grid, their live version words and the job
// record issued over them.

#include <algorithm>
#include <atomic>
#include <limits>
#include <new>
#include <string>

#include "host/mesh_arrays.h"
#include "host/safety_words.h"

namespace gridmesh::host {

// The host's element types are the record's, byte for byte.
static_assert(sizeof(Float2) == sizeof(gridmesh::float2) &&
              alignof(Float2) == alignof(gridmesh::float2));
static_assert(sizeof(Float3) == sizeof(gridmesh::float3) &&
              alignof(Float3) == alignof(gridmesh::float3));
// Every access to an array's liveWord goes through std::atomic_ref (see LiveWord), so a plain
// uint32_t field must already meet the alignment atomic_ref requires.
static_assert(std::atomic_ref<uint32_t>::required_alignment <= alignof(uint32_t));

namespace {

// Held as int64_t so that ValidateGridSize compares its 64-bit products without narrowing them.
constexpr int64_t kInt32Max = std::numeric_limits<int32_t>::max();

std::string GridName(int32_t width, int32_t depth) {
    return "grid " + std::to_string(width) + " x " + std::to_string(depth);
}

// Both products are formed in 64 bits, so they cannot overflow before the test. For example, 46341
// x 46341 gives 2147488281 samples, which is above 2147483647 and is rejected. A grid one sample
// wide or deep has zero triangle entries and passes.
void ValidateGridSize(int32_t width, int32_t depth) {
    if (width < 1 || depth < 1) {
        throw HostError(GridName(width, depth) + ": width and depth must be at least 1");
    }
    const int64_t samples = int64_t{width} * depth;
    const int64_t triangleEntries = 6 * (int64_t{width} - 1) * (int64_t{depth} - 1);
    if (samples > kInt32Max || triangleEntries > kInt32Max) {
        throw HostError(GridName(width, depth) +
                        ": too many samples or triangle entries for 32-bit job indices");
    }
}

// Setup writes liveWord directly. The public setters and LoadLiveWord use this wrapper, so changes
// made during a run act atomically on the same word the issued views point at.
std::atomic_ref<uint32_t> LiveWord(ArrayState& state) {
    return std::atomic_ref<uint32_t>(state.liveWord);
}

template <typename Element>
void Attach(ArrayState& state, ZeroedArray<Element>& storage) {
    state.data = storage.data();
    state.length = static_cast<int32_t>(storage.size());
}

}  // namespace

const char* ArrayName(ArrayId array) {
    switch (array) {
        case ArrayId::Heights:
            return "heights";
        case ArrayId::QuadFlags:
            return "quadFlags";
        case ArrayId::Vertices:
            return "vertices";
        case ArrayId::Uvs:
            return "uvs";
        case ArrayId::Normals:
            return "normals";
        case ArrayId::Triangles:
            return "triangles";
    }
    // Reached only for a value outside the six enumerators, such as a cast integer.
    return "unknown";
}

ArrayView& ViewOf(GridMeshJob& record, ArrayId array) {
    switch (array) {
        case ArrayId::Heights:
            return record.heights;
        case ArrayId::QuadFlags:
            return record.quadFlags;
        case ArrayId::Vertices:
            return record.vertices;
        case ArrayId::Uvs:
            return record.uvs;
        case ArrayId::Normals:
            return record.normals;
        case ArrayId::Triangles:
            return record.triangles;
    }
    // Falls back to heights for a value outside the enumerators, so a reference is always
    // returned.
    return record.heights;
}

// Sizes are formed in size_t only after validation. With width or depth 1, the (w - 1) and (d - 1)
// factors are 0, so quadFlags and triangles are empty.
GridMesh::Impl::Impl(int32_t w, int32_t d, Float3 s)
    : width(w),
      depth(d),
      scale(s),
      heights(static_cast<size_t>(w) * d),
      quadFlags(static_cast<size_t>(w - 1) * (d - 1)),
      vertices(static_cast<size_t>(w) * d),
      uvs(static_cast<size_t>(w) * d),
      normals(static_cast<size_t>(w) * d),
      triangles(static_cast<size_t>(w - 1) * (d - 1) * 6) {
    // ZeroedArray storage starts at zero, which reads as off, so the cell flags must be set
    // explicitly.
    std::ranges::fill(std::span<uint8_t>(quadFlags), uint8_t{1});  // every cell on
    // Each ArrayState records its array's pointer and length. IssueJobRecord copies these into
    // every record's views.
    Attach(state(ArrayId::Heights), heights);
    Attach(state(ArrayId::QuadFlags), quadFlags);
    Attach(state(ArrayId::Vertices), vertices);
    Attach(state(ArrayId::Uvs), uvs);
    Attach(state(ArrayId::Normals), normals);
    Attach(state(ArrayId::Triangles), triangles);
    // The job only reads its inputs; only samples' own outputs are narrowed
    // to the range, since triangles sit at 6c..6c+5, away from the job index.
    state(ArrayId::Heights).liveWord = kNoWrites;
    // Setting kNoWrites in the live word is what makes heights and cell flags start read-only.
    state(ArrayId::QuadFlags).liveWord = kNoWrites;
    state(ArrayId::Vertices).bounds = ViewBounds::JobRange;
    state(ArrayId::Uvs).bounds = ViewBounds::JobRange;
    state(ArrayId::Normals).bounds = ViewBounds::JobRange;
}

uint32_t GridMesh::Impl::LoadLiveWord(ArrayId array) {
    return LiveWord(state(array)).load(std::memory_order_relaxed);
}

// Each view gets a pointer to its array's live word and that word's counter bits as read now, plus
// kAlwaysAskHost when requested. A later invalidate changes the live word, so it no longer matches
// the version stored in records issued before.
GridMeshJob GridMesh::Impl::IssueJobRecord() {
    GridMeshJob record{};
    record.width = width;
    record.depth = depth;
    record.scale = {scale.x, scale.y, scale.z};
    for (int a = 0; a < kArrayCount; ++a) {
        const auto array = static_cast<ArrayId>(a);
        ArrayState& s = state(array);
        uint32_t version = LoadLiveWord(array) & kCounterBits;
        if (s.alwaysAskHost) {
            version |= kAlwaysAskHost;
        }
        ArrayView& view = ViewOf(record, array);
        view.data = s.data;
        view.length = s.length;
        view.minIndex = 0;
        // For an empty array, such as quadFlags in a one-wide grid, maxIndex is -1, below minIndex
        // 0.
        view.maxIndex = s.length - 1;
        view.safety = {&s.liveWord, static_cast<int32_t>(version), a};
    }
    return record;
}

// Entries are indexed by ArrayId value, in the same order as the record's views.
std::array<ViewBounds, kArrayCount> GridMesh::Impl::BoundsPolicy() const {
    std::array<ViewBounds, kArrayCount> policy{};
    for (int a = 0; a < kArrayCount; ++a) {
        policy[a] = arrays[a].bounds;
    }
    return policy;
}

// Size errors are reported before any allocation. An allocation failure is also rethrown as a
// HostError naming the grid.
GridMesh::GridMesh(int32_t width, int32_t depth, Float3 scale) {
    ValidateGridSize(width, depth);
    try {
        impl_ = std::make_unique<Impl>(width, depth, scale);
    } catch (const std::bad_alloc&) {
        throw HostError(GridName(width, depth) + ": not enough memory for its arrays");
    }
}

GridMesh::~GridMesh() = default;
GridMesh::GridMesh(GridMesh&&) noexcept = default;
GridMesh& GridMesh::operator=(GridMesh&&) noexcept = default;

int32_t GridMesh::width() const { return impl_->width; }
int32_t GridMesh::depth() const { return impl_->depth; }
// Cannot overflow, because the constructor has checked width * depth against the 32-bit range.
int32_t GridMesh::sampleCount() const { return impl_->width * impl_->depth; }
// Zero when width or depth is 1.
int32_t GridMesh::cellCount() const { return (impl_->width - 1) * (impl_->depth - 1); }
Float3 GridMesh::scale() const { return impl_->scale; }
void GridMesh::setScale(Float3 scale) { impl_->scale = scale; }

std::span<float> GridMesh::heights() { return impl_->heights; }
std::span<uint8_t> GridMesh::quadFlags() { return impl_->quadFlags; }
std::span<const Float3> GridMesh::vertices() const { return impl_->vertices; }
std::span<const Float2> GridMesh::uvs() const { return impl_->uvs; }
std::span<const Float3> GridMesh::normals() const { return impl_->normals; }
std::span<const int32_t> GridMesh::triangles() const { return impl_->triangles; }

GridMesh::RewritableOutputs GridMesh::rewritableOutputs() {
    return {impl_->vertices, impl_->uvs, impl_->normals, impl_->triangles};
}

void GridMesh::discardOutputs() {
    impl_->vertices.discard();
    impl_->uvs.discard();
    impl_->normals.discard();
    impl_->triangles.discard();
    impl_->outputsWritten = false;
}

void GridMesh::discardCellFlags() { impl_->quadFlags.discard(); }

void GridMesh::setViewBounds(ArrayId array, ViewBounds bounds) {
    impl_->state(array).bounds = bounds;
}

// Only the kNoWrites bit changes, through an atomic or/and, so an invalidate racing with this call
// during a run keeps its counter step.
void GridMesh::setReadOnly(ArrayId array, bool readOnly) {
    auto live = LiveWord(impl_->state(array));
    if (readOnly) {
        live.fetch_or(kNoWrites, std::memory_order_relaxed);
    } else {
        live.fetch_and(~kNoWrites, std::memory_order_relaxed);
    }
}

// Safe while a run is going on: running views fail their next test.
void GridMesh::invalidate(ArrayId array) {
    // An atomic add rather than a store, so concurrent invalidations each advance the counter and
    // none is lost.
    LiveWord(impl_->state(array)).fetch_add(kVersionStep, std::memory_order_relaxed);
}

}  // namespace gridmesh::host
