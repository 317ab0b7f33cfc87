// Output files appear whole on commit and never partly.
#include "output_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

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

}  // namespace
}  // namespace gridmesh::tool
