#pragma once
// The race that every way of moving without replacing must win cleanly: the spool's claim, with many movers
// of the same files, each to a name of its own.

#include "vesk/os.hpp"

#include "platform/temp_dir.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace vesk_test {

using MoveFunction = vesk::os::MoveOutcome (*)(const std::filesystem::path &, const std::filesystem::path &);

// Every file is won exactly once, no mover sees an error or a taken name, and nothing is left behind.
inline void expect_each_file_won_once(MoveFunction move) {
    namespace fs = std::filesystem;
    using vesk::os::MoveOutcome;
    const platform::TempDir dir = platform::TempDir::create();
    fs::create_directories(dir.path() / "new");
    fs::create_directories(dir.path() / "cur");
    constexpr int files = 40;
    constexpr int movers = 6;
    for (int i = 0; i < files; ++i)
        platform::write_file(dir.path() / "new" / std::to_string(i), "m");

    std::vector<std::atomic<int>> wins(files);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int mover = 0; mover < movers; ++mover) {
        threads.emplace_back([&, mover] {
            for (int i = 0; i < files; ++i) {
                const std::string id = std::to_string(i);
                try {
                    const MoveOutcome outcome = move(dir.path() / "new" / id,
                                                     dir.path() / "cur" / (id + "." + std::to_string(mover)));
                    if (outcome == MoveOutcome::moved)
                        ++wins[static_cast<std::size_t>(i)];
                    if (outcome == MoveOutcome::target_exists)
                        ++failures;
                } catch (const std::exception &) {
                    ++failures;
                }
            }
        });
    }
    for (std::thread &thread : threads)
        thread.join();

    EXPECT_EQ(failures.load(), 0);
    for (int i = 0; i < files; ++i)
        EXPECT_EQ(wins[static_cast<std::size_t>(i)].load(), 1) << "file " << i;
    EXPECT_TRUE(fs::is_empty(dir.path() / "new"));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path() / "cur"), fs::directory_iterator()), files);
}

} // namespace vesk_test
