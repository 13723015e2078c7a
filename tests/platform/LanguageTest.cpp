// The choice of language and the tables of texts every executable keeps.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/i18n/Language.h"
#include "platform/i18n/Texts.h"

namespace veldrin::i18n {
namespace {

// The locale is taken by the rank of the variables, not by their order in the environment: LC_ALL
// wins although LANG stands before it. An empty value counts as not set, so "LC_ALL=" lets
// LC_MESSAGES decide. Names must match in full, which is why LC_ALLX and LANGUAGE are ignored.
TEST(Language, TheFirstSetOfLcAllLcMessagesAndLangChooses) {
    struct Case {
        std::vector<std::string> environment;
        const char* locale;
        Language language;
    };
    // "de" counts only as a whole language part, alone or before a separator, so dev_XX stays
    // English, as does any language without texts of its own, such as fr.
    const std::vector<Case> cases = {
        {{}, "", Language::English},
        {{"LANG=en_US.UTF-8"}, "en_US.UTF-8", Language::English},
        {{"LANG=en_US.UTF-8", "LC_ALL=de_DE.UTF-8"}, "de_DE.UTF-8", Language::German},
        {{"LC_ALL=", "LC_MESSAGES=C.UTF-8", "LANG=de_AT"}, "C.UTF-8", Language::English},
        {{"LC_ALL=", "LC_MESSAGES=", "LANG="}, "", Language::English},
        {{"LANGUAGE=de", "LC_ALLX=de", "XLANG=de"}, "", Language::English},
        {{"LANG=fr_FR.UTF-8"}, "fr_FR.UTF-8", Language::English},
        {{"LANG=de"}, "de", Language::German},
        {{"LANG=de_CH@euro"}, "de_CH@euro", Language::German},
        {{"LANG=dev_XX"}, "dev_XX", Language::English},
        {{"LANG=POSIX"}, "POSIX", Language::English},
    };
    for (const auto& c : cases) {
        std::string shown;
        for (const auto& e : c.environment) shown += "[" + e + "]";
        EXPECT_EQ(messagesLocale(c.environment), c.locale) << shown;
        EXPECT_EQ(languageOfLocale(messagesLocale(c.environment)), c.language) << shown;
    }
}

// Missing is deliberately left out of the table, to show that an unknown key gives an empty text.
enum class Key { Plain, Two, Missing };

constexpr Text<Key> kTable[] = {
    {Key::Plain, "Hallo", "Hello"},
    {Key::Two, "„{}“ nach {}", "\u201c{}\u201d to {}"},
};

TEST(Texts, ValuesGoWhereThePatternSaysInTheChosenLanguage) {
    EXPECT_EQ(translate(kTable, Key::Plain, Language::German), "Hallo");
    EXPECT_EQ(translate(kTable, Key::Plain, Language::English), "Hello");
    EXPECT_EQ(translate(kTable, Key::Two, Language::German, {"a", "b"}), "„a“ nach b");
    EXPECT_EQ(translate(kTable, Key::Two, Language::English, {"a", "b"}), "\u201ca\u201d to b");
    // A value is taken as it is, even with braces of its own; missing values leave "{}".
    EXPECT_EQ(translate(kTable, Key::Two, Language::German, {"{}"}), "„{}“ nach {}");
    // The third value finds no place and is dropped, and the single brace at the end stays as it
    // is.
    EXPECT_EQ(format("{}{}{", {"x", "y", "z"}), "xy{");
    EXPECT_EQ(translate(kTable, Key::Missing, Language::German), "");
}

}  // namespace
}  // namespace veldrin::i18n
