#include "FerrovelApp/PointerSharing/HotkeyKeyCodeTable.h"

namespace ferrovel {

const std::map<std::string, uint16_t>& hotkeyKeyCodeTable() {
    static const std::map<std::string, uint16_t> table = {
        {"a", 0},     {"s", 1},  {"d", 2},   {"f", 3},     {"h", 4},  {"g", 5},  {"z", 6},  {"x", 7},
        {"c", 8},     {"v", 9},  {"b", 11},  {"q", 12},    {"w", 13}, {"e", 14}, {"r", 15}, {"y", 16},
        {"t", 17},    {"1", 18}, {"2", 19},  {"3", 20},    {"4", 21}, {"6", 22}, {"5", 23}, {"9", 25},
        {"7", 26},    {"8", 28}, {"0", 29},  {"o", 31},    {"u", 32}, {"i", 34}, {"p", 35}, {"\r", 36},
        {"l", 37},    {"j", 38}, {"k", 40},  {"n", 45},    {"m", 46}, {"=", 24}, {"-", 27}, {"]", 30},
        {"[", 33},    {"'", 39}, {";", 41},  {",", 43},    {"/", 44}, {".", 47}, {"`", 50}, {"\\", 42},
        {"\x1b", 53}, {" ", 49}, {"\t", 48}, {"\x7f", 51},
    };
    return table;
}

}  // namespace ferrovel
