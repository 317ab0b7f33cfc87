// Grid limits, the command line, and the scale used when none is given.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <tuple>
#include <vector>

#include "tools/gridmesh.h"
#include "tools/options.h"
#include "tools/outputs/mesh_writer.h"

namespace gridmesh::tool {
namespace {

// Each case is either accepted, when its message is empty, or must throw a ToolError whose text
// contains the message and starts with "in.png: ", the file name given to CheckGridSize followed
// by a colon and a space.
TEST(GridSize, LimitsAreCheckedBeforeAnythingIsAllocated) {
    struct Case {
        GridSize size;
        std::string message;  // empty: accepted
    };
    // The limits come from the entry counts. 357913942x2 has 357913941 cells of six triangle
    // entries each, 2147483646 in all, which fits. One more column gives 357913942 cells and
    // 2147483652 entries, which does not. 20000x20000 has only 400000000 samples, but 19999
    // squared times six is far past 2147483647, so the triangle check refuses it. 46341 squared
    // samples already overflows the job indices.
    const std::vector<Case> cases = {
        {{2, 2}, ""},
        {{1, 5}, "the grid is 1x5; width and depth must both be at least 2"},
        {{5, 0}, "at least 2"},
        // 6 * 357913941 cells = 2147483646: the last triangle entry that fits.
        {{357913942, 2}, ""},
        {{357913943, 2}, "needs 2147483652 triangle entries, more than the 2147483647"},
        {{20000, 20000}, "triangle entries"},
        {{46341, 46341}, "grid has 2147488281 samples, more than the 2147483647 job indices"},
    };
    for (const Case& c : cases) {
        // Names the grid in any failure, so a failing case can be told apart from the others in
        // the loop.
        SCOPED_TRACE(FormatGridSize(c.size));
        if (c.message.empty()) {
            EXPECT_NO_THROW(CheckGridSize(c.size, "in.png"));
            continue;
        }
        try {
            CheckGridSize(c.size, "in.png");
            // Reached only when CheckGridSize returned for a size that should have been refused.
            ADD_FAILURE() << "accepted";
        } catch (const ToolError& error) {
            EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
            // rfind with position 0 matches only at the start, so this checks that the message
            // begins with the file name.
            EXPECT_EQ(std::string(error.what()).rfind("in.png: ", 0), 0u) << error.what();
        }
    }
}

// Width and depth are joined by x or X, and both must be whole positive numbers that fit the type.
// A zero, a sign, a space, a missing or extra part, another separator, an empty string and a
// number too large all give nullopt rather than an error.
TEST(GridSize, ParsesWidthByDepth) {
    EXPECT_EQ(ParseGridSize("4097x2049"), (GridSize{4097, 2049}));
    EXPECT_EQ(ParseGridSize("3X2"), (GridSize{3, 2}));
    for (const char* bad :
         {"0x3", "4x", "x3", "4x3x2", "-4x3", "4 x3", "4by3", "", "99999999999x2"}) {
        EXPECT_EQ(ParseGridSize(bad), std::nullopt) << bad;
    }
}

// The parser's outcome together with everything it printed to each stream.
struct Parsed {
    ParseOutcome outcome;
    std::string out, err;
};

// Puts "gridmesh" in front as argv[0], the way main receives it. The vector is taken by value, so
// the insert leaves the caller's list as it was.
Parsed Parse(std::vector<const char*> args) {
    args.insert(args.begin(), "gridmesh");
    std::ostringstream out, err;
    // The outcome is built first, and the strings are read only after ParseCommandLine has
    // finished writing to the streams.
    Parsed parsed{ParseCommandLine(int(args.size()), args.data(), out, err), "", ""};
    parsed.out = out.str();
    parsed.err = err.str();
    return parsed;
}

// The first run sets nearly every option at once. The output "dem.PLY" is accepted even though its
// extension is in capitals.
TEST(CommandLine, ReadsEveryOption) {
    const Parsed p =
        Parse({"dem.png", "-o", "dem.PLY", "--normal-map", "n.png", "--scale", "2,0.5,3",
               "--holes-below", "-0.25", "--threads", "3", "--batch", "64", "--quiet"});
    ASSERT_TRUE(p.outcome.options) << p.err;
    const Options& o = *p.outcome.options;
    EXPECT_EQ(o.input, "dem.png");
    EXPECT_EQ(o.output, "dem.PLY");
    EXPECT_EQ(o.normalMap, "n.png");
    ASSERT_TRUE(o.scale);
    EXPECT_EQ(o.scale->x, 2.0f);
    EXPECT_EQ(o.scale->y, 0.5f);
    EXPECT_EQ(o.scale->z, 3.0f);
    EXPECT_EQ(o.holesBelow, -0.25f);
    EXPECT_EQ(o.threads, 3u);
    EXPECT_EQ(o.batch, 64);
    EXPECT_TRUE(o.quiet);
    // A PNG input carries its own size, so size stays unset.
    EXPECT_EQ(o.size, std::nullopt);

    // A raw .r16 input needs --size. Options not given stay nullopt rather than taking a default
    // value.
    const Parsed raw = Parse({"dem.r16", "--size", "5x4", "-o", "x.glb", "--holes", "mask.pgm"});
    ASSERT_TRUE(raw.outcome.options) << raw.err;
    EXPECT_EQ(raw.outcome.options->size, (GridSize{5, 4}));
    EXPECT_EQ(raw.outcome.options->holesMask, "mask.pgm");
    EXPECT_EQ(raw.outcome.options->scale, std::nullopt);
    EXPECT_EQ(raw.outcome.options->maxError, std::nullopt);
    EXPECT_EQ(raw.outcome.options->maxTriangles, std::nullopt);

    // No INPUT at all is still a valid command line; the built-in terrain is then used.
    const Parsed limits = Parse({"-o", "x.glb", "--max-error", "0.25", "--max-triangles", "5000"});
    ASSERT_TRUE(limits.outcome.options) << limits.err;
    EXPECT_EQ(limits.outcome.options->maxError, 0.25);
    EXPECT_EQ(limits.outcome.options->maxTriangles, 5000);
    // --base is only accepted here with an .stl output; the parse must succeed, because a failed
    // one would leave options null.
    EXPECT_EQ(Parse({"-o", "x.stl", "--base", "2.5"}).outcome.options->base, 2.5f);
}

// --help gives no options but exits with kExitOk, and the help text goes to the output stream, not
// the error stream.
TEST(CommandLine, HelpExplainsFormatsAndExitCodes) {
    const Parsed p = Parse({"--help"});
    EXPECT_FALSE(p.outcome.options);
    EXPECT_EQ(p.outcome.exitCode, kExitOk);
    for (const char* text :
         {"Usage:", "--output", "--holes-below", ".r16", ".glb", "Exit status"}) {
        EXPECT_NE(p.out.find(text), std::string::npos) << text;
    }
}

// Every case must fail the same way: no options, exit status kExitUsage, an error that starts with
// the tool's prefix and contains the expected words, and exactly two lines.
TEST(CommandLine, UsageErrorsExitWithTwoAndSayWhy) {
    struct Case {
        std::vector<const char*> args;
        std::string message;
    };
    // The cases cover several rules. An output name needs a known extension with its dot, and
    // /dev/stdout needs --format. Scale components must be three finite numbers, with X and Z
    // above 0. --holes and --holes-below cannot be used together. Whole-number options reject
    // signs, fractions and exponents. A normal texture needs --max-error and .glb or .gltf output,
    // and is refused together with --compress or --base.
    const std::vector<Case> cases = {
        {{}, "--output is required"},
        {{"-o", "mesh.stp"}, "must end in .glb/.gltf/.ply/.obj/.stl/.3mf"},
        {{"-o", "glb"}, "must end in .glb"},
        {{"-o", "/dev/stdout"}, "or use --format: /dev/stdout"},
        {{"-o", "m.out", "--format", "bin"}, "--format: expects glb, gltf, ply, obj, stl or 3mf"},
        {{"-o", "m.glb", "--encoding", "rgb"}, "expects grey, terrain-rgb or terrarium"},
        {{"-o", "m.glb", "--normal-map", "n.jpg"}, "must end in .png"},
        {{"-o", "m.glb", "--scale", "1,2"}, "expects three numbers"},
        {{"-o", "m.glb", "--scale", "1,nan,1"}, "expects three numbers"},
        {{"-o", "m.glb", "--scale", "0,1,1"}, "X and Z must be above 0"},
        {{"-o", "m.glb", "--holes", "m.png", "--holes-below", "0.1"}, "excludes"},
        {{"-o", "m.glb", "--holes-below", "low"}, "expects a finite number"},
        {{"in.r16", "-o", "m.glb"}, "give its grid size with --size"},
        {{"in.png", "--size", "4x4", "-o", "m.glb"}, "--size applies only"},
        {{"in.f32", "--size", "4by4", "-o", "m.glb"}, "expects WxD"},
        {{"-o", "m.glb", "--holes", "mask.r16"}, "PNG or PGM mask"},
        {{"-o", "m.glb", "--threads", "-1"},
         "--threads: expects a whole number from 0 to 1024, got '-1'"},
        {{"-o", "m.glb", "--threads", "1.5"},
         "--threads: expects a whole number from 0 to 1024, got '1.5'"},
        {{"-o", "m.glb", "--threads", "1025"},
         "--threads: expects a whole number from 0 to 1024, got '1025'"},
        {{"-o", "m.glb", "--batch", "-5"},
         "--batch: expects a whole number from 0 to 2147483647, got '-5'"},
        {{"-o", "m.glb", "--batch", "2147483648"},
         "--batch: expects a whole number from 0 to 2147483647"},
        {{"-o", "m.glb", "--batch", "1e3"},
         "--batch: expects a whole number from 0 to 2147483647, got '1e3'"},
        {{"a.png", "b.png", "-o", "m.glb"}, "only GDAL rasters are mosaicked"},
        {{"", "-o", "m.glb"}, "INPUT is an empty path"},
        {{"-o", "m.glb", "--max-error", "-0.5"},
         "--max-error: expects a finite number of at least 0"},
        {{"-o", "m.glb", "--max-error", "inf"},
         "--max-error: expects a finite number of at least 0"},
        {{"-o", "m.glb", "--max-triangles", "1"},
         "--max-triangles: expects a whole number from 2 to"},
        {{"-o", "m.stl", "--base", "0"}, "--base: expects a finite number above 0"},
        {{"-o", "m.ply", "--compress"}, "--compress applies only to .glb output"},
        {{"-o", "m.glb", "--max-error", "1", "--compress", "--normal-texture-size", "8x8"},
         "--compress and --base GLBs carry no normal texture"},
        {{"-o", "m.glb", "--max-error", "1", "--base", "2", "--normal-texture-size", "8x8"},
         "--compress and --base GLBs carry no normal texture"},
        {{"-o", "m.glb", "--max-triangles", "100", "--normal-texture-size", "8x8"},
         "--normal-texture-size applies only with --max-error and .glb or .gltf output"},
        {{"-o", "m.ply", "--max-error", "1", "--normal-texture-size", "8x8"},
         "--normal-texture-size applies only with --max-error and .glb or .gltf output"},
    };
    for (const Case& c : cases) {
        const Parsed p = Parse(c.args);
        // Shows the error text, or "(accepted)" when the parse wrongly succeeded and printed
        // nothing.
        SCOPED_TRACE(p.err.empty() ? "(accepted)" : p.err);
        EXPECT_FALSE(p.outcome.options);
        EXPECT_EQ(p.outcome.exitCode, kExitUsage);
        EXPECT_EQ(p.err.rfind("gridmesh: error: ", 0), 0u);
        EXPECT_NE(p.err.find(c.message), std::string::npos);
        // The error, then the pointer to --help; each short enough to read.
        EXPECT_EQ(std::count(p.err.begin(), p.err.end(), '\n'), 2);
        // The first newline must come within 100 characters. When there is no newline at all, find
        // returns npos and this check fails as well.
        EXPECT_LE(p.err.find('\n'), 100u);
    }
}

// Both upper bounds are inclusive: 1024 threads and a batch of 2147483647 are accepted.
TEST(CommandLine, LimitsOfWholeNumberOptionsAreAccepted) {
    const Parsed p = Parse({"-o", "m.glb", "--threads", "1024", "--batch", "2147483647"});
    ASSERT_TRUE(p.outcome.options) << p.err;
    EXPECT_EQ(p.outcome.options->threads, 1024u);
    EXPECT_EQ(p.outcome.options->batch, 2147483647);
}

// --format takes a format's name in any case, gltf included, and nothing
// else: not the number the format happens to have inside.
TEST(CommandLine, FormatTakesNamesOnly) {
    // Format names are matched in any case, and --format wins over the extension: "mesh.glb" with
    // "Ply" gives MeshFormat::Ply.
    const std::vector<std::tuple<std::vector<const char*>, MeshFormat>> accepted = {
        {{"-o", "/dev/stdout", "--format", "obj"}, MeshFormat::Obj},
        {{"-o", "mesh.out", "--format", "3MF"}, MeshFormat::ThreeMf},
        {{"-o", "mesh.glb", "--format", "Ply"}, MeshFormat::Ply},
        {{"-o", "mesh.gltf", "--format", "gltf"}, MeshFormat::Gltf},
    };
    for (const auto& [args, format] : accepted) {
        const Parsed p = Parse(args);
        ASSERT_TRUE(p.outcome.options) << p.err;
        // OutputFormat settles the format from the parsed options, the same way the writers see
        // it.
        EXPECT_EQ(OutputFormat(*p.outcome.options), format) << args.back();
    }
    // Digits are refused even when they match a format's number inside the program. gltf is also
    // refused unless the OUTPUT name itself ends in .gltf, and /dev/stdout does not.
    const std::vector<std::tuple<std::vector<const char*>, std::string>> refused = {
        {{"-o", "m.out", "--format", "3"},
         "--format: expects glb, gltf, ply, obj, stl or 3mf, got '3'"},
        {{"-o", "m.out", "--format", "0"}, "got '0'"},
        {{"-o", "m.out", "--format", "gltf"}, "--format gltf needs an OUTPUT ending in .gltf"},
        {{"-o", "/dev/stdout", "--format", "gltf"}, "ending in .gltf"},
    };
    for (const auto& [args, message] : refused) {
        const Parsed p = Parse(args);
        // args[3] is the value given to --format.
        EXPECT_EQ(p.outcome.exitCode, kExitUsage) << args[3];
        EXPECT_NE(p.err.find(message), std::string::npos) << p.err;
    }
    const std::string help = Parse({"--help"}).out;
    // An arrow in the help would be a sign that enum values are being listed as numbers.
    EXPECT_EQ(help.find("->"), std::string::npos) << "help lists enum numbers";
}

// A mistyped option is named back with the nearest one; one far from every
// option gets no guess.
TEST(CommandLine, UnknownOptionsGetTheNearestName) {
    // The hint covers a missing letter, a swapped pair, letters in a different case, the "=value"
    // form and a missing hyphen. "--colour" is too far from every option, so it gets no hint at
    // all.
    const std::vector<std::tuple<std::vector<const char*>, std::string>> cases = {
        {{"-o", "m.glb", "--thread", "2"}, " (did you mean --threads?)"},
        {{"-o", "m.glb", "--hilshade", "h.png"}, " (did you mean --hillshade?)"},
        {{"-o", "m.glb", "--normalmap=n.png"}, " (did you mean --normal-map?)"},
        {{"-o", "m.glb", "--Max-Error", "1"}, " (did you mean --max-error?)"},
        {{"-o", "m.glb", "--tilesize", "64"}, " (did you mean --tile-size?)"},
        {{"-o", "m.glb", "--verison"}, " (did you mean --version?)"},
        {{"-o", "m.glb", "--colour", "red"}, ""},
    };
    for (const auto& [args, hint] : cases) {
        const Parsed p = Parse(args);
        EXPECT_EQ(p.outcome.exitCode, kExitUsage) << args[2];
        // Only the first line is checked; the second is the pointer to --help.
        const std::string firstLine = p.err.substr(0, p.err.find('\n'));
        EXPECT_NE(firstLine.find("not expected"), std::string::npos) << firstLine;
        if (hint.empty()) {
            EXPECT_EQ(firstLine.find("did you mean"), std::string::npos) << firstLine;
        } else {
            // The hint must end the line exactly, in parentheses.
            EXPECT_TRUE(firstLine.ends_with(hint)) << firstLine;
        }
    }
}

// The command takes as many threads as the host runs, and no more.
TEST(CommandLine, ThreadLimitIsTheHosts) {
    // The upper limit is taken from host::kMaxThreads, so this test follows that constant. One
    // past it must be refused, and the error must name the constant as the limit.
    const std::string limit = std::to_string(host::kMaxThreads);
    const std::string over = std::to_string(host::kMaxThreads + 1);
    const Parsed most = Parse({"-o", "m.glb", "--threads", limit.c_str()});
    ASSERT_TRUE(most.outcome.options) << most.err;
    EXPECT_EQ(most.outcome.options->threads, host::kMaxThreads);
    const Parsed tooMany = Parse({"-o", "m.glb", "--threads", over.c_str()});
    EXPECT_NE(tooMany.err.find("--threads: expects a whole number from 0 to " + limit),
              std::string::npos)
        << tooMany.err;
}

// --help's synopsis names every option the help lists, so the one synopsis
// cannot drift from the options.
TEST(CommandLine, SynopsisNamesEveryOption) {
    // Finds the synopsis: the text from "Usage:" up to the first blank line, or to the end of the
    // help when it has no blank line.
    const std::string help = Parse({"--help"}).out;
    const size_t usage = help.find("Usage:");
    ASSERT_NE(usage, std::string::npos) << help;
    const std::string synopsis = help.substr(usage, help.find("\n\n", usage) - usage);
    // The option list is everything after the synopsis.
    std::istringstream lines(help.substr(usage + synopsis.size()));
    std::string line;
    int options = 0;
    while (std::getline(lines, line)) {
        // Only lines that start with two spaces and a dash are option entries; every other line is
        // skipped.
        if (line.rfind("  -", 0) != 0) {
            continue;
        }
        // "-o,--output FILE": either name will do.
        std::istringstream names(line.substr(2, line.find(' ', 2) - 2));
        std::string name;
        bool named = false;
        while (std::getline(names, name, ',')) {
            // A name counts only when a space or "]" follows it in the synopsis, so "--holes" is
            // not found just because "--holes-below" contains it. --help is exempt from the check.
            named = named || name == "--help" || synopsis.find(name + " ") != std::string::npos ||
                    synopsis.find(name + "]") != std::string::npos;
        }
        ++options;
        EXPECT_TRUE(named) << line << "\nmissing from\n" << synopsis;
    }
    // Requiring more than 30 entries means a change to the help's layout cannot make the loop
    // match nothing and pass anyway.
    EXPECT_GT(options, 30);
}

// HasExtension ignores case and looks only at the last path part, and that part needs something
// before the dot. So ".png", "dir/.png", "apng" and "a.png/b" all fail.
TEST(FileName, ExtensionsMatchTheFileNameInAnyCase) {
    const std::vector<std::tuple<const char*, const char*, bool>> cases = {
        {"terrain.png", ".png", true}, {"out/Terrain.PNG", ".png", true},
        {"a.b.R16", ".r16", true},     {".png", ".png", false},
        {"dir/.png", ".png", false},   {"a.png/b", ".png", false},
        {"a.png.bak", ".png", false},  {"png", ".png", false},
        {"apng", ".png", false},       {"dir.f32/heights", ".f32", false},
    };
    for (const auto& [path, extension, expected] : cases) {
        EXPECT_EQ(HasExtension(path, extension), expected) << path << " " << extension;
    }
}

// OneLine turns every run of spaces, tabs, carriage returns and newlines into a single space and
// trims both ends. An empty message stays empty.
TEST(ErrorText, MessagesAreFoldedOntoOneLine) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"plain", "plain"},
        {"index 7 is outside 0..4\nof heights", "index 7 is outside 0..4 of heights"},
        {"first  \r\n   second\n\nthird", "first second third"},
        {"\nleading and trailing\n", "leading and trailing"},
        {"", ""},
    };
    for (const auto& [message, line] : cases) {
        EXPECT_EQ(OneLine(message), line) << message;
    }
}

// A 513 side gives a height scale of 64 and a 4097 side gives 512. That is an eighth of the longer
// side, rounded down, or of its 512 and 4096 cells, which gives the same result. X and Z stay 1.
// The flag set to true means float heights, which keep a height scale of 1.
TEST(CommandLine, DefaultScaleRaisesUnitHeightsToAnEighthOfTheLongerSide) {
    const host::Float3 terrain = DefaultScale({513, 513}, false);
    EXPECT_EQ(terrain.x, 1.0f);
    EXPECT_EQ(terrain.y, 64.0f);
    EXPECT_EQ(terrain.z, 1.0f);
    EXPECT_EQ(DefaultScale({4097, 1025}, false).y, 512.0f);
    EXPECT_EQ(DefaultScale({4097, 1025}, true).y, 1.0f);  // float heights are world units already
}

}  // namespace
}  // namespace gridmesh::tool
