// Run: the real job library on worker threads, its outputs and its failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <string>
#include <thread>
#include <tuple>

#include "host/mesh_arrays.h"
#include "host/run_hooks.h"
#include "host/safety_words.h"
#include "host_test_support.h"

namespace gridmesh::host {
namespace {

using testing::Bytes;
using testing::kRestrictedSentence;
using testing::Library;
using testing::Outputs;
using testing::OutputsOf;
using testing::Terrain;

constexpr int32_t kWidth = 37;
constexpr int32_t kDepth = 23;
constexpr int32_t kSamples = kWidth * kDepth;

// One worker, one range: the outputs every other schedule must reproduce.
const Outputs& Reference() {
    static const Outputs reference = [] {
        GridMesh mesh = Terrain(kWidth, kDepth);
        host::Run(Library(), mesh, {.threads = 1, .batch = kSamples});
        return OutputsOf(mesh);
    }();
    return reference;
}

JobError RunFailure(GridMesh& mesh, const RunOptions& options, const RangeHook& hook = {}) {
    try {
        RunWithRangeHook(Library(), mesh, options, hook);
    } catch (const JobError& error) {
        return error;
    }
    ADD_FAILURE() << "the run succeeded";
    return JobError("", "");
}

std::string Restricted(int32_t index, int32_t min, int32_t max) {
    return "Index " + std::to_string(index) + " is out of restricted parallel-for range [" +
           std::to_string(min) + "..." + std::to_string(max) + "] in read-write buffer.\n" +
           kRestrictedSentence;
}

// The reference is checked against the grid itself, so that matching it
// means something: exact positions and uvs, unit normals, the two triangles
// of each cell whose flag has bit 0 set and zeros elsewhere.
TEST(Run, WritesTheMeshOfTheGrid) {
    GridMesh mesh = Terrain(kWidth, kDepth);
    std::fill(mesh.quadFlags().begin(), mesh.quadFlags().end(), uint8_t{1});
    host::Run(Library(), mesh, {.threads = 2, .batch = 5});  // every cell on first,
    testing::FillTerrain(mesh);
    host::Run(Library(), mesh, {.threads = 2, .batch = 5});  // then some off again
    ASSERT_EQ(OutputsOf(mesh), Reference());

    const Float3 scale = mesh.scale();
    for (int32_t z = 0; z < kDepth; ++z) {
        for (int32_t x = 0; x < kWidth; ++x) {
            const int32_t i = x + z * kWidth;
            SCOPED_TRACE("sample " + std::to_string(i));
            const Float3 v = mesh.vertices()[i];
            EXPECT_EQ(v.x, scale.x * static_cast<float>(x));
            EXPECT_EQ(v.y, scale.y * mesh.heights()[i]);
            EXPECT_EQ(v.z, scale.z * static_cast<float>(z));
            EXPECT_EQ(mesh.uvs()[i].x, static_cast<float>(x) / (kWidth - 1));
            EXPECT_EQ(mesh.uvs()[i].y, static_cast<float>(z) / (kDepth - 1));
            const Float3 n = mesh.normals()[i];
            EXPECT_NEAR(std::sqrt(n.x * n.x + n.y * n.y + n.z * n.z), 1.0f, 1e-5f);
            EXPECT_GT(n.y, 0.0f);
        }
    }
    for (int32_t c = 0; c < mesh.cellCount(); ++c) {
        const int32_t v = c % (kWidth - 1) + c / (kWidth - 1) * kWidth;
        const auto entries = mesh.triangles().subspan(6 * c, 6);
        if ((mesh.quadFlags()[c] & 1) != 0) {
            EXPECT_EQ(
                std::vector<int32_t>(entries.begin(), entries.end()),
                (std::vector<int32_t>{v, v + kWidth + 1, v + 1, v, v + kWidth, v + kWidth + 1}))
                << "cell " << c;
        } else {
            EXPECT_EQ(std::vector<int32_t>(entries.begin(), entries.end()),
                      std::vector<int32_t>(6, 0))
                << "cell " << c;
        }
    }
}

// A caller may rewrite the outputs in place between runs (the command cuts
// a tile's apron away and drops unused vertices there): the read-only
// spans show the rewrite, and the next run writes every element again.
TEST(Run, RewrittenOutputsShowAndTheNextRunWritesThemAgain) {
    GridMesh mesh = Terrain(kWidth, kDepth);
    host::Run(Library(), mesh, {.threads = 2, .batch = 5});
    const GridMesh::RewritableOutputs outputs = mesh.rewritableOutputs();
    ASSERT_EQ(outputs.vertices.data(), mesh.vertices().data());
    ASSERT_EQ(outputs.uvs.data(), mesh.uvs().data());
    ASSERT_EQ(outputs.normals.data(), mesh.normals().data());
    ASSERT_EQ(outputs.triangles.data(), mesh.triangles().data());
    ASSERT_EQ(outputs.vertices.size(), size_t(kSamples));
    ASSERT_EQ(outputs.triangles.size(), size_t(6 * mesh.cellCount()));

    std::ranges::fill(outputs.vertices, Float3{-1.0f, -2.0f, -3.0f});
    std::ranges::fill(outputs.uvs, Float2{7.0f, 7.0f});
    std::ranges::fill(outputs.normals, Float3{0.0f, 0.0f, 0.0f});
    std::ranges::fill(outputs.triangles, -3);
    EXPECT_EQ(mesh.vertices().back().z, -3.0f);
    EXPECT_EQ(mesh.triangles().front(), -3);

    host::Run(Library(), mesh, {.threads = 2, .batch = 5});
    EXPECT_EQ(OutputsOf(mesh), Reference());
}

// Rows run band by band, the outputs discarded between bands, give what
// one run over the grid gives, each band touching nothing outside its rows
// (its first and last rows' normals read the heights beside the band).
TEST(Run, RowsInBandsGiveTheWholeRunsOutputsAndTouchNothingElse) {
    GridMesh mesh = Terrain(kWidth, kDepth);
    Outputs gathered{std::vector<uint8_t>(Reference().vertices.size()),
                     std::vector<uint8_t>(Reference().uvs.size()),
                     std::vector<uint8_t>(Reference().normals.size()),
                     std::vector<uint8_t>(Reference().triangles.size())};
    const std::pair<int32_t, int32_t> bands[] = {{0, 5}, {5, 6}, {6, 6}, {6, kDepth}};
    for (const auto& rows : bands) {
        const int32_t first = rows.first, end = rows.second;
        host::RunRows(Library(), mesh, first, end, {.threads = 2, .batch = 7});
        const Outputs band = OutputsOf(mesh);
        const auto sampleBytes = [&](size_t size) {
            return std::pair{size_t(first) * kWidth * size, size_t(end) * kWidth * size};
        };
        const size_t cellRow = 6 * sizeof(int32_t) * (kWidth - 1);
        const std::pair<size_t, size_t> spans[] = {
            sampleBytes(sizeof(Float3)),
            sampleBytes(sizeof(Float2)),
            sampleBytes(sizeof(Float3)),
            {first * cellRow, std::min(end, kDepth - 1) * cellRow}};
        const std::vector<uint8_t>* from[] = {&band.vertices, &band.uvs, &band.normals,
                                              &band.triangles};
        std::vector<uint8_t>* to[] = {&gathered.vertices, &gathered.uvs, &gathered.normals,
                                      &gathered.triangles};
        for (size_t a = 0; a < 4; ++a) {
            const auto [low, high] = spans[a];
            for (size_t b = 0; b < from[a]->size(); ++b) {
                if (b >= low && b < high) {
                    (*to[a])[b] = (*from[a])[b];
                } else {
                    ASSERT_EQ((*from[a])[b], 0)
                        << "array " << a << ", byte " << b << ", rows " << first << ".." << end;
                }
            }
        }
        mesh.discardOutputs();
        EXPECT_EQ(OutputsOf(mesh).normals, std::vector<uint8_t>(band.normals.size()));
    }
    EXPECT_EQ(gathered, Reference());
    for (const auto& [first, end] : {std::pair{-1, 2}, {3, 2}, {0, kDepth + 1}}) {
        EXPECT_THROW(host::RunRows(Library(), mesh, first, end), HostError) << first << ".." << end;
    }
}

// The services keep no global state: runs on two meshes at once, through
// one library, do not disturb each other.
TEST(Run, ConcurrentRunsOnTwoMeshes) {
    GridMesh first = Terrain(kWidth, kDepth);
    GridMesh second = Terrain(kWidth, kDepth);
    second.setViewBounds(ArrayId::Triangles, ViewBounds::JobRange);  // fails on its own
    std::string secondError;
    std::thread other([&] {
        try {
            host::Run(Library(), second, {.threads = 2, .batch = 1});
        } catch (const JobError& error) {
            secondError = error.typeName();
        }
    });
    host::Run(Library(), first, {.threads = 2, .batch = 3});
    other.join();
    EXPECT_EQ(OutputsOf(first), Reference());
    EXPECT_EQ(secondError, "System.IndexOutOfRangeException");
}

class AnySchedule : public ::testing::TestWithParam<std::tuple<unsigned, int32_t>> {};

TEST_P(AnySchedule, GivesByteIdenticalOutputs) {
    const auto [threads, batch] = GetParam();
    GridMesh mesh = Terrain(kWidth, kDepth);
    const RunStats stats = host::Run(Library(), mesh, {.threads = threads, .batch = batch});
    EXPECT_EQ(OutputsOf(mesh), Reference());
    EXPECT_EQ(stats.threads, threads);
    EXPECT_EQ(stats.batch, batch);
    EXPECT_EQ(stats.ranges, static_cast<uint64_t>((kSamples + batch - 1) / batch));
}

INSTANTIATE_TEST_SUITE_P(ThreadsAndBatches, AnySchedule,
                         ::testing::Combine(::testing::Values(1u, 2u, 3u, 8u),
                                            ::testing::Values(1, 7, kWidth, kSamples)));

TEST(Run, MoreThreadsThanIndices) {
    GridMesh expected = Terrain(2, 2);
    host::Run(Library(), expected, {.threads = 1});
    GridMesh mesh = Terrain(2, 2);
    const RunStats stats = host::Run(Library(), mesh, {.threads = 8});
    EXPECT_EQ(OutputsOf(mesh), OutputsOf(expected));
    EXPECT_EQ(stats.threads, 8u);
    EXPECT_EQ(stats.ranges, 4u);
}

TEST(Run, GridsWithoutCells) {
    for (auto [width, depth] : {std::pair{1, 1}, std::pair{1, 6}, std::pair{6, 1}}) {
        SCOPED_TRACE(std::to_string(width) + " x " + std::to_string(depth));
        GridMesh mesh = Terrain(width, depth);
        host::Run(Library(), mesh, {.threads = 3, .batch = 1});
        EXPECT_TRUE(mesh.triangles().empty());
        const int32_t last = mesh.sampleCount() - 1;
        EXPECT_EQ(mesh.vertices()[last].x, mesh.scale().x * static_cast<float>(last % width));
        EXPECT_EQ(mesh.vertices()[last].z, mesh.scale().z * static_cast<float>(last / width));
    }
}

TEST(Run, DefaultsUseEveryCoreAndSeveralRangesPerWorker) {
    GridMesh mesh = Terrain(kWidth, kDepth);
    const RunStats stats = host::Run(Library(), mesh);
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    EXPECT_EQ(stats.threads, cores);
    EXPECT_EQ(stats.batch, DefaultBatch(kSamples, cores));
    EXPECT_GE(stats.ranges, 4u * cores);
    EXPECT_EQ(OutputsOf(mesh), Reference());
    EXPECT_THROW(host::Run(Library(), mesh, {.batch = -1}), HostError);
    EXPECT_THROW(host::Run(Library(), mesh, {.threads = 100000}), HostError);
    EXPECT_THROW(host::Run(Library(), mesh, {.threads = host::kMaxThreads + 1}), HostError);
}

// Every access fails the library's quick test and goes to the host's checks,
// which allow it: the accesses happen as if the test had passed.
TEST(Run, AllowedChecksLetEveryAccessGoAhead) {
    GridMesh mesh = Terrain(kWidth, kDepth);
    for (ArrayState& array : mesh.impl().arrays) {
        array.alwaysAskHost = true;
    }
    const GridMeshJob record = mesh.impl().IssueJobRecord();
    ASSERT_NE(static_cast<uint32_t>(record.heights.safety.version) & kAlwaysAskHost, 0u);
    ASSERT_NE(static_cast<uint32_t>(record.triangles.safety.version) & kAlwaysAskHost, 0u);
    host::Run(Library(), mesh, {.threads = 3, .batch = 7});
    EXPECT_EQ(OutputsOf(mesh), Reference());
}

TEST(Run, RestrictedViewOutOfRangeGivesTheRestrictedMessage) {
    GridMesh mesh = Terrain(kWidth, kDepth);
    mesh.setViewBounds(ArrayId::Triangles, ViewBounds::JobRange);
    // Index 0 writes triangles 0..5, but its range allows only [0...0].
    const JobError error = RunFailure(mesh, {.threads = 1, .batch = 1});
    EXPECT_EQ(error.typeName(), "System.IndexOutOfRangeException");
    EXPECT_EQ(error.message(), Restricted(1, 0, 0));
    EXPECT_EQ(mesh.triangles()[0], 0);
    EXPECT_EQ(mesh.vertices()[0].y, mesh.scale().y * mesh.heights()[0]);  // written before

    mesh.setViewBounds(ArrayId::Triangles, ViewBounds::Whole);
    host::Run(Library(), mesh, {.threads = 2, .batch = 1});
    EXPECT_EQ(OutputsOf(mesh), Reference());
}

TEST(Run, WriteToReadOnlyArrayRaisesThroughTheWriteCheck) {
    GridMesh mesh = Terrain(kWidth, kDepth);
    mesh.setReadOnly(ArrayId::Normals, true);
    const JobError error = RunFailure(mesh, {.threads = 1, .batch = kSamples});
    EXPECT_EQ(error.typeName(), "System.InvalidOperationException");
    EXPECT_EQ(error.message(), "Cannot write to array 'normals': it is read-only.");
    // Sample 0's position and uv went ahead; its normal and sample 1 did not.
    EXPECT_EQ(Bytes(mesh.vertices().first(1)),
              std::vector(Reference().vertices.begin(), Reference().vertices.begin() + 12));
    EXPECT_EQ(mesh.normals()[0].y, 0.0f);
    EXPECT_EQ(mesh.vertices()[1].x, 0.0f);

    mesh.setReadOnly(ArrayId::Normals, false);
    host::Run(Library(), mesh, {.threads = 2});
    EXPECT_EQ(OutputsOf(mesh), Reference());
}

struct Disposal {
    ArrayId array;
    const char* message;
    int32_t writtenSamples;  // samples whose position was written before the failure
};

void PrintTo(const Disposal& d, std::ostream* os) { *os << ArrayName(d.array); }

class DisposedDuringRun : public ::testing::TestWithParam<Disposal> {};

TEST_P(DisposedDuringRun, RaisesThroughTheCheckAndKeepsEarlierElements) {
    const Disposal disposal = GetParam();
    GridMesh mesh = Terrain(kWidth, kDepth);
    constexpr int32_t kBatch = 8;
    constexpr int32_t kDisposedAt = 16;
    const RangeHook disposeOnce = [&](GridMeshJob&, int32_t begin, int32_t, unsigned) {
        if (begin == kDisposedAt) {
            mesh.invalidate(disposal.array);
        }
    };
    const JobError error = RunFailure(mesh, {.threads = 1, .batch = kBatch}, disposeOnce);
    EXPECT_EQ(error.typeName(), "System.InvalidOperationException");
    EXPECT_EQ(error.message(), disposal.message);

    const auto written = static_cast<size_t>(disposal.writtenSamples);
    EXPECT_EQ(
        Bytes(mesh.vertices().first(written)),
        std::vector(Reference().vertices.begin(), Reference().vertices.begin() + 12 * written));
    EXPECT_EQ(mesh.vertices()[written].x, 0.0f);

    // Views issued for the next run carry the new version.
    host::Run(Library(), mesh, {.threads = 2});
    EXPECT_EQ(OutputsOf(mesh), Reference());
}

INSTANTIATE_TEST_SUITE_P(
    Arrays, DisposedDuringRun,
    ::testing::Values(
        Disposal{ArrayId::Heights,
                 "Cannot read from array 'heights': it was disposed or resized after the job was "
                 "scheduled.",
                 16},
        Disposal{
            ArrayId::Uvs,
            "Cannot write to array 'uvs': it was disposed or resized after the job was scheduled.",
            17}));

// One worker's range fails; the others stop taking ranges, Run throws that
// failure, and the same library and mesh run cleanly afterwards.
TEST(Run, FailureInOneWorkerLeavesTheHostUsable) {
    GridMesh mesh = Terrain(kWidth, kDepth);
    constexpr int32_t kFailingRange = 400;  // a multiple of the batch
    std::atomic<int> failingRanges{0};
    const RangeHook narrowOneRange = [&](GridMeshJob& record, int32_t begin, int32_t, unsigned) {
        if (begin == kFailingRange) {
            record.vertices.maxIndex = begin;
            ++failingRanges;
        }
    };
    const JobError error = RunFailure(mesh, {.threads = 4, .batch = 16}, narrowOneRange);
    EXPECT_EQ(failingRanges.load(), 1);
    EXPECT_EQ(error.typeName(), "System.IndexOutOfRangeException");
    EXPECT_EQ(error.message(), Restricted(kFailingRange + 1, kFailingRange, kFailingRange));
    EXPECT_EQ(Bytes(mesh.normals().subspan(kFailingRange, 1)),
              std::vector(Reference().normals.begin() + 12 * kFailingRange,
                          Reference().normals.begin() + 12 * (kFailingRange + 1)));

    host::Run(Library(), mesh, {.threads = 4, .batch = 16});
    EXPECT_EQ(OutputsOf(mesh), Reference());
}

// Once a worker fails, the others take no further range. Every range but
// the failing one is slowed down, so without the stop the other workers
// would go on to hand out all of the grid's ranges.
TEST(Run, FailureStopsTheOtherWorkersTakingRanges) {
    GridMesh mesh = Terrain(kWidth, kDepth);
    std::atomic<int> ranges{0};
    const RangeHook failOnWorkerZero = [&](GridMeshJob& record, int32_t begin, int32_t,
                                           unsigned worker) {
        ++ranges;
        if (worker == 0) {
            record.vertices.maxIndex = begin - 1;  // its first index fails
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    const JobError error = RunFailure(mesh, {.threads = 4, .batch = 1}, failOnWorkerZero);
    EXPECT_EQ(error.typeName(), "System.IndexOutOfRangeException");
    EXPECT_LT(ranges.load(), 100) << "of " << kSamples << " ranges";
}

// Every worker reports at once: Run throws one of the reports.
TEST(Run, SimultaneousFailuresGiveOneError) {
    GridMesh mesh = Terrain(kWidth, kDepth);
    mesh.setViewBounds(ArrayId::Triangles, ViewBounds::JobRange);
    const JobError error = RunFailure(mesh, {.threads = 8, .batch = 1});
    EXPECT_EQ(error.typeName(), "System.IndexOutOfRangeException");
    EXPECT_NE(error.message().find(" is out of restricted parallel-for range ["),
              std::string::npos);

    mesh.setViewBounds(ArrayId::Triangles, ViewBounds::Whole);
    host::Run(Library(), mesh, {.threads = 8, .batch = 1});
    EXPECT_EQ(OutputsOf(mesh), Reference());
}

}  // namespace
}  // namespace gridmesh::host
