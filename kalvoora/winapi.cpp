#include "kalvoora/winapi.h"

#include <vector>

namespace kalvoora::winapi {
namespace {

struct Named {
    const char* name;
    unsigned code;
};

const Named MODS[] = {{"ctrl", MOD_CONTROL}, {"control", MOD_CONTROL}, {"alt", MOD_ALT},
                      {"shift", MOD_SHIFT},  {"win", MOD_WIN}};

const Named NAMED_KEYS[] = {
    {"space", 32},   {"enter", 13},     {"tab", 9},        {"pause", 19},   {"insert", 45},
    {"delete", 46},  {"home", 36},      {"end", 35},       {"pageup", 33},  {"pagedown", 34},
    {"up", 38},      {"down", 40},      {"left", 37},      {"right", 39},   {"backspace", 8},
    {"scrolllock", 145}, {"`", 192},    {";", 186},        {"/", 191},      {"\\", 220},
    {",", 188},      {".", 190},        {"-", 189},        {"=", 187},      {"[", 219},
    {"]", 221},      {"'", 222}};

std::string remove_spaces(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (c != ' ') out += c;
    }
    return out;
}

std::string lower_ascii(std::string s) {
    for (char& c : s) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return s;
}

std::string trim_ws(const std::string& s) {
    const auto ws = " \t\r\n\f\v";
    const size_t b = s.find_first_not_of(ws);
    if (b == std::string::npos) return "";
    return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

std::vector<std::string> split_plus(const std::string& s) {
    std::vector<std::string> pieces;
    size_t start = 0;
    for (;;) {
        const size_t plus = s.find('+', start);
        pieces.push_back(s.substr(start, plus == std::string::npos ? std::string::npos : plus - start));
        if (plus == std::string::npos) return pieces;
        start = plus + 1;
    }
}

bool all_digits(const std::string& s, size_t from) {
    if (from >= s.size()) return false;
    for (size_t i = from; i < s.size(); ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
    }
    return true;
}

// The code of a main-key piece, or 0.
unsigned main_key_code(const std::string& p) {
    for (const auto& k : NAMED_KEYS) {
        if (p == k.name) return k.code;
    }
    if (p.size() == 1) {
        const char c = p[0];
        if (c >= 'a' && c <= 'z') return static_cast<unsigned>(c - 'a' + 'A');
        if (c >= '0' && c <= '9') return static_cast<unsigned>(c);
    }
    if (p.size() > 1 && p[0] == 'f' && all_digits(p, 1)) {
        // Leading zeros are allowed (f01 is F1); long runs of digits are simply out of range.
        const std::string digits = p.substr(1);
        const size_t first = digits.find_first_not_of('0');
        const std::string value = first == std::string::npos ? "0" : digits.substr(first);
        if (value.size() <= 2) {
            const int n = std::stoi(value);
            if (n >= 1 && n <= 24) return static_cast<unsigned>(112 + n - 1);
        }
    }
    return 0;
}

}  // namespace

std::pair<unsigned, unsigned> parse_hotkey(const std::string& text) {
    unsigned mods = 0;
    unsigned vk = 0;
    bool have_main = false;
    for (const std::string& raw : split_plus(remove_spaces(text))) {
        const std::string p = lower_ascii(trim_ws(raw));
        if (p.empty()) continue;
        bool is_mod = false;
        for (const auto& m : MODS) {
            if (p == m.name) {
                mods |= m.code;
                is_mod = true;
            }
        }
        if (is_mod) continue;
        if (have_main) throw HotkeyError("phim tat co hon mot phim chinh: " + text);
        vk = main_key_code(p);
        if (vk == 0) throw HotkeyError("khong hieu phim '" + p + "'");
        have_main = true;
    }
    if (!have_main) throw HotkeyError("phim tat thieu phim chinh: " + text);
    if (mods == 0) throw HotkeyError("phim tat phai co Ctrl/Alt/Shift/Win");
    return {mods, vk};
}

std::string hotkey_label(const std::string& text) {
    std::string out;
    bool first = true;
    for (std::string p : split_plus(remove_spaces(text))) {
        p = lower_ascii(p);
        if (!first) out += '+';
        first = false;
        if (p == "ctrl" || p == "control") {
            out += "Ctrl";
        } else if (p.size() > 1 && p[0] == 'f' && all_digits(p, 1)) {
            out += "F" + p.substr(1);
        } else if (!p.empty()) {
            if (p[0] >= 'a' && p[0] <= 'z') p[0] = static_cast<char>(p[0] - 'a' + 'A');
            out += p;
        }
    }
    return out;
}

// ---- hotkey thread ----

// ---- end of hotkey thread ----

// ---- clipboard paste ----

// ---- end of clipboard paste ----

// ---- focus and window styles ----

// ---- end of focus and window styles ----

// ---- single instance, mutexes, message box, DPI ----

namespace {
// Written on the main thread during start-up only, before any other thread exists; never closed.
std::vector<void*>& held_handles() {
    static std::vector<void*>* handles = new std::vector<void*>;
    return *handles;
}
}  // namespace

bool acquire_single_instance(const std::string& name, Mutexes& mutexes) {
    const Mutexes::Result r = mutexes.CreateMutexW(name);
    if (r.handle != nullptr) held_handles().push_back(r.handle);
    if (r.error == ERROR_ALREADY_EXISTS_CODE) return false;
    // Only an elevated copy's mutex refuses us; any other failure lets the program start.
    return !(r.handle == nullptr && r.error == ERROR_ACCESS_DENIED_CODE);
}

bool mutex_exists(const std::string& name, Mutexes& mutexes) {
    const Mutexes::Result r = mutexes.OpenMutexW(name);
    if (r.handle != nullptr) {
        mutexes.CloseHandle(r.handle);
        return true;
    }
    return r.error == ERROR_ACCESS_DENIED_CODE;
}

void hold_mutex(const std::string& name, Mutexes& mutexes) {
    const Mutexes::Result r = mutexes.CreateMutexW(name);
    if (r.handle != nullptr) held_handles().push_back(r.handle);
}

std::vector<void*> held_mutex_handles() { return held_handles(); }

// ---- end of single instance, mutexes, message box, DPI ----

}  // namespace kalvoora::winapi
