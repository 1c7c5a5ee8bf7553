// The escape tables against ICU, an independent source of the same character data. Built only where
// ICU is packaged (the host, not the Windows cross build).

#include "text/utf8.hpp"

#include <gtest/gtest.h>
#include <unicode/uchar.h>
#include <unicode/uversion.h>

#include <cstdint>
#include <string>

namespace {

// The tables are checked against ICU as an independent source of the same character data.
TEST(UnicodeTables, AgreeWithIcuForEveryCodePoint) {
    // ICU names the version as major.minor; both must hold the same Unicode release or the categories of
    // newly assigned characters differ.
    ASSERT_EQ(std::string(text::unicode_version()).substr(0, std::string(U_UNICODE_VERSION).size() + 1),
              std::string(U_UNICODE_VERSION) + ".")
        << "the tables are Unicode " << text::unicode_version() << ", ICU has Unicode " << U_UNICODE_VERSION;
    constexpr std::uint32_t escaped_categories = U_GC_CC_MASK | U_GC_CF_MASK | U_GC_CS_MASK | U_GC_CO_MASK |
                                                 U_GC_CN_MASK | U_GC_ZL_MASK | U_GC_ZP_MASK | U_GC_ZS_MASK;
    std::size_t disagreements = 0;
    for (UChar32 code_point = 0; code_point <= 0x10FFFF; ++code_point) {
        const bool in_category = (U_GET_GC_MASK(code_point) & escaped_categories) != 0 && code_point != ' ';
        const bool expected = in_category || u_hasBinaryProperty(code_point, UCHAR_GRAPHEME_EXTEND);
        const bool actual = text::needs_unicode_escape(static_cast<char32_t>(code_point));
        if (actual != expected && ++disagreements <= 10) {
            ADD_FAILURE() << "U+" << std::hex << code_point << ": tables say " << actual << ", ICU says "
                          << expected;
        }
    }
    EXPECT_EQ(disagreements, 0u);
}

} // namespace
