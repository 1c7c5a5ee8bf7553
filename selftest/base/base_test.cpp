// The OS base: UTF-8 paths and environment values, with names no single-byte code page holds.

#include "selftest/host.hpp"
#include "base/path.hpp"
#include "base/process_entry.hpp"
#include "platform/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <optional>
#include <vector>

namespace {

namespace fs = std::filesystem;

// "é 日本 😀" and friends: Latin-1, CJK and a character outside the Basic Multilingual Plane.
const std::vector<std::string> names = {"plain", "caf\xC3\xA9", "temp \xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC",
                                        "home \xC3\xA9 \xF0\x9F\x98\x80"};

TEST(Utf8Path, NamesTheFileThatTheSystemListsUnderTheSameName) {
    const platform::TempDir dir = platform::TempDir::create();
    for (const std::string &name : names) {
        const fs::path path = dir.path() / base::path_from_utf8(name);
        EXPECT_EQ(base::utf8_of(path.filename()), name);
        std::ofstream(path) << name;
        ASSERT_TRUE(fs::exists(path)) << name;
    }
    std::vector<std::string> listed;
    for (const fs::directory_entry &entry : fs::directory_iterator(dir.path()))
        listed.push_back(base::utf8_of(entry.path().filename()));
    std::sort(listed.begin(), listed.end());
    std::vector<std::string> expected = names;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(listed, expected);
    // The same name reached through the platform's own string type.
    EXPECT_TRUE(fs::exists(dir.path() / fs::path(u8"home \u00e9 \U0001F600")));
}

TEST(Utf8Path, SeparatorsInTheTextSplitThePath) {
    const fs::path path = base::path_from_utf8("a/\xC3\xA9/c");
    EXPECT_EQ(std::distance(path.begin(), path.end()), 3);
    EXPECT_EQ(base::utf8_of(*std::next(path.begin())), "\xC3\xA9");
}

// A path past the classic limit of Windows (260 characters) in the extended-length form, normalised; a
// short one, and every path on other systems, as it is.
TEST(ApiPath, LongPathsTakeTheExtendedFormOnWindows) {
    const std::string long_name(300, 'x');
    struct Case {
        std::string given;
        std::string expected_on_windows;
    };
    const std::vector<Case> cases = {
        {R"(C:\short\path)", R"(C:\short\path)"},
        {R"(C:\)" + long_name, R"(\\?\C:\)" + long_name},
        {"C:/up/../" + long_name + "/./file", R"(\\?\C:\)" + long_name + R"(\file)"},
        {R"(\\server\share\)" + long_name, R"(\\?\UNC\server\share\)" + long_name},
        {R"(\\?\C:\)" + long_name, R"(\\?\C:\)" + long_name},
    };
    for (const Case &c : cases) {
        const fs::path converted = base::api_path(base::path_from_utf8(c.given));
#ifdef _WIN32
        EXPECT_EQ(base::utf8_of(converted), c.expected_on_windows) << c.given;
#else
        EXPECT_EQ(base::utf8_of(converted), c.given);
#endif
    }
}

// Files and folders far past that limit are written, read and removed with the rest of their folder.
TEST(ApiPath, FilesPastTheClassicLimitCanBeWrittenReadAndRemoved) {
    fs::path top;
    {
        const platform::TempDir dir = platform::TempDir::create();
        top = dir.path();
        fs::path deep = top;
        for (int i = 0; deep.native().size() < 400; ++i) {
            deep /= base::path_from_utf8("folder \xC3\xA9 " + std::to_string(i) + std::string(40, 'd'));
            ASSERT_TRUE(fs::create_directory(base::api_path(deep))) << base::utf8_of(deep);
        }
        platform::write_file(deep / "file", "content");
        EXPECT_EQ(platform::read_file(deep / "file"), "content");
    }
    // A folder that kept anything would have stayed itself.
    EXPECT_FALSE(fs::exists(top));
}

void set_variable(const char *name, const std::optional<std::string> &value) {
    ASSERT_TRUE(host::set_variable(name, value));
}

TEST(Environment, ValuesComeBackAsUtf8AndUnsetIsNone) {
    for (const std::string &value : names) {
        set_variable("BASE_TEST_VALUE", value);
        EXPECT_EQ(base::environment_variable("BASE_TEST_VALUE"), value);
    }
    // Long enough to need a second read of the wide value.
    const std::string long_value(5000, 'v');
    set_variable("BASE_TEST_VALUE", long_value);
    EXPECT_EQ(base::environment_variable("BASE_TEST_VALUE"), long_value);
    set_variable("BASE_TEST_VALUE", std::nullopt);
    EXPECT_EQ(base::environment_variable("BASE_TEST_VALUE"), std::nullopt);
    EXPECT_EQ(base::environment_variable("BASE_TEST_SURELY_UNSET"), std::nullopt);
}

} // namespace
