// The shared tables that extensions read: the rules that the edge of each one follows.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <set>

#include "vesk/vesk.h"

TEST(SharedTables, ClassesOfTheEdgeBytes) {
    using namespace CharClass;
    constexpr int NO_BREAK_SPACE = 0xA0, VERTICAL_TAB = 0x0B;
    // A no-break space counts as a space only under Latin-1 rules. It is printable there but not a
    // visible character.
    EXPECT_EQ(VK_charclass[NO_BREAK_SPACE] & (SPACE | SPACE_L1 | BLANK | BLANK_L1 | PRINT_L1 | GRAPH_L1),
              SPACE_L1 | BLANK_L1 | PRINT_L1);
    // A vertical tab is a space to POSIX but not to the plain SPACE class.
    EXPECT_EQ(VK_charclass[VERTICAL_TAB] & (POSIX_SPACE | SPACE), POSIX_SPACE);
    EXPECT_TRUE(VK_charclass[0x7F] & QUOTEMETA);
    EXPECT_FALSE(VK_charclass[0xA8] & QUOTEMETA);
    // The capitals of both 0xDF and 0xFF lie outside Latin-1, so 0xFF stands in the table for
    // each.
    EXPECT_EQ(VK_mod_latin1_uc[0xDF], 0xFF);
    EXPECT_EQ(VK_mod_latin1_uc[0xFF], 0xFF);
    EXPECT_EQ(VK_fold_latin1[0xDF], 0xDF);
    EXPECT_EQ(VK_fold_latin1[0xF7], 0xF7);
}

TEST(SharedTables, CodesAndCounts) {
    EXPECT_EQ(VK_uudmap[' '], 0);
    // Zero has two codes, space and backquote, and encoding writes the backquote.
    EXPECT_EQ(VK_uudmap['`'], 0);
    EXPECT_EQ(VK_uudmap['_'], 63);
    EXPECT_EQ(VK_uuemap[0], '`');
    // A stray continuation byte counts as one, so a scan still moves on.
    EXPECT_EQ(VK_utf8skip[0xBF], 1);
    EXPECT_EQ(VK_utf8skip[0xFE], 7);
    EXPECT_EQ(VK_utf8skip[0xFF], 13);

    std::set<U8> ranks(std::begin(VK_freq), std::end(VK_freq));
    EXPECT_EQ(ranks.size(), 255u) << "only space and e share the top rank";
    EXPECT_EQ(VK_freq[' '], 255);
    EXPECT_EQ(VK_freq['e'], 255);
    EXPECT_EQ(VK_freq[0], 1);
}

// A search by name finds the first entry, so an alias never hides the usual name of its number.
TEST(SharedTables, SignalNamesComeBeforeTheirAliases) {
    auto number_of = [](const char* name) {
        for (int i = 0; VK_sig_name[i]; i++) {
            if (strcmp(VK_sig_name[i], name) == 0) return VK_sig_num[i];
        }
        return -1;
    };
    // Takes the first entry with the number, so SIGCHLD gives "CHLD" although "CLD" has the same
    // number. An unknown number gives an empty string.
    auto name_of = [](int number) {
        for (int i = 0; VK_sig_name[i]; i++) {
            if (VK_sig_num[i] == number) return std::string(VK_sig_name[i]);
        }
        return std::string();
    };
    EXPECT_EQ(number_of("CLD"), SIGCHLD);
    EXPECT_EQ(number_of("IOT"), SIGABRT);
    EXPECT_EQ(name_of(SIGCHLD), "CHLD");
    EXPECT_EQ(name_of(SIGABRT), "ABRT");
}
