// Output files appear whole on commit and never partly.
#include "output_file.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>

#include "tool_error.h"
#include "tool_test_support.h"

namespace gridmesh::tool {
namespace {

using testing::ScratchDir;

TEST(OutputFile, CommitReplacesTheTargetWithUmaskPermissions) {
    ScratchDir dir;
    const std::string target = dir.file("mesh.glb");
    testing::WriteBytes(target, "old contents");
    const mode_t previous = umask(027);
    {
        OutputFile out(target);
        out.write("new", 3);
        EXPECT_EQ(testing::ReadBytes(target), "old contents") << "the target is untouched until commit";
        EXPECT_EQ(dir.entries().size(), 2u) << "the temporary file lies beside the target";
        out.commit();
    }
    umask(previous);
    EXPECT_EQ(testing::ReadBytes(target), "new");
    EXPECT_EQ(dir.entries(), (std::set<std::string>{"mesh.glb"}));
    struct stat info {};
    ASSERT_EQ(stat(target.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0640u);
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
        {dir.file("missing/mesh.glb"), "cannot write " + dir.file("missing/mesh.glb") + ": No such file"},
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
    EXPECT_EQ(dir.entries(), (std::set<std::string>{"mesh.glb", "n.png"})) << "no temporary file is left";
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
        EXPECT_NE(std::string(error.what()).find("cannot rename onto " + dir.file("n.png")), std::string::npos)
            << error.what();
    }
    EXPECT_EQ(testing::ReadBytes(dir.file("mesh.glb")), "old mesh");
    EXPECT_EQ(dir.entries(), (std::set<std::string>{"mesh.glb", "n.png"}));
}

}  // namespace
}  // namespace gridmesh::tool
