// Output files appear whole on commit and never partly.
#include "tools/outputs/output_file.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <optional>

#include "tests/tools/tool_test_support.h"
#include "tools/gridmesh.h"
#include "tools/outputs/same_file.h"

namespace gridmesh::tool {
namespace {

using testing::ScratchDir;

mode_t ModeOf(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

// A new file gets 0666 less the umask; a replaced one keeps its own mode,
// and the data never lies in a file more open than that meanwhile.
TEST(OutputFile, CommitGivesANewFileTheUmaskAndKeepsAReplacedFilesMode) {
    struct Case {
        std::string name;
        std::optional<mode_t> existingMode;
        mode_t umask, expected;
    };
    const std::vector<Case> cases = {
        {"new", std::nullopt, 027, 0640},
        {"private", 0600, 022, 0600},
        {"shared with the group", 0664, 077, 0664},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        const std::string target = dir.file("mesh.glb");
        if (c.existingMode) {
            testing::WriteBytes(target, "old contents");
            ASSERT_EQ(chmod(target.c_str(), *c.existingMode), 0);
        }
        const mode_t previous = umask(c.umask);
        {
            OutputFile out(target);
            out.write("new", 3);
            if (c.existingMode) {
                EXPECT_EQ(testing::ReadBytes(target), "old contents")
                    << "the target is untouched until commit";
            }
            const std::set<std::string> entries = dir.entries();
            ASSERT_EQ(entries.size(), c.existingMode ? 2u : 1u)
                << "the temporary file lies beside the target";
            const std::string temporary =
                dir.file(*entries.rbegin() == "mesh.glb" ? *entries.begin() : *entries.rbegin());
            EXPECT_EQ(ModeOf(temporary) & ~c.expected, 0u) << "readable by no more than the result";
            out.commit();
        }
        umask(previous);
        EXPECT_EQ(testing::ReadBytes(target), "new");
        EXPECT_EQ(dir.entries(), (std::set<std::string>{"mesh.glb"}));
        EXPECT_EQ(ModeOf(target), c.expected);
    }
}

// The temporary name adds to the target's: near the 255-byte limit it is
// shortened, and two files for the same target still get distinct ones.
TEST(OutputFile, TargetNamesUpToTheLimitGetUniqueTemporaries) {
    for (const size_t length : {size_t(251), size_t(255)}) {
        SCOPED_TRACE(length);
        ScratchDir dir;
        const std::string name = std::string(length - 4, 'n') + ".obj";
        {
            OutputFile first(dir.file(name)), second(dir.file(name));
            first.write("first", 5);
            second.write("second", 6);
            EXPECT_EQ(dir.entries().size(), 2u);
            first.commit();
            second.commit();
        }
        EXPECT_EQ(testing::ReadBytes(dir.file(name)), "second");
        EXPECT_EQ(dir.entries(), (std::set<std::string>{name}));
    }
}

TEST(OutputFile, WithoutCommitNothingIsLeft) {
    ScratchDir dir;
    {
        OutputFile out(dir.file("mesh.ply"));
        out.write("partial", 7);
    }
    EXPECT_TRUE(dir.entries().empty());
}

TEST(OutputFile, UnwritablePlacesFailAtOnceNamingTheTarget) {
    ScratchDir dir;
    const std::vector<std::pair<std::string, std::string>> cases = {
        {dir.file("missing/mesh.glb"),
         "cannot write " + dir.file("missing/mesh.glb") + ": No such file"},
        {dir.path().string(), "is a directory"},
    };
    for (const auto& [target, message] : cases) {
        try {
            OutputFile out(target);
            ADD_FAILURE() << "opened " << target;
        } catch (const ToolError& error) {
            EXPECT_NE(std::string(error.what()).find(message), std::string::npos) << error.what();
        }
    }
    EXPECT_TRUE(dir.entries().empty());
}

TEST(OutputFile, CommitTogetherReplacesEveryTarget) {
    ScratchDir dir;
    testing::WriteBytes(dir.file("mesh.glb"), "old mesh");
    {
        OutputFile map(dir.file("n.png")), mesh(dir.file("mesh.glb"));
        map.write("new map", 7);
        mesh.write("new mesh", 8);
        CommitTogether({&map, nullptr, &mesh});
        EXPECT_EQ(mesh.bytesWritten(), 8u) << "still known after the file is closed";
    }
    EXPECT_EQ(testing::ReadBytes(dir.file("n.png")), "new map");
    EXPECT_EQ(testing::ReadBytes(dir.file("mesh.glb")), "new mesh");
    EXPECT_EQ(dir.entries(), (std::set<std::string>{"mesh.glb", "n.png"}));
}

// Commits two files with the second larger than the file size limit, which
// a write reports only when the stream is flushed; returns 3 when the
// commit fails as it should, printing the error.
int CommitPastTheFileSizeLimit(const std::string& first, const std::string& second) {
    std::signal(SIGXFSZ, SIG_IGN);  // past the limit, write fails with EFBIG instead
    const rlimit limit{1024, 1024};
    setrlimit(RLIMIT_FSIZE, &limit);
    int status = 1;
    {
        OutputFile small(first), large(second);
        small.write("new mesh", 8);
        const std::string big(4000, 'x');  // stays in the stream's buffer until finish
        large.write(big.data(), big.size());
        try {
            CommitTogether({&small, &large});
        } catch (const ToolError& error) {
            std::fprintf(stderr, "%s\n", error.what());
            status = 3;
        }
    }
    std::fflush(stderr);
    return status;
}

// A write error in any file must leave every target as it was.
TEST(OutputFile, CommitTogetherChangesNoTargetWhenAnyFileFailsToFinish) {
    ScratchDir dir;
    const std::string mesh = dir.file("mesh.glb"), map = dir.file("n.png");
    testing::WriteBytes(mesh, "old mesh");
    testing::WriteBytes(map, "old map");
    EXPECT_EXIT(_exit(CommitPastTheFileSizeLimit(mesh, map)), ::testing::ExitedWithCode(3),
                "cannot write .*n\\.png: File too large");
    EXPECT_EQ(testing::ReadBytes(mesh), "old mesh");
    EXPECT_EQ(testing::ReadBytes(map), "old map");
    EXPECT_EQ(dir.entries(), (std::set<std::string>{"mesh.glb", "n.png"}))
        << "no temporary file is left";
}

// Renames go in the order given and stop at the first failure.
TEST(OutputFile, CommitTogetherStopsAtAFailedRename) {
    ScratchDir dir;
    testing::WriteBytes(dir.file("mesh.glb"), "old mesh");
    try {
        OutputFile map(dir.file("n.png")), mesh(dir.file("mesh.glb"));
        map.write("new map", 7);
        mesh.write("new mesh", 8);
        // The map's target turns into a directory after the check at creation.
        std::filesystem::create_directories(dir.file("n.png/keep"));
        CommitTogether({&map, &mesh});
        ADD_FAILURE() << "committed";
    } catch (const ToolError& error) {
        EXPECT_NE(std::string(error.what()).find("cannot rename onto " + dir.file("n.png")),
                  std::string::npos)
            << error.what();
    }
    EXPECT_EQ(testing::ReadBytes(dir.file("mesh.glb")), "old mesh");
    EXPECT_EQ(dir.entries(), (std::set<std::string>{"mesh.glb", "n.png"}));
}

// Outputs are compared with the inputs and with each other by the file they
// name, however they name it.
TEST(RequireSeparateOutputs, RefusesAnyOutputThatIsAnotherNamedFile) {
    struct Case {
        std::string name;
        std::string output, normalMap;
        std::string message;  // empty: accepted
    };
    ScratchDir dir;
    testing::WriteBytes(dir.file("h.png"), "heights");
    testing::WriteBytes(dir.file("mask.png"), "mask");
    std::filesystem::create_symlink(dir.file("h.png"), dir.file("to-input.glb"));
    std::filesystem::create_hard_link(dir.file("mask.png"), dir.file("mask-link.png"));
    std::filesystem::create_symlink("new-file", dir.file("a.glb"));
    std::filesystem::create_symlink("./new-file", dir.file("b.png"));
    const std::vector<Case> cases = {
        {"distinct files", dir.file("out.glb"), dir.file("out.png"), ""},
        {"the input, by name", dir.file("out.glb"), dir.file("h.png"),
         "the normal map " + dir.file("h.png") + " is the same file as the input"},
        {"the input, through a symlink", dir.file("to-input.glb"), "",
         "the output " + dir.file("to-input.glb") + " is the same file as the input"},
        {"the mask, through a hard link", dir.file("out.glb"), dir.file("mask-link.png"),
         "is the same file as the hole mask"},
        {"one new file, named twice", dir.file("a.glb"), dir.file("b.png"),
         "the normal map " + dir.file("b.png") + " is the same file as the output " +
             dir.file("a.glb")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto check = [&] {
            RequireSeparateOutputs({{"input", dir.file("h.png")},
                                    {"hole mask", dir.file("mask.png")},
                                    {"missing input", dir.file("none.png")}},
                                   {{"output", c.output}, {"normal map", c.normalMap}});
        };
        if (c.message.empty()) {
            EXPECT_NO_THROW(check());
            continue;
        }
        try {
            check();
            ADD_FAILURE() << "accepted";
        } catch (const ToolError& error) {
            EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
        }
    }
}

}  // namespace
}  // namespace gridmesh::tool
