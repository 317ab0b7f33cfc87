// The surface normal, compared bit for bit (-0.0 is not 0.0; any NaN matches
// NaN), its twelve reads and their order, and failing reads.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "mesh/grid_mesh_job.h"
#include "test_host.h"

namespace gridmesh::test {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float3 kUnitScale{1.0f, 1.0f, 1.0f};

using HeightFn = std::function<float(int32_t column, int32_t row)>;

float Flat(int32_t, int32_t) { return 3.0f; }
float Column(int32_t column, int32_t) { return static_cast<float>(column); }
float Row(int32_t, int32_t row) { return static_cast<float>(row); }
float ColumnPlusFiveRows(int32_t column, int32_t row) {
    return static_cast<float>(column + 5 * row);
}

// A heights array of `count` samples, row-major with the given row stride.
class Heights {
public:
    Heights(int32_t stride, int32_t count, const HeightFn& height) : values(count) {
        for (int32_t k = 0; k < count; ++k) {
            values[k] = stride > 0 ? height(k % stride, k / stride) : height(0, 0);
        }
        view = MakeView(values.data(), count, 0, count - 1, &live, 0, 7);
    }

    std::vector<float> values;
    uint32_t live = 0;
    ArrayView view;
};

float3 Normal(const Heights& heights, int32_t x, int32_t z, int32_t width, int32_t depth,
              float3 scale = kUnitScale) {
    return CalculateNormal(heights.view, x, z, width, depth, scale);
}

using SurfaceNormalTest = HostTest;

TEST_F(SurfaceNormalTest, PlanesOverTheWholeGrid) {
    const Heights flat(5, 25, Flat);
    const Heights columns(5, 25, Column);
    const Heights rows(5, 25, Row);
    for (int32_t z = 0; z < 5; ++z) {
        for (int32_t x = 0; x < 5; ++x) {
            SCOPED_TRACE("sample (" + std::to_string(x) + ", " + std::to_string(z) + ")");
            EXPECT_TRUE(SameFloat3(Normal(flat, x, z, 5, 5), {-0.0f, 1.0f, -0.0f}));

            const bool xEdge = x == 0 || x == 4;
            EXPECT_TRUE(SameFloat3(Normal(columns, x, z, 5, 5),
                                   xEdge ? float3{-0.4472136f, 0.8944272f, -0.0f}
                                         : float3{-0.70710677f, 0.70710677f, -0.0f}));

            const bool zEdge = z == 0 || z == 4;
            EXPECT_TRUE(SameFloat3(Normal(rows, x, z, 5, 5),
                                   zEdge ? float3{-0.0f, 0.8944272f, -0.4472136f}
                                         : float3{-0.0f, 0.70710677f, -0.70710677f}));
        }
    }
    EXPECT_TRUE(host.events.empty());
}

struct NormalCase {
    const char* name;
    int32_t width;
    int32_t depth;
    std::vector<float> heights;  // row-major, stride max(width, 1)
    int32_t x;
    int32_t z;
    float3 scale;
    float3 expected;
};

std::vector<float> Sampled(int32_t width, int32_t depth, const HeightFn& height) {
    return Heights(width, width * depth, height).values;
}

void PrintTo(const NormalCase& c, std::ostream* os) { *os << c.name; }

class NormalTable : public HostTest, public ::testing::WithParamInterface<NormalCase> {};

TEST_P(NormalTable, BitExactNormal) {
    const NormalCase& c = GetParam();
    std::vector<float> values = c.heights;
    uint32_t live = 0;
    const int32_t count = static_cast<int32_t>(values.size());
    const ArrayView view = MakeView(values.data(), count, 0, count - 1, &live);

    const float3 normal = CalculateNormal(view, c.x, c.z, c.width, c.depth, c.scale);

    EXPECT_TRUE(SameFloat3(normal, c.expected));
    EXPECT_TRUE(host.events.empty());
}

// Laid out by hand: one case to a row, its expected normal beneath.
// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Cases, NormalTable,
    ::testing::Values(
        NormalCase{"Diagonal", 5, 5, Sampled(5, 5, ColumnPlusFiveRows), 2, 2, kUnitScale,
                   {-0.19245009f, 0.19245009f, -0.9622505f}},
        NormalCase{"WideX", 5, 5, Sampled(5, 5, Column), 2, 2, {2.0f, 1.0f, 1.0f},
                   {-0.4472136f, 0.8944272f, -0.0f}},
        NormalCase{"TallY", 5, 5, Sampled(5, 5, Column), 2, 2, {1.0f, 2.0f, 1.0f},
                   {-0.8944272f, 0.4472136f, -0.0f}},
        NormalCase{"MirroredX", 5, 5, Sampled(5, 5, Column), 2, 2, {-1.0f, 1.0f, 1.0f},
                   {0.70710677f, 0.70710677f, -0.0f}},
        NormalCase{"MirroredY", 5, 5, Sampled(5, 5, Column), 2, 2, {1.0f, -1.0f, 1.0f},
                   {0.70710677f, 0.70710677f, -0.0f}},
        NormalCase{"ZeroScaleXSlope", 5, 5, Sampled(5, 5, Column), 2, 2, {0.0f, 1.0f, 1.0f},
                   {kNaN, 0.0f, -0.0f}},
        NormalCase{"ZeroScaleXFlat", 5, 5, Sampled(5, 5, Flat), 2, 2, {0.0f, 1.0f, 1.0f},
                   {kNaN, kNaN, kNaN}},
        NormalCase{"ZeroScaleZSlope", 5, 5, Sampled(5, 5, Row), 2, 2, {1.0f, 1.0f, 0.0f},
                   {-0.0f, 0.0f, kNaN}},
        // width 1: the x sum adds and subtracts the same samples in order
        NormalCase{"SingleColumnRamp", 1, 3, {1.0f, 2.0f, 3.0f}, 0, 1, kUnitScale,
                   {-0.0f, 0.70710677f, -0.70710677f}},
        NormalCase{"SingleColumnRoundingLeftover", 1, 3, {1.0f, 0.0f, 1.0e-8f}, 0, 1, kUnitScale,
                   {-1.118034e-09f, 0.8944272f, 0.4472136f}},
        NormalCase{"SingleRow", 5, 1, {0.0f, 1.0f, 2.0f, 3.0f, 4.0f}, 2, 0, kUnitScale,
                   {-0.70710677f, 0.70710677f, -0.0f}},
        NormalCase{"SingleSample", 1, 1, {7.0f}, 0, 0, kUnitScale, {-0.0f, 1.0f, -0.0f}},
        // counts of 0 or less clamp every coordinate to 0
        NormalCase{"ZeroDepthReadsRowZero", 5, 0, {0.0f, 1.0f, 2.0f, 3.0f, 4.0f}, 2, 2,
                   kUnitScale, {-0.70710677f, 0.70710677f, -0.0f}},
        NormalCase{"NegativeDepthReadsRowZero", 5, -4, {0.0f, 1.0f, 2.0f, 3.0f, 4.0f}, 2, 2,
                   kUnitScale, {-0.70710677f, 0.70710677f, -0.0f}},
        NormalCase{"ZeroWidthReadsElementZero", 0, 5, {5.0f}, 3, 2, kUnitScale,
                   {-0.0f, 1.0f, -0.0f}},
        // Heights whose sums show every rounding step: another order of the
        // additions, of the squares, or a multiplication by 1/d in place of
        // the division changes the last bit. The expected values are the
        // steps above evaluated in single precision; the second grid is the
        // first one transposed, so the row sum is tried the same way.
        NormalCase{"RoundingOrderAlongColumns", 3, 3,
                   {0.1f, 1e-8f, 0.1f, 0.3f, 0.0f, 2.0f, 2.0f, 7.0f, 0.5f}, 1, 1, kUnitScale,
                   {-0.104072474f, 0.43819994f, -0.89283234f}},
        NormalCase{"RoundingOrderAlongRows", 3, 3,
                   {0.1f, 0.3f, 2.0f, 1e-8f, 0.0f, 7.0f, 0.1f, 2.0f, 0.5f}, 1, 1, kUnitScale,
                   {-0.89283246f, 0.4382f, -0.10407249f}},
        // a row beyond the grid reads the last row three times: no z slope
        NormalCase{"SampleBelowGrid", 5, 5, Sampled(5, 5, ColumnPlusFiveRows), 2, 7, kUnitScale,
                   {-0.70710677f, 0.70710677f, -0.0f}}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

// scale.y 0 flattens any finite heights: x and z are zeros, y is 1.
TEST_F(SurfaceNormalTest, ZeroHeightScaleFlattens) {
    const Heights bumpy(5, 25, [](int32_t c, int32_t r) {
        return static_cast<float>((c * 37 + r * 11) % 13) - 6.5f;
    });
    for (float3 scale :
         {float3{1.0f, 0.0f, 1.0f}, float3{-2.0f, 0.0f, 3.0f}, float3{0.5f, -0.0f, -1.0f}}) {
        for (int32_t k = 0; k < 25; ++k) {
            const float3 n = Normal(bumpy, k % 5, k / 5, 5, 5, scale);
            EXPECT_EQ(n.x, 0.0f);
            EXPECT_TRUE(SameFloat(n.y, 1.0f));
            EXPECT_EQ(n.z, 0.0f);
        }
    }
}

// Each of the twelve reads must read its own index: before every read the
// host's check (the version never matches) poisons all heights but the one
// that read should fetch, so a read of any other index yields NaN.
TEST_F(SurfaceNormalTest, TwelveCheckedReadsInOrder) {
    Heights heights(5, 25, Flat);
    heights.view.safety.version = 4;
    const int32_t order[12] = {6, 11, 16, 8, 13, 18, 6, 7, 8, 16, 17, 18};
    int32_t read = 0;
    host.onCheck = [&](const CheckCall& call) {
        ASSERT_FALSE(call.write);
        ASSERT_LT(read, 12);
        std::fill(heights.values.begin(), heights.values.end(), kNaN);
        heights.values[order[read++]] = 1.0f;
    };

    const float3 normal = Normal(heights, 2, 2, 5, 5);

    EXPECT_EQ(read, 12);
    EXPECT_EQ(host.ReadChecks(), 12);
    EXPECT_TRUE(SameFloat3(normal, {-0.0f, 1.0f, -0.0f}));
}

struct BoundsCase {
    int32_t minIndex;
    int32_t maxIndex;
    int32_t reported;     // -1: no report
    int32_t readsBefore;  // reads that passed (one host check each)
};

void PrintTo(const BoundsCase& c, std::ostream* os) {
    *os << "bounds [" << c.minIndex << ", " << c.maxIndex << "]";
}

class NormalBounds : public HostTest, public ::testing::WithParamInterface<BoundsCase> {};

TEST_P(NormalBounds, FirstFailingReadIsReported) {
    const BoundsCase& c = GetParam();
    Heights heights(5, 25, ColumnPlusFiveRows);
    heights.view.minIndex = c.minIndex;
    heights.view.maxIndex = c.maxIndex;
    heights.view.safety.version = 4;  // count the reads that get through

    float3 normal{};
    auto abort = RunUntilAbort([&] { normal = Normal(heights, 2, 2, 5, 5); });

    EXPECT_EQ(host.ReadChecks(), c.readsBefore);
    if (c.reported < 0) {
        EXPECT_FALSE(abort);
        EXPECT_TRUE(SameFloat3(normal, {-0.19245009f, 0.19245009f, -0.9622505f}));
    } else {
        ASSERT_TRUE(abort);
        EXPECT_EQ(abort->message.substr(0, abort->message.find('\n')),
                  "Index " + std::to_string(c.reported) +
                      " is out of restricted parallel-for range [" + std::to_string(c.minIndex) +
                      "..." + std::to_string(c.maxIndex) + "] in read-write buffer.");
    }
}

INSTANTIATE_TEST_SUITE_P(Reads, NormalBounds,
                         ::testing::Values(BoundsCase{6, 18, -1, 12}, BoundsCase{7, 24, 6, 0},
                                           BoundsCase{0, 17, 18, 5}, BoundsCase{6, 16, 18, 5},
                                           BoundsCase{9, 24, 6, 0}));

}  // namespace
}  // namespace gridmesh::test
