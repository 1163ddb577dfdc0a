// The state directory's writability probe: it never follows a symlink nor
// truncates or removes anything that is already in the directory.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#if !defined(_WIN32)
#include <unistd.h>
#endif

#include "../support/file_text.h"
#include "../support/scratch_dir.h"
#include "service/paths.h"

namespace {

namespace fs = std::filesystem;

#if !defined(_WIN32)
using test_support::read_text;

TEST(StateDir, ProbeLeavesPlantedLinksAndFilesAlone) {
    test_support::ScratchDir scratch("malvik-host-paths");
    const fs::path state = scratch.dir / "state", victim = scratch.dir / "victim";
    fs::create_directory(state);
    std::ofstream(victim) << "precious";
    const std::string pid = std::to_string(getpid());
    // The old fixed name and the first names this process would try.
    fs::create_symlink(victim, state / ".malvik-host-probe");
    fs::create_symlink(victim, state / (".malvik-host-probe-" + pid + "-0"));
    std::ofstream(state / (".malvik-host-probe-" + pid + "-1")) << "mine";
    std::string error;
    ASSERT_TRUE(host::enter_state_dir(state.string(), &error)) << error;
    fs::current_path(scratch.dir);
    EXPECT_EQ(read_text(victim), "precious");
    EXPECT_EQ(read_text(state / (".malvik-host-probe-" + pid + "-1")), "mine");
    EXPECT_TRUE(fs::is_symlink(state / ".malvik-host-probe"));
    size_t entries = 0;
    for (const auto &e : fs::directory_iterator(state)) entries += e.path().filename().string().size() > 0;
    EXPECT_EQ(entries, 3u) << "the probe file is gone";
}
#endif

TEST(StateDir, ProbeFailsWhereNoFileCanBeCreated) {
    test_support::ScratchDir scratch("malvik-host-paths");
    EXPECT_TRUE(host::probe_writable(scratch.dir.string()));
    EXPECT_FALSE(host::probe_writable((scratch.dir / "missing").string()));
}

}  // namespace
