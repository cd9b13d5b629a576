/*
 * Checks that RegionalDecimalSeparator finds the separator from the environment, with LC_ALL
 * before LC_NUMERIC before LANG, and falls back to a period for a locale that isn't installed. The
 * lookup must also leave the C locale of the process untouched.
 */
#include "NumberFormat.h"
#include "TestEnv.h"

#include <gtest/gtest.h>

#include <clocale>
#include <string>

namespace korvel {
namespace {

using test::EnvVar;

TEST(RegionalDecimalSeparator, FollowsTheUsersNumericLocale)
{
    // ru_RU.UTF-8 (comma) is compiled into the build tree; LOCPATH finds it.
    const EnvVar locpath("LOCPATH", KORVEL_TEST_LOCALES);
    struct Row {
        const char* name;
        const char* lcAll;
        const char* lcNumeric;
        const char* lang;
        char expected;
    };
    const Row rows[] = {
        {"nothing set", nullptr, nullptr, nullptr, '.'},
        {"LANG alone", nullptr, nullptr, "ru_RU.UTF-8", ','},
        {"LC_NUMERIC over LANG", nullptr, "C", "ru_RU.UTF-8", '.'},
        {"LC_NUMERIC alone", nullptr, "ru_RU.UTF-8", "C", ','},
        {"LC_ALL over LC_NUMERIC", "C", "ru_RU.UTF-8", "ru_RU.UTF-8", '.'},
        {"LC_ALL alone", "ru_RU.UTF-8", nullptr, nullptr, ','},
        {"empty LC_ALL ignored", "", "ru_RU.UTF-8", nullptr, ','},
        {"locale not installed", nullptr, nullptr, "xx_XX.UTF-8", '.'},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // These live for one row only. A null entry means the variable is absent, which differs
        // from the empty LC_ALL row, where the next variable decides.
        const EnvVar all("LC_ALL", r.lcAll);
        const EnvVar numeric("LC_NUMERIC", r.lcNumeric);
        const EnvVar lang("LANG", r.lang);
        EXPECT_EQ(RegionalDecimalSeparator(), r.expected);
    }
}

TEST(RegionalDecimalSeparator, LeavesTheProcessLocaleAlone)
{
    const EnvVar locpath("LOCPATH", KORVEL_TEST_LOCALES);
    const EnvVar all("LC_ALL", "ru_RU.UTF-8");
    // Copied into a string because a later setlocale call may overwrite the buffer behind the
    // returned pointer.
    const std::string before = std::setlocale(LC_NUMERIC, nullptr);
    ASSERT_EQ(RegionalDecimalSeparator(), ',');
    EXPECT_EQ(std::setlocale(LC_NUMERIC, nullptr), before);
    EXPECT_STREQ(std::localeconv()->decimal_point, ".");
}

} // namespace
} // namespace korvel
