// Crash and power-loss safety of the retain store, on the power-loss model
// of the deterministic backend: from each starting state of the two files
// (the main file's bytes durable or still pending), with renames working,
// failing for the backup name or failing altogether, three consecutive
// saves are cut after every file operation; every disk state such a cut can
// leave (the process dying with all writes kept, or the power failing with
// each unsynced write dropped, kept or torn and any prefix of the unsynced
// directory changes) must restore the last save that had completed or the
// one in progress, never defaults once a save existed.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "malvik.h"
#include "platform/platform_test.h"
#include "plc_retain.h"
#include "retain_test_util.h"

namespace {

using namespace retain_test;

const char *const ID_TEXT = "DEADBEEF";
const Bytes ID = {0xDE, 0xAD, 0xBE, 0xEF};
constexpr int32_t T0 = 2000000;

using Restored = std::optional<uint8_t>;

class RetainPowerLoss : public ScratchDir {
protected:
    int64_t now_ms_ = 0;

    // A new start of the runtime: the restored value, or nothing when the
    // check found no valid file.
    static Restored start() {
        PLC_ID = const_cast<char *>(ID_TEXT);
        InitRetain();
        if (CheckRetainBuffer() != 1) return std::nullopt;
        uint8_t v = 0;
        Remind(0, 1, &v);
        return v;
    }

    void save(uint8_t value) { save_byte(value, &now_ms_, T0); }

    static testplat::DiskState files(const std::optional<Bytes> &main, const std::optional<Bytes> &bak) {
        testplat::DiskState s;
        if (main) s[rb_file] = *main;
        if (bak) s[rb_file_bckp] = *bak;
        return s;
    }

    // What a start restores from the state: the main file when it is a
    // valid save, else the backup (the start's own choice is pinned by the
    // check's tests and the fuzz target; here it would only cost time).
    static Restored restored_from(const testplat::DiskState &s) {
        for (const char *name : {rb_file, rb_file_bckp}) {
            auto it = s.find(name);
            if (it == s.end()) continue;
            if (auto v = valid_values(it->second, ID, 1)) return (*v)[0];
        }
        return std::nullopt;
    }

    static std::string describe(const testplat::DiskState &s) {
        std::string out;
        for (const auto &[name, data] : s) {
            out += name + "=[";
            for (uint8_t b : data) out += std::to_string(b) + " ";
            out += "] ";
        }
        return out;
    }
};

enum class Renames { Work, FailOntoBackup, FailAll };

void fail_renames(Renames mode) {
    if (mode == Renames::FailAll) testplat::fail_always(testplat::Op::Rename, 16);
    if (mode == Renames::FailOntoBackup) testplat::fail_path(testplat::Op::Rename, rb_file_bckp, 21);
}

TEST_F(RetainPowerLoss, CutAfterEveryStepOfThreeSavesFromEveryStartingState) {
    const Bytes old_save = image(ID, {0x11});
    const Bytes new_save = image(ID, {0x22});
    Bytes bad_bak = old_save;
    bad_bak[9] ^= 0xFF;
    const uint8_t values[] = {0x33, 0x44, 0x55};
    size_t outcomes_checked = 0;
    testing::internal::CaptureStderr();  // the failure and move-aside messages
    // Saves stored on this thread (as without a worker): the same store, a
    // hundred times faster to cut.
    testplat::fail_always(testplat::Op::WorkerStart, 8);
    for (Renames renames : {Renames::Work, Renames::FailOntoBackup, Renames::FailAll}) {
    for (bool main_durable : {true, false}) {
    for (const auto &bak : {std::optional<Bytes>(old_save), std::optional<Bytes>(bad_bak), std::optional<Bytes>()}) {
        // The main file cut at lengths that matter: empty, inside the
        // header, after the value without its CRC, one byte short, whole;
        // whether its bytes are durable matters only for a whole one, and
        // the degraded renames are cut from an empty and a whole one.
        for (size_t cut : {size_t{0}, size_t{6}, size_t{13}, new_save.size() - 1, new_save.size()}) {
            if (!main_durable && cut != new_save.size()) continue;
            if (renames != Renames::Work && cut != 0 && cut != new_save.size()) continue;
            const Bytes main(new_save.begin(), new_save.begin() + static_cast<std::ptrdiff_t>(cut));
            const testplat::DiskState initial = files(main, bak);
            Restored before;
            if (cut == new_save.size()) before = 0x22;
            else if (bak == old_save) before = 0x11;
            // Until the first save completes, a main file whose bytes never
            // reached the device may be lost: the backup's save (or, with
            // none, defaults) is as good as it gets.
            std::set<Restored> first_save_allows = {before};
            if (!main_durable) first_save_allows.insert(bak == old_save ? Restored(0x11) : std::nullopt);

            for (uint64_t k = 0;; ++k) {
                SCOPED_TRACE("renames " + std::to_string(static_cast<int>(renames)) +
                             (main_durable ? "" : ", main not durable") + ", start " + describe(initial) +
                             "cut after step " + std::to_string(k));
                testplat::materialize(initial);
                testplat::power_model_begin(main_durable ? std::set<std::string>{} : std::set<std::string>{rb_file});
                testplat::power_cut_after(k);
                fail_renames(renames);
                ASSERT_EQ(start(), before);
                uint64_t ends[3];
                for (int i = 0; i < 3; ++i) {
                    save(values[i]);
                    ends[i] = testplat::file_steps();
                }
                CleanupRetain();
                testplat::stop_failing(testplat::Op::Rename);
                // The saves completed before the cut and the one cut.
                std::set<Restored> allowed;
                Restored last = before;
                for (int i = 0; i < 3; ++i) {
                    if (ends[i] <= k) last = values[i];
                }
                allowed.insert(last);
                if (k < ends[0]) allowed.insert(first_save_allows.begin(), first_save_allows.end());
                for (int i = 0; i < 3; ++i) {
                    uint64_t begin = i == 0 ? 0 : ends[i - 1];
                    if (begin < k && k < ends[i]) allowed.insert(values[i]);
                }
                auto outcomes = testplat::power_cut_outcomes();
                testplat::power_model_end();
                // Without a cut the last save is restored.
                if (k == 0) {
                    ASSERT_EQ(start(), Restored(0x55));
                }
                CleanupRetain();
                ASSERT_FALSE(outcomes.empty());
                for (const auto &disk : outcomes) {
                    Restored got = restored_from(disk);
                    EXPECT_TRUE(allowed.count(got)) << "restored " << (got ? std::to_string(*got) : "defaults")
                                                    << " from " << describe(disk);
                    ++outcomes_checked;
                }
                if (k >= ends[2]) break;
            }
        }
    }
    }
    }
    testing::internal::GetCapturedStderr();
    testplat::stop_failing(testplat::Op::WorkerStart);
    EXPECT_GT(outcomes_checked, 3000u);
}

}  // namespace
