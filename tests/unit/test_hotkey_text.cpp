/*
 * Checks how hotkey text is parsed and how it is shown. parse_hotkey gives a pair of modifier mask
 * and virtual-key code or throws HotkeyError, whose message is compared word for word;
 * hotkey_label turns the same kind of text into a display form. Both tests walk tables, so a new
 * case is one more row.
 */
#include <gtest/gtest.h>

#include "kalvoora/hotkey.h"

namespace kalvoora::hotkey {
namespace {

TEST(HotkeyText, ParseTable) {
    struct Case {
        std::string text;
        unsigned mods;
        unsigned vk;
    };
    // Modifiers are combined as bits, so naming control twice changes nothing. Function keys count
    // up from 112: f9 gives 112 + 8 = 120, and a leading zero is accepted.
    const std::vector<Case> good = {
        {"ctrl+shift+space", MODIFIER_CONTROL | MODIFIER_SHIFT, 32},
        {" Ctrl + Alt + F9 ", MODIFIER_CONTROL | MODIFIER_ALT, 120},
        {"alt+shift+space", MODIFIER_ALT | MODIFIER_SHIFT, 32},
        {"control+ctrl+a", MODIFIER_CONTROL, 65},
        {"win+7", MODIFIER_WIN, 55},
        {"ctrl+f01", MODIFIER_CONTROL, 112},
        {"ctrl+f24", MODIFIER_CONTROL, 135},
        {"shift+`", MODIFIER_SHIFT, 192},
        {"ctrl+\\", MODIFIER_CONTROL, 220},
        {"ctrl++a", MODIFIER_CONTROL, 65},  // empty pieces are dropped
        {"CTRL+PAGEDOWN", MODIFIER_CONTROL, 34},
    };
    for (const auto& c : good) {
        EXPECT_EQ(parse_hotkey(c.text), std::make_pair(c.mods, c.vk)) << c.text;
    }
    // A second main key is reported before its name is looked up, as "nonsense" shows. An unknown
    // key is quoted in lower case.
    const std::vector<std::pair<std::string, std::string>> bad = {
        {"ctrl+", "phim tat thieu phim chinh: ctrl+"},
        {"", "phim tat thieu phim chinh: "},
        {"space", "phim tat phai co Ctrl/Alt/Shift/Win"},
        {"ctrl+a+b", "phim tat co hon mot phim chinh: ctrl+a+b"},
        {"ctrl+a+nonsense", "phim tat co hon mot phim chinh: ctrl+a+nonsense"},
        {"ctrl+F25", "khong hieu phim 'f25'"},
        {"ctrl+f0", "khong hieu phim 'f0'"},
        {"ctrl+esc", "khong hieu phim 'esc'"},
        {"ctrl+é", "khong hieu phim 'é'"},
    };
    for (const auto& [text, message] : bad) {
        try {
            parse_hotkey(text);
            // Without this, a text that parses by mistake would pass unnoticed.
            ADD_FAILURE() << "parsed: " << text;
        } catch (const HotkeyError& e) {
            EXPECT_EQ(std::string(e.what()), message);
        }
    }
}

TEST(HotkeyText, Labels) {
    // Unlike the parser, the label keeps the empty piece in "ctrl++a", and empty text gives an
    // empty label.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"ctrl+shift+space", "Ctrl+Shift+Space"}, {"ctrl+alt+space", "Ctrl+Alt+Space"},
        {"ctrl+alt+f9", "Ctrl+Alt+F9"},           {"alt+shift+space", "Alt+Shift+Space"},
        {"control+PAGEUP", "Ctrl+Pageup"},        {"ctrl++a", "Ctrl++A"},
        {"", ""},                                 {"ctrl+;", "Ctrl+;"},
        {"ctrl + shift + f", "Ctrl+Shift+F"},
    };
    for (const auto& [text, label] : cases) EXPECT_EQ(hotkey_label(text), label) << text;
}

}  // namespace
}  // namespace kalvoora::hotkey
