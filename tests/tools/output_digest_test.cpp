// Every file the command writes, byte for byte: each run below (the built-in
// terrain and a small georeferenced GeoTIFF with a nodata hole, into every
// mesh format and image) is digested with SHA-256 and compared with the
// digests recorded here. Refactoring the command must leave them alone; a
// change of output bytes must be deliberate, and then the table is
// regenerated and the commit says why the bytes changed.
//
// To regenerate: GRIDMESH_PRINT_DIGESTS=1 ctest --test-dir build -R OutputDigests -V
// (or tools_cli_tests --gtest_filter='OutputDigests.*') prints the table as
// it stands, ready to paste over kRecorded. Before
// recording, check the digests hold from run to run and across thread
// counts: GRIDMESH_DIGEST_THREADS=N passes --threads N to every run.
//
// A 3MF package embeds fresh UUIDs each run, so only its 3D model XML is
// digested, with the UUIDs blanked.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "tests/tools/gdal_fixtures.h"
#include "tests/tools/program_run.h"
#include "tests/tools/tool_test_support.h"

namespace gridmesh::tool {
namespace {

namespace fs = std::filesystem;
using testing::RunGridmesh;
using testing::RunProgram;
using testing::ScratchDir;

// A run: its name (also its folder) and the command's arguments after the
// input; "@" stands for the run's folder.
struct DigestRun {
    // The run's name is both its folder under the scratch directory and the prefix of every digest
    // key it produces, so two runs with the same name would share a folder and the later one's
    // keys would overwrite the earlier one's in the digest map.
    std::string name;
    // When true, RunArguments puts the DEM path before the run's arguments; when false it adds no
    // input, so kRuns entries run on the built-in terrain and DigestRuns supplies the large raster
    // in front instead.
    bool geotiff;  // else the built-in terrain
    // Each entry starting with "@/" is rewritten to the run's folder; any other entry, such as the
    // tiled run's bare "n.png" and "h.png", is passed to the command unchanged.
    std::vector<std::string> args;
};

// The EveryOutputFile test runs these in order, each into its own folder. Every regular file a run
// leaves there must have a kRecorded entry, so adding a run means regenerating the table. The
// tiled run's "@/tiles" becomes a directory, and its files are keyed below it, such as
// "dem-tiled/tiles/tileset.json".
const std::vector<DigestRun> kRuns = {
    {"terrain-glb", false, {"-o", "@/t.glb", "--normal-map", "@/n.png"}},
    {"terrain-gltf", false, {"-o", "@/t.gltf"}},
    {"terrain-ply", false, {"-o", "@/t.ply", "--scale", "2,40,2"}},
    {"terrain-obj", false, {"-o", "@/t.obj", "--holes-below", "0.3"}},
    {"terrain-stl", false, {"-o", "@/t.stl"}},
    {"terrain-3mf", false, {"-o", "@/t.3mf", "--print-size", "120", "--base", "4"}},
    {"terrain-compress", false, {"-o", "@/t.glb", "--compress"}},
    {"terrain-max-error", false, {"-o", "@/t.glb", "--max-error", "0.5"}},
    {"terrain-max-triangles", false, {"-o", "@/t.ply", "--max-triangles", "3000"}},
    {"terrain-base", false, {"-o", "@/t.glb", "--base", "5", "--max-error", "1"}},
    {"terrain-format", false, {"-o", "@/mesh.out", "--format", "obj"}},
    {"terrain-normals-directx",
     false,
     {"-o", "@/t.glb", "--normal-map", "@/n.png", "--normal-map-convention", "directx"}},
    {"terrain-normals-world",
     false,
     {"-o", "@/t.glb", "--normal-map", "@/n.png", "--normal-map-convention", "world-y-up"}},
    {"terrain-images",
     false,
     {"-o", "@/t.glb", "--hillshade", "@/h.png", "--slope", "@/s.png", "--sun", "200,30"}},
    {"dem-glb", true, {"-o", "@/t.glb", "--normal-map", "@/n.png", "--hillshade", "@/h.tif"}},
    {"dem-gltf", true, {"-o", "@/t.gltf", "--max-error", "2", "--normal-texture-size", "20x16"}},
    {"dem-ply", true, {"-o", "@/t.ply", "--z-factor", "2"}},
    {"dem-obj", true, {"-o", "@/t.obj", "--slope", "@/s.tif"}},
    {"dem-stl", true, {"-o", "@/t.stl", "--base", "3"}},
    {"dem-3mf", true, {"-o", "@/t.3mf", "--print-size", "100"}},
    {"dem-compress", true, {"-o", "@/t.glb", "--compress"}},
    {"dem-normals-directx",
     true,
     {"-o", "@/t.glb", "--normal-map", "@/n.png", "--normal-map-convention", "directx"}},
    {"dem-normals-world",
     true,
     {"-o", "@/t.glb", "--normal-map", "@/n.png", "--normal-map-convention", "world-y-up"}},
    {"dem-images",
     true,
     {"-o", "@/t.glb", "--hillshade", "@/h.png", "--slope", "@/s.png", "--multidirectional"}},
    {"dem-tiled",
     true,
     {"--tile-size", "17", "-o", "@/tiles", "--normal-map", "n.png", "--hillshade", "h.png"}},
};

// Recorded from the command at eb161d3; see the top of the file. The tiled
// run's GLBs and tileset since, when tiles of a raster with a CRS moved onto
// the globe.
const std::map<std::string, std::string> kRecorded = {
    {"dem-3mf/t.3mf", "9c1f6a79b6f501d8d4b5c43718c5317e589307e2ea6b075cd70a61a5f56d8e09"},
    {"dem-compress/t.glb", "2d98d8052fe50cca5f515ade11f79cb1cc6538864e395948c5df0e0a2a5c6686"},
    {"dem-glb/h.tif", "5fe1a45bdce3230f17c8d15707746a7256fdb2169d8c44c824d57dab908ad997"},
    {"dem-glb/n.pgw", "04e0d2187446bb451327c0ed9d3c8dff5e0f81df7e87ad7d5f79342e034a6fbc"},
    {"dem-glb/n.png", "7349eb514f8945442ec559bf3a62b09cdee9f6b55336b5ea084c2fd5b016cce5"},
    {"dem-glb/n.png.aux.xml", "c113cad42c036e4941adcd4d5363e886a4db511c66e9fe18a377924cc6114122"},
    {"dem-glb/t.glb", "a6738b44abdf6c57379f4f14789400be056d541e1315a43e7f98006ffc42682a"},
    {"dem-gltf/t.bin", "925ccf59b634278752c46de9de77b18937954071e1b77cd493ae45a978ea3e96"},
    {"dem-gltf/t.gltf", "31ee8c334a7cc82166d63d29cfcae899420a9546b5f0930f90db9386f6dec4cd"},
    {"dem-images/h.pgw", "04e0d2187446bb451327c0ed9d3c8dff5e0f81df7e87ad7d5f79342e034a6fbc"},
    {"dem-images/h.png", "2fa79e96e0404e977b4f518e775a3a5b92b2ecf0e9ca9ece37032541539738c8"},
    {"dem-images/h.png.aux.xml",
     "c113cad42c036e4941adcd4d5363e886a4db511c66e9fe18a377924cc6114122"},
    {"dem-images/s.pgw", "04e0d2187446bb451327c0ed9d3c8dff5e0f81df7e87ad7d5f79342e034a6fbc"},
    {"dem-images/s.png", "f7a5e4939425d6e367f2efbd18f13e8df9f9a69b7c0a8e7a75b06bd63deaf837"},
    {"dem-images/s.png.aux.xml",
     "c113cad42c036e4941adcd4d5363e886a4db511c66e9fe18a377924cc6114122"},
    {"dem-images/t.glb", "a6738b44abdf6c57379f4f14789400be056d541e1315a43e7f98006ffc42682a"},
    {"dem-normals-directx/n.pgw",
     "04e0d2187446bb451327c0ed9d3c8dff5e0f81df7e87ad7d5f79342e034a6fbc"},
    {"dem-normals-directx/n.png",
     "737b16046a86847cba658cb9c8aff471ac777350489d02fd8a44a2d8b2ca05c3"},
    {"dem-normals-directx/n.png.aux.xml",
     "c113cad42c036e4941adcd4d5363e886a4db511c66e9fe18a377924cc6114122"},
    {"dem-normals-directx/t.glb",
     "a6738b44abdf6c57379f4f14789400be056d541e1315a43e7f98006ffc42682a"},
    {"dem-normals-world/n.pgw", "04e0d2187446bb451327c0ed9d3c8dff5e0f81df7e87ad7d5f79342e034a6fbc"},
    {"dem-normals-world/n.png", "7cf3931af86d4254599168168a6c0ca9800c9c8dd83405c64d79fc369da7e35c"},
    {"dem-normals-world/n.png.aux.xml",
     "c113cad42c036e4941adcd4d5363e886a4db511c66e9fe18a377924cc6114122"},
    {"dem-normals-world/t.glb", "a6738b44abdf6c57379f4f14789400be056d541e1315a43e7f98006ffc42682a"},
    {"dem-obj/s.tif", "109fc548435dc8994c729bd91c72f274d4cdc7edaefb3c48dd26f024cbaeefb2"},
    {"dem-obj/t.obj", "c972687cd8cfbc053bee8a4d101430cf9dc3402fe2255da386277ce46f5d1bd2"},
    {"dem-ply/t.ply", "413b609670a1be0448c2b841634fd25a5dc8b442b959031e9151abaff09ed568"},
    {"dem-stl/t.stl", "3048c21201354b25d055a5d5470530e8761c305fabb7bd7e801832247139b722"},
    {"dem-tiled/tiles/tiles/0_0-h.pgw",
     "04e0d2187446bb451327c0ed9d3c8dff5e0f81df7e87ad7d5f79342e034a6fbc"},
    {"dem-tiled/tiles/tiles/0_0-h.png",
     "d6926dcd72609f57835764cf79e969350cdcc577945bf0033818db6870fd44d2"},
    {"dem-tiled/tiles/tiles/0_0-h.png.aux.xml",
     "c113cad42c036e4941adcd4d5363e886a4db511c66e9fe18a377924cc6114122"},
    {"dem-tiled/tiles/tiles/0_0-n.pgw",
     "04e0d2187446bb451327c0ed9d3c8dff5e0f81df7e87ad7d5f79342e034a6fbc"},
    {"dem-tiled/tiles/tiles/0_0-n.png",
     "13b4766eea9606de2c47c49759082b2d7ee39805bb754effaf770708c9e2da53"},
    {"dem-tiled/tiles/tiles/0_0-n.png.aux.xml",
     "c113cad42c036e4941adcd4d5363e886a4db511c66e9fe18a377924cc6114122"},
    {"dem-tiled/tiles/tiles/0_0.glb",
     "0fcf7f69b728237ddcf89330e9e08d90caef08b725fb44beb23c93a03a8e6d95"},
    {"dem-tiled/tiles/tiles/0_1-h.pgw",
     "07ad5296a9ab7a22ccefdc8c6885285307a09bf55d8faaa6138a53afaee6672e"},
    {"dem-tiled/tiles/tiles/0_1-h.png",
     "129d249f0a5cd15e14ab4a18901ff74272c201affc95b068352d8cfc2d74e4c7"},
    {"dem-tiled/tiles/tiles/0_1-h.png.aux.xml",
     "c113cad42c036e4941adcd4d5363e886a4db511c66e9fe18a377924cc6114122"},
    {"dem-tiled/tiles/tiles/0_1-n.pgw",
     "07ad5296a9ab7a22ccefdc8c6885285307a09bf55d8faaa6138a53afaee6672e"},
    {"dem-tiled/tiles/tiles/0_1-n.png",
     "dfbb93eb4243002f58265b8f8766b13a67da33fa50fb2d7c0f5c252bf16dd128"},
    {"dem-tiled/tiles/tiles/0_1-n.png.aux.xml",
     "c113cad42c036e4941adcd4d5363e886a4db511c66e9fe18a377924cc6114122"},
    {"dem-tiled/tiles/tiles/0_1.glb",
     "27465640a85f2f1c77c380f368ae06fc8d69555de91faded9e633390937b766e"},
    {"dem-tiled/tiles/tiles/0_2-h.pgw",
     "7e1e3b084efe9bf05120a996a1d2c6e9646f3760969bf5acb6b362984c55c80b"},
    {"dem-tiled/tiles/tiles/0_2-h.png",
     "5611478e4f64ed5414164d12b54c87ec363772d7b597fddb3d5087ab657e29cb"},
    {"dem-tiled/tiles/tiles/0_2-h.png.aux.xml",
     "c113cad42c036e4941adcd4d5363e886a4db511c66e9fe18a377924cc6114122"},
    {"dem-tiled/tiles/tiles/0_2-n.pgw",
     "7e1e3b084efe9bf05120a996a1d2c6e9646f3760969bf5acb6b362984c55c80b"},
    {"dem-tiled/tiles/tiles/0_2-n.png",
     "53440113818bf630d4dab684bb43b98e330f67a4bfd7990367ba2ea30c813aa7"},
    {"dem-tiled/tiles/tiles/0_2-n.png.aux.xml",
     "c113cad42c036e4941adcd4d5363e886a4db511c66e9fe18a377924cc6114122"},
    {"dem-tiled/tiles/tiles/0_2.glb",
     "71d40c390f160accec63aeb4e0414252d928c9f98d924e5e265e300df8e56eea"},
    {"dem-tiled/tiles/tiles/1_0-h.pgw",
     "55ca4c3a58f4fd040784da9e23e24166c3a9885dcb98d915431169c5e2013a1f"},
    {"dem-tiled/tiles/tiles/1_0-h.png",
     "eab91c53de8af284ad734a37cea0ae30ddbd857034c2634ed3440adf49115986"},
    {"dem-tiled/tiles/tiles/1_0-h.png.aux.xml",
     "c113cad42c036e4941adcd4d5363e886a4db511c66e9fe18a377924cc6114122"},
    {"dem-tiled/tiles/tiles/1_0-n.pgw",
     "55ca4c3a58f4fd040784da9e23e24166c3a9885dcb98d915431169c5e2013a1f"},
    {"dem-tiled/tiles/tiles/1_0-n.png",
     "01adf0827c84b6bf93d9bc8cea1e45c713a32c1a2b9c10e5a900399ffe996f52"},
    {"dem-tiled/tiles/tiles/1_0-n.png.aux.xml",
     "c113cad42c036e4941adcd4d5363e886a4db511c66e9fe18a377924cc6114122"},
    {"dem-tiled/tiles/tiles/1_0.glb",
     "396981adaa4d8a7af9d410f3da914a9ba783a96801d645a3c4e77a1b9c2f9bc1"},
    {"dem-tiled/tiles/tiles/1_1-h.pgw",
     "0d0fb760560e141198fba210f8a258042e8d9ae98d768557472a3ecca2e2d7ad"},
    {"dem-tiled/tiles/tiles/1_1-h.png",
     "5898837d042df658258c8ab65f59fe95e06c8d79ccdfdfc8228acaadba15177c"},
    {"dem-tiled/tiles/tiles/1_1-h.png.aux.xml",
     "c113cad42c036e4941adcd4d5363e886a4db511c66e9fe18a377924cc6114122"},
    {"dem-tiled/tiles/tiles/1_1-n.pgw",
     "0d0fb760560e141198fba210f8a258042e8d9ae98d768557472a3ecca2e2d7ad"},
    {"dem-tiled/tiles/tiles/1_1-n.png",
     "14d1a8d529a6c8bca24ed316d0c8469b2dd89b61463059d268daec981ba66c9a"},
    {"dem-tiled/tiles/tiles/1_1-n.png.aux.xml",
     "c113cad42c036e4941adcd4d5363e886a4db511c66e9fe18a377924cc6114122"},
    {"dem-tiled/tiles/tiles/1_1.glb",
     "f1fcebc62d65a4c0810212a529c60e7a684338a779595d91a386eab0fa435284"},
    {"dem-tiled/tiles/tiles/1_2-h.pgw",
     "c4e22c1b7ff9da8c8af3ac27345527ec1f33871792eb49715ab442f5dcb1a4af"},
    {"dem-tiled/tiles/tiles/1_2-h.png",
     "f07c35171ca51bf4ce57e14a1552af1ded6466fede2a13a192bfb605cf9e9229"},
    {"dem-tiled/tiles/tiles/1_2-h.png.aux.xml",
     "c113cad42c036e4941adcd4d5363e886a4db511c66e9fe18a377924cc6114122"},
    {"dem-tiled/tiles/tiles/1_2-n.pgw",
     "c4e22c1b7ff9da8c8af3ac27345527ec1f33871792eb49715ab442f5dcb1a4af"},
    {"dem-tiled/tiles/tiles/1_2-n.png",
     "f8fd7b153ffff1f0fbdd649370f95f74a48b2151293a8e6e6c5f64c1ee5b1c68"},
    {"dem-tiled/tiles/tiles/1_2-n.png.aux.xml",
     "c113cad42c036e4941adcd4d5363e886a4db511c66e9fe18a377924cc6114122"},
    {"dem-tiled/tiles/tiles/1_2.glb",
     "fdc6cdcd88c5dd0972d0395ba9572e27f3b3271f08d8300c86f082926de6f8b9"},
    {"dem-tiled/tiles/tiles/2_0-h.pgw",
     "b57f3d250b625ca663efbb9e6c7a78fd0c76fa2238a35b22ac813258ce633ed5"},
    {"dem-tiled/tiles/tiles/2_0-h.png",
     "fc68d7fec5319bcfec4d025cc6ce8e4f8b71613f319db6647ff72ff95aff36c1"},
    {"dem-tiled/tiles/tiles/2_0-h.png.aux.xml",
     "c113cad42c036e4941adcd4d5363e886a4db511c66e9fe18a377924cc6114122"},
    {"dem-tiled/tiles/tiles/2_0-n.pgw",
     "b57f3d250b625ca663efbb9e6c7a78fd0c76fa2238a35b22ac813258ce633ed5"},
    {"dem-tiled/tiles/tiles/2_0-n.png",
     "7a22b7d0ea2492551b0f9f8c9a65f929205a680f17c70e6c0ec44adcc9912a73"},
    {"dem-tiled/tiles/tiles/2_0-n.png.aux.xml",
     "c113cad42c036e4941adcd4d5363e886a4db511c66e9fe18a377924cc6114122"},
    {"dem-tiled/tiles/tiles/2_0.glb",
     "3197f333e9e6e0cc8ed9728878e4b4355c8231b9fe3ad5a853a0410498739e43"},
    {"dem-tiled/tiles/tiles/2_1-h.pgw",
     "8282698fbc707f1efa62db354723926625e197e0de3730f6fb7bd69180b71357"},
    {"dem-tiled/tiles/tiles/2_1-h.png",
     "a824b7797536182cebeb0d555f4d7588c0aa29455a31c9e33610e70a4ae02288"},
    {"dem-tiled/tiles/tiles/2_1-h.png.aux.xml",
     "c113cad42c036e4941adcd4d5363e886a4db511c66e9fe18a377924cc6114122"},
    {"dem-tiled/tiles/tiles/2_1-n.pgw",
     "8282698fbc707f1efa62db354723926625e197e0de3730f6fb7bd69180b71357"},
    {"dem-tiled/tiles/tiles/2_1-n.png",
     "05da399b9b1309057f22cf188e970a90c9143a1792d6c5394b74b7926b068219"},
    {"dem-tiled/tiles/tiles/2_1-n.png.aux.xml",
     "c113cad42c036e4941adcd4d5363e886a4db511c66e9fe18a377924cc6114122"},
    {"dem-tiled/tiles/tiles/2_1.glb",
     "32fd1cb394e0dfef72fe8c451e7a5ce401ecbb387f0ac417c6d1b2675f4d80ff"},
    {"dem-tiled/tiles/tiles/2_2-h.pgw",
     "e8c11147de8ca4fee3dbe08f2ba9c06712324e3648eaa6b98d1e3cf8e893eef7"},
    {"dem-tiled/tiles/tiles/2_2-h.png",
     "8b1488343a4c7fd73c27c19875d269a72772abe1198fe8011fe766e29e56b1fc"},
    {"dem-tiled/tiles/tiles/2_2-h.png.aux.xml",
     "c113cad42c036e4941adcd4d5363e886a4db511c66e9fe18a377924cc6114122"},
    {"dem-tiled/tiles/tiles/2_2-n.pgw",
     "e8c11147de8ca4fee3dbe08f2ba9c06712324e3648eaa6b98d1e3cf8e893eef7"},
    {"dem-tiled/tiles/tiles/2_2-n.png",
     "d9c9e225d4da62850ef26c9674575a874fa6f423a8823d5b03ac5d274e57856f"},
    {"dem-tiled/tiles/tiles/2_2-n.png.aux.xml",
     "c113cad42c036e4941adcd4d5363e886a4db511c66e9fe18a377924cc6114122"},
    {"dem-tiled/tiles/tiles/2_2.glb",
     "03b8bba4468313c9424c1affaadb588c29378d8450c4527b9b3328854e01c7e0"},
    {"dem-tiled/tiles/tileset.json",
     "71124aec92fe8097ecad5fb04fa4f4950cae0cae06a17e0f51a7779b97ba7e18"},
    {"terrain-3mf/t.3mf", "88b26f4a3faefc3fc177e39e4f30bcd48d29f9418d70ff3779d629bea9e9bd85"},
    {"terrain-base/t.glb", "fc3f34fc96c058ba50dc89d2d6d1cbbf6c30ed200863ec0eef0b0ae17317bdfc"},
    {"terrain-compress/t.glb", "f50ad7a1e7479b12014c46d1d0356a695be0bd1ad1108918421eaf3a63770b30"},
    {"terrain-format/mesh.out", "473af11949ec54759edc9a335a8ed59ccc18419f95536b8a2d5e026b39854240"},
    {"terrain-glb/n.png", "3352cb5b5c079eb71d19938fd3cd745feceb779dfbbfc854f0bc0addccf28080"},
    {"terrain-glb/t.glb", "8a54b4de21935328b3b2bce336d681c64ae5a987de1aaa7fe902a17ec18d4576"},
    {"terrain-gltf/t.bin", "eeb376c1ee9aff290c92d4f968efdfc4ffe42bdcea2af5fa81298d3fa2494e0f"},
    {"terrain-gltf/t.gltf", "471f81604667ed88c8b341590c41e8200142908fb0c5ee894fb8ae09e37abebf"},
    {"terrain-images/h.png", "4897267168227b6298f4a904ee46e67ff288a8533ecbd9663081c927bffd18af"},
    {"terrain-images/s.png", "167ab3c29d94ea60fd147ef6a007a2a86a1ac5b8b7bc150d2e6ef283bd947f77"},
    {"terrain-images/t.glb", "8a54b4de21935328b3b2bce336d681c64ae5a987de1aaa7fe902a17ec18d4576"},
    {"terrain-max-error/t.glb", "51267f76c04b802d247461e26e7cbb5e1d483683b880f9f60340a6b3c7991202"},
    {"terrain-max-triangles/t.ply",
     "b2cbcc1f4fa0829045053fdfba7598cc300614131ab4c8ad5d0c6a89c67153b3"},
    {"terrain-normals-directx/n.png",
     "60c6025a2a0059c77581e9b66ae4fa34ca0afb4a3df2a7d76a8e2c6e0f4bb066"},
    {"terrain-normals-directx/t.glb",
     "8a54b4de21935328b3b2bce336d681c64ae5a987de1aaa7fe902a17ec18d4576"},
    {"terrain-normals-world/n.png",
     "a2cd6453920bb9e36fef926a0cc0ec3930c5c8179689385fffd0c1a0b46ec667"},
    {"terrain-normals-world/t.glb",
     "8a54b4de21935328b3b2bce336d681c64ae5a987de1aaa7fe902a17ec18d4576"},
    {"terrain-obj/t.obj", "ce82e7e4071218de3689358eb33c87ae07cb4d0c446238f9925e137c4e505109"},
    {"terrain-ply/t.ply", "5fd55999e179e9e80cefd3daf76a18a017afa78ad98377817d5a85a81a9bd86e"},
    {"terrain-stl/t.stl", "9505b2c6660e55d0baba329ee6aa3b2f1f9a831f20011e173fa68c8bd8f52eec"},
};

// Fixed heights with a nodata hole inside and one on the edge, in UTM.
void WriteDem(const std::string& path) {
    // 48 by 40 cells; with the 30-unit pixels set by the transform below, the raster covers 1440
    // by 1200 units.
    constexpr int kWidth = 48, kDepth = 40;
    // Filled field by field below and then handed to WriteRaster; its width and depth must match
    // the number of heights pushed.
    testing::RasterFixture dem{kWidth, kDepth};
    std::vector<float> heights;
    // z is the outer loop and x the inner one, so cell (x, z) lands at index z * kWidth + x:
    // row-major order with row 0 first.
    for (int z = 0; z < kDepth; ++z) {
        for (int x = 0; x < kWidth; ++x) {
            // Two holes: an interior block of x 20..25 by z 12..16 (30 cells), and the first three
            // cells of column 0 on the edge (3 cells), for 33 nodata cells in all.
            const bool hole = (x >= 20 && x < 26 && z >= 12 && z < 17) || (x == 0 && z < 3);
            // Every term is a whole number or a multiple of 0.25 and stays well under float
            // precision, so each height is exact. For example, x=3, z=2 gives 300 + 9 + 5 + 0.25*6
            // = 315.5. Valid heights range from 300 to at most 436, far from the -9999 marker.
            heights.push_back(hole ? -9999.0f
                                   : 300.0f + float((x * x) % 37) + 2.5f * float(z) +
                                         0.25f * float((x * z) % 11));
        }
    }
    // A single band, holding all 1920 heights.
    dem.bands = {heights};
    // A geotransform in the six-value GDAL order: the top-left corner at (500000, 4650000),
    // 30-unit pixels across, no rotation terms, and -30 down, so each row lies 30 units south of
    // the one before.
    dem.transform = std::array<double, 6>{500000.0, 30.0, 0.0, 4650000.0, 0.0, -30.0};
    // The CRS makes the raster georeferenced, which is what sends the tiled run's output onto the
    // globe rather than into local coordinates.
    dem.crs = "EPSG:32633";
    // Must equal the value written into the holes. Otherwise the 33 hole cells would be read as
    // heights of -9999 instead of missing data.
    dem.nodata = -9999.0;
    testing::WriteRaster(path, "GTiff", dem);
}

// Hashes the file with the external sha256sum program, so that program must be on the PATH. A
// failure throws, and the throw fails the calling test.
std::string Sha256(const std::string& path) {
    const testing::ProgramRun run = RunProgram("sha256sum", {path});
    // The length check keeps the substr below from reading past a short or garbled output.
    if (run.exitCode != 0 || run.output.size() < 64) {
        throw std::runtime_error("sha256sum failed on " + path + ": " + run.output);
    }
    // sha256sum prints 64 hex characters followed by the file name. Keeping only the hex keeps
    // scratch paths out of the digest.
    return run.output.substr(0, 64);
}

// The digest of a 3MF package: its model XML with the UUIDs blanked.
std::string ThreeMfDigest(const std::string& path, const ScratchDir& scratch) {
    // The caller makes a fresh ScratchDir for each run, so this folder is only ever reused within
    // a single run; unzip's -o flag lets a later extraction overwrite an earlier one.
    const std::string folder = scratch.file("unzipped");
    // Extracts only the model part into the folder; every other part of the package is left out of
    // the digest.
    const auto unzip = RunProgram("unzip", {"-o", "-q", path, "3D/3dmodel.model", "-d", folder});
    // A failed extraction throws, just as Sha256 does on failure.
    if (unzip.exitCode != 0) {
        throw std::runtime_error("unzip failed on " + path + ": " + unzip.output);
    }
    // Matches the 8-4-4-4-12 hex form of a UUID in either case. Being static, the pattern is
    // compiled once and shared by all calls.
    static const std::regex kUuid(
        "[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}");
    // Every UUID becomes the literal "UUID", so two packages that differ only in their fresh
    // identifiers give the same text.
    const std::string xml =
        std::regex_replace(testing::ReadBytes(folder + "/3D/3dmodel.model"), kUuid, "UUID");
    // Sha256 hashes files, not strings, so the stripped XML is written out first.
    const std::string stripped = scratch.file("model.xml");
    testing::WriteBytes(stripped, xml);
    return Sha256(stripped);
}

// Builds the command line in this order: the DEM path (geotiff runs only), the run's arguments
// with "@" expanded, an optional "--threads N", and "--quiet" last. For example, terrain-gltf in
// folder F gives {"-o", "F/t.gltf", "--quiet"}.
std::vector<std::string> RunArguments(const DigestRun& run, const std::string& folder,
                                      const std::string& dem) {
    std::vector<std::string> args;
    if (run.geotiff) {
        // A geotiff run that is given an empty dem would push an empty argument. Every kLargeRuns
        // entry has geotiff false, so DigestRuns never does this.
        args.push_back(dem);
    }
    for (const std::string& arg : run.args) {
        // rfind(…, 0) == 0 tests for a prefix. substr(1) drops only the "@" and keeps the slash,
        // so with folder F, "@/n.png" becomes "F/n.png".
        args.push_back(arg.rfind("@/", 0) == 0 ? folder + arg.substr(1) : arg);
    }
    // When the variable is set, its text follows "--threads" as given. This is how the same
    // digests get checked across thread counts.
    if (const char* threads = std::getenv("GRIDMESH_DIGEST_THREADS")) {
        args.insert(args.end(), {"--threads", threads});
    }
    // Keeps the captured output down to errors, which the EXPECT and ASSERT messages then print.
    args.push_back("--quiet");
    return args;
}

// Every file under `folder`, keyed "run/relative/path".
void DigestFolder(const std::string& run, const fs::path& folder, const ScratchDir& scratch,
                  std::map<std::string, std::string>& digests) {
    // Recursive, so the tiled run's nested tile files are found. The iteration order is
    // unspecified, but the map sorts the keys, so the printed table comes out in a stable order.
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        // Directories yield no key, so an empty folder leaves no trace in the table.
        if (!entry.is_regular_file()) {
            continue;
        }
        const std::string path = entry.path().string();
        // generic_string always uses '/' separators, so the keys match the table on any platform.
        // For example, file F/dem-tiled/tiles/tileset.json under folder F/dem-tiled, with run
        // "dem-tiled", gives "dem-tiled/tiles/tileset.json".
        const std::string key = run + "/" + fs::relative(entry.path(), folder).generic_string();
        // A .3mf is digested by its UUID-blanked model XML, and every other file by its raw bytes.
        digests[key] =
            entry.path().extension() == ".3mf" ? ThreeMfDigest(path, scratch) : Sha256(path);
    }
}

// Prints the digests as C++ source in key order, ready to paste over a recorded table. The header
// line always names kRecorded, so when the large runs are printed, the name has to be changed to
// kLargeRecorded by hand.
void PrintTable(const std::map<std::string, std::string>& digests) {
    std::cout << "const std::map<std::string, std::string> kRecorded = {\n";
    for (const auto& [key, digest] : digests) {
        // Each entry is printed on two lines, key and then digest, which keeps long tiled keys
        // readable and matches the wrapped entries above.
        std::cout << "    {\"" << key << "\",\n     \"" << digest << "\"},\n";
    }
    std::cout << "};\n";
}

// Runs with --max-error on a grid large enough to be refined in tiles,
// which is simplified from its heights alone (every kept vertex taken
// from the job run band by band) where no step needs the whole grid's
// arrays: each file must be the one the whole grid's arrays gave.
const std::vector<DigestRun> kLargeRuns = {
    {"large-ply", false, {"-o", "@/t.ply", "--max-error", "0.25"}},
    {"large-obj", false, {"-o", "@/t.obj", "--max-error", "0.5", "--scale", "2,3,2"}},
    {"large-compress", false, {"-o", "@/t.glb", "--max-error", "0.5", "--compress"}},
    {"large-stl", false, {"-o", "@/t.stl", "--max-error", "1", "--base", "5"}},
    {"large-images",
     false,
     {"-o", "@/t.ply", "--max-error", "1", "--hillshade", "@/h.png", "--slope", "@/s.png"}},
    {"large-glb", false, {"-o", "@/t.glb", "--max-error", "1", "--normal-texture-size", "96x64"}},
    {"large-normal-map", false, {"-o", "@/t.ply", "--max-error", "1", "--normal-map", "@/n.png"}},
};

// Recorded from the command when every run held the whole grid's arrays
// (b01caa8), and again when the tiled refinement's tiles became 256 cells
// a side. large-images simplifies from the heights alone and
// large-normal-map over the whole grid: their meshes are the same file.
const std::map<std::string, std::string> kLargeRecorded = {
    {"large-compress/t.glb", "0f499af6f0200ed565a87a52767b00ebbfcb423fd142dc8368630cc4eb9da41c"},
    {"large-glb/t.glb", "cd220fc784460cefb26c94ffabe11d56a6dbb7e4e240572f44e9b7fb6338d36d"},
    {"large-images/h.png", "cb4a960649b6f2eeaea4d8133aa099cc1fba35efe134307610e1ab024f185e92"},
    {"large-images/s.png", "8d50e3dc2a62ce9f55f3cbe79a2dbed088670cc9d111cec3cad652cfe916b250"},
    {"large-images/t.ply", "28dc1dcf5a464932e8d1f32c1f178033828070f946755087f3c2980d10fdbc60"},
    {"large-normal-map/n.png", "7ee51aa3922d075b2453ccc86f2e751f9ab092ef8cced1c53ab18fed94888c6b"},
    {"large-normal-map/t.ply", "28dc1dcf5a464932e8d1f32c1f178033828070f946755087f3c2980d10fdbc60"},
    {"large-obj/t.obj", "35b11c16a6af61a5f6123834b08211563da69c1d0c279c6ddab17385360c71a7"},
    {"large-ply/t.ply", "41e09aef65fa43231b5d237446f954d3b39d0a27fccfc4a3422ff183041420b7"},
    {"large-stl/t.stl", "821eaa8c69a953ab61ec1586bc3437dc1702ace85cb0d2c8d42275a59e3e5b41"},
};

// 770,000 cells. The test passes these same values as "--size 1100x700", which is what lets the
// command read the headerless file below.
constexpr int kLargeWidth = 1100, kLargeDepth = 700;

// A float32 raster: a saddle with terraces and a little regular texture,
// in exact arithmetic so that its bytes are the same everywhere.
void WriteLargeRaster(const std::string& path) {
    // Row-major, z outer and x inner, the same order as WriteDem.
    std::vector<float> heights;
    for (int z = 0; z < kLargeDepth; ++z) {
        for (int x = 0; x < kLargeWidth; ++x) {
            // A saddle centred on cell (550, 350), where it is zero: it rises along x to 36.3 at
            // x=0 and falls along z to -24.5 at z=0. The products are computed in int and then
            // scaled as doubles.
            const double bowl = 0.00012 * (x - 550) * (x - 550) - 0.0002 * (z - 350) * (z - 350);
            // A small periodic texture of at most 0.66 + 0.32, with periods of 23 cells in x and
            // 17 in z.
            const double texture = 0.03 * (x % 23) + 0.02 * (z % 17);
            // The terraces step by 3 on each 64-cell block, cycling through 0 to 12. For cell
            // (550, 350): 50 + 0 + 0.63 + 0.2 + 3*((8+5)%5 = 3) = 59.83. The height is narrowed to
            // float once per cell.
            heights.push_back(float(50.0 + bowl + texture + 3.0 * ((x / 64 + z / 64) % 5)));
        }
    }
    // The floats are written raw, in host byte order, with no header, so the file's size and
    // layout depend only on kLargeWidth and kLargeDepth.
    testing::WriteBytes(path, std::string(reinterpret_cast<const char*>(heights.data()),
                                          heights.size() * sizeof(float)));
}

// Runs each of `runs` on `input` (its arguments before the run's own) and
// digests every file it writes.
std::map<std::string, std::string> DigestRuns(const std::vector<DigestRun>& runs,
                                              const std::vector<std::string>& input,
                                              const ScratchDir& dir) {
    // Unlike the kRuns test, each run's command line is the shared input prefix followed by the
    // run's own arguments.
    std::map<std::string, std::string> digests;
    for (const DigestRun& run : runs) {
        const std::string folder = dir.file(run.name);
        fs::create_directories(folder);
        std::vector<std::string> args = input;
        // No DEM path is needed; the raster path already leads the input prefix.
        const std::vector<std::string> own = RunArguments(run, folder, "");
        args.insert(args.end(), own.begin(), own.end());
        const testing::ProgramRun result = RunGridmesh(args);
        // EXPECT rather than ASSERT: a failed run still gets its folder digested and the later
        // runs still go ahead, so the report names every missing or changed file.
        EXPECT_EQ(result.exitCode, 0) << run.name << ": " << result.output;
        // A fresh ScratchDir per run keeps each run's 3MF extraction apart from the others.
        ScratchDir scratch;
        // Runs all share one map. Their keys are prefixed with distinct run names, so entries do
        // not collide.
        DigestFolder(run.name, folder, scratch, digests);
    }
    return digests;
}

void ExpectRecorded(const std::map<std::string, std::string>& digests,
                    const std::map<std::string, std::string>& recorded) {
    // The table is printed before any comparison, so it is available even when the digests have
    // drifted, which is exactly when it is needed.
    if (std::getenv("GRIDMESH_PRINT_DIGESTS")) {
        PrintTable(digests);
    }
    // The first pass catches files that are written but not recorded, and files whose digest
    // differs.
    for (const auto& [key, digest] : digests) {
        const auto found = recorded.find(key);
        if (found == recorded.end()) {
            ADD_FAILURE() << key << " is written but has no recorded digest";
        } else {
            EXPECT_EQ(digest, found->second) << key << " changed";
        }
    }
    // The second pass catches recorded files that no run writes any more, for example after a
    // renamed output.
    for (const auto& [key, digest] : recorded) {
        EXPECT_TRUE(digests.count(key)) << key << " is recorded but no longer written";
    }
}

// Checks the runs on the 1100 by 700 raster, which is large enough for the tiled refinement,
// against kLargeRecorded.
TEST(OutputDigests, SimplifiedLargeGridMatchesItsRecordedDigest) {
    ScratchDir dir;
    // large.f32 sits at the top of the scratch directory, outside every run folder, so it is never
    // digested.
    const std::string raster = dir.file("large.f32");
    WriteLargeRaster(raster);
    const std::string size = std::to_string(kLargeWidth) + "x" + std::to_string(kLargeDepth);
    // The input prefix is the raster path and its size; every run's files go to folders under the
    // same dir.
    ExpectRecorded(DigestRuns(kLargeRuns, {raster, "--size", size}, dir), kLargeRecorded);
}

// Checks every kRuns output, on both the built-in terrain and the GeoTIFF, against kRecorded.
TEST(OutputDigests, EveryOutputFileMatchesItsRecordedDigest) {
    ScratchDir dir;
    // The DEM is written once and shared by every geotiff run. It lies outside the run folders, so
    // it is not digested.
    const std::string dem = dir.file("dem.tif");
    WriteDem(dem);
    std::map<std::string, std::string> digests;
    for (const DigestRun& run : kRuns) {
        const std::string folder = dir.file(run.name);
        fs::create_directories(folder);
        // The DEM path is passed here; runs with geotiff false ignore it.
        const testing::ProgramRun result = RunGridmesh(RunArguments(run, folder, dem));
        // ASSERT stops the test at the first failing run, before any comparison is made, unlike
        // DigestRuns.
        ASSERT_EQ(result.exitCode, 0) << run.name << ": " << result.output;
        ScratchDir scratch;
        // The scratch directory only ever holds extracted 3MF parts. Keys go into the single map
        // that ExpectRecorded compares in both directions.
        DigestFolder(run.name, folder, scratch, digests);
    }
    ExpectRecorded(digests, kRecorded);
}

}  // namespace
}  // namespace gridmesh::tool
