/*
 * Holds the drawing data of the symbols and answers lookups by name. One table, built on first
 * use, feeds the C++ painter through SymbolTable::glyph() and views through Symbols::paths(),
 * which repackages the same parts as a list of maps. Both routes keep the order of the parts,
 * because later ones paint over or cut into earlier ones. A name the table lacks is an ordinary
 * result rather than an error; paths() alone also logs it, once for each name it remembers.
 */
#include "FerrovelApp/Design/SymbolTable.h"

#include <QVariantMap>

#include "platform/Log/Logger.h"

namespace ferrovel {
namespace {

// One table row: a name and the parts that make up its picture. A part gives its path data,
// whether it is filled, its line width and, where listed, whether it cuts out.
struct Glyph {
    // Views a string literal, which lives as long as the program, so names can be handed out
    // without copying the text.
    std::string_view name;
    // Painted from first to last. In "checkmark.circle.fill" the disc comes first and the check
    // mark is then cut out of it; the other way round the disc would cover the hole.
    std::vector<SymbolPath> paths;
};

// Coordinates lie on a grid 24 units wide and high, with y growing downwards. Shapes that belong
// together share a centre: the three arcs of "wifi" have radii 13.5, 9 and 4.5 around (12, 19),
// where the dot sits too. The outer one starts at 12 - 13.5 * 0.707 = 2.45 and ends at 21.55, a
// quarter circle over the top. Changing a radius alone moves the centre, so the end points have to
// move with it.
const std::vector<Glyph>& glyphs() {
    // Path data has to stay within what SymbolPainter::pathFromData() reads: absolute commands,
    // numbers kept apart. Filled parts give 0 as line width, since filling ignores it. A dot is a
    // very short line with round caps: "M12 17.2 L12 17.3" at width 2.4 looks like a disc about
    // 2.4 across. A slash gets its gap from two strokes on the same line: "wifi.slash" first
    // erases one 5 wide, then draws one 2.2 wide, which leaves 1.4 clear on either side. The
    // erasing stroke must come first, or it would remove the slash as well.
    static const std::vector<Glyph> table = {
        {"globe",
         {
             {"M12 3 A9 9 0 1 1 11.99 3 Z", false, 1.8},
             {"M12 3 C7.5 7.5 7.5 16.5 12 21 C16.5 16.5 16.5 7.5 12 3 Z", false, 1.6},
             {"M3 12 L21 12", false, 1.6},
             {"M5 7.5 L19 7.5 M5 16.5 L19 16.5", false, 1.4},
         }},
        {"chevron.right", {{"M9 4.5 L16.5 12 L9 19.5", false, 2.6}}},
        {"chevron.down", {{"M4.5 9 L12 16.5 L19.5 9", false, 2.6}}},
        {"checkmark.circle.fill",
         {{"M12 2.5 A9.5 9.5 0 1 1 11.99 2.5 Z", true, 0},
          {"M7.6 12.3 L10.6 15.3 L16.6 8.9", false, 2.2, true}}},
        {"exclamationmark.triangle",
         {{"M12 3.2 L21.6 20 H2.4 Z", false, 1.8},
          {"M12 9.2 V14.2", false, 2},
          {"M12 17.2 L12 17.3", false, 2.4}}},
        {"play.fill",
         {{"M7 4.5 Q7 3.6 7.8 4 L19.6 11.2 Q20.4 12 19.6 12.8 L7.8 20 Q7 20.4 7 19.5 Z", true, 0}}},
        {"pause.fill", {{"M6 4.5 H10.2 V19.5 H6 Z", true, 0}, {"M13.8 4.5 H18 V19.5 H13.8 Z", true, 0}}},
        {"lock.fill",
         {{"M8 11 V7.8 A4 4 0 0 1 16 7.8 V11", false, 2.2}, {"M5 10.5 H19 V20.5 H5 Z", true, 0}}},
        {"lock.open.fill",
         {{"M13 11 V7.8 A4 4 0 0 1 21 7.8 V9.5", false, 2.2}, {"M3 10.5 H17 V20.5 H3 Z", true, 0}}},
        {"arrow.turn.down.right",
         {{"M5 4 V11.5 A3.5 3.5 0 0 0 8.5 15 H19", false, 2.2}, {"M14.5 10.5 L19 15 L14.5 19.5", false, 2.2}}},
        {"arrow.uturn.backward",
         {{"M9 14.5 L4 9.5 L9 4.5", false, 2.2},
          {"M4.5 9.5 H14.5 A5.5 5.5 0 0 1 14.5 20.5 H10", false, 2.2}}},
        {"keyboard",
         {{"M4.5 6 H19.5 A1.5 1.5 0 0 1 21 7.5 V16.5 A1.5 1.5 0 0 1 19.5 18 H4.5 A1.5 1.5 0 0 1 3 16.5 V7.5 "
           "A1.5 1.5 0 0 1 4.5 6 Z",
           false, 1.6},
          {"M6.8 9.8 L6.9 9.8 M10.2 9.8 L10.3 9.8 M13.7 9.8 L13.8 9.8 M17.1 9.8 L17.2 9.8", false, 2},
          {"M8.5 14.3 H15.5", false, 1.8}}},
        {"arrow.right", {{"M4 12 H19", false, 2.2}, {"M13 5.8 L19.2 12 L13 18.2", false, 2.2}}},
        {"checkmark.shield",
         {{"M12 2.8 L19.5 5.8 V11.5 C19.5 16 16.3 19.5 12 21.2 C7.7 19.5 4.5 16 4.5 11.5 V5.8 Z", false, 1.8},
          {"M8.6 12 L11 14.4 L15.6 9.4", false, 2}}},
        {"magnifyingglass",
         {{"M10.5 3.5 A7 7 0 1 1 10.49 3.5 Z", false, 2}, {"M15.6 15.6 L20.5 20.5", false, 2.4}}},
        {"lock.open",
         {{"M16 10.5 V6.8 A4 4 0 0 0 8 6.8 V7.6", false, 2.2}, {"M5 10.5 H19 V20.5 H5 Z", true, 0}}},
        {"rectangle.on.rectangle.slash",
         {{"M8 4.5 H19.5 A1.5 1.5 0 0 1 21 6 V14", false, 1.8},
          {"M4.5 8 H14.5 A1.5 1.5 0 0 1 16 9.5 V18 A1.5 1.5 0 0 1 14.5 19.5 H4.5 A1.5 1.5 0 0 1 3 18 V9.5 "
           "A1.5 1.5 0 0 1 4.5 8 Z",
           false, 1.8},
          {"M3 3 L21 21", false, 1.8}}},
        {"rectangle.split.2x1",
         {{"M4.5 5 H19.5 A1.5 1.5 0 0 1 21 6.5 V17.5 A1.5 1.5 0 0 1 19.5 19 H4.5 A1.5 1.5 0 0 1 3 17.5 V6.5 "
           "A1.5 1.5 0 0 1 4.5 5 Z",
           false, 1.8},
          {"M12 5 V19", false, 1.8}}},
        {"arrow.up.left.and.arrow.down.right",
         {{"M5 5 L19 19", false, 2}, {"M5 11 V5 H11", false, 2}, {"M13 19 H19 V13", false, 2}}},
        {"accessibility",
         {{"M12 2.6 A2.1 2.1 0 1 1 11.99 2.6 Z", true, 0},
          {"M5 8.6 L12 9.8 L19 8.6", false, 2},
          {"M12 9.8 V14.2 L8.8 20.4 M12 14.2 L15.2 20.4", false, 2}}},
        {"location", {{"M20.2 3.8 L3.6 11 L11.2 12.8 L13 20.4 Z", false, 1.9}}},
        {"wifi",
         {{"M2.45 9.45 A13.5 13.5 0 0 1 21.55 9.45", false, 2.2},
          {"M5.64 12.64 A9 9 0 0 1 18.36 12.64", false, 2.2},
          {"M8.82 15.82 A4.5 4.5 0 0 1 15.18 15.82", false, 2.2},
          {"M12 17.3 A1.7 1.7 0 1 1 11.99 17.3 Z", true, 0}}},
        {"wifi.slash",
         {{"M2.45 9.45 A13.5 13.5 0 0 1 21.55 9.45", false, 2.2},
          {"M5.64 12.64 A9 9 0 0 1 18.36 12.64", false, 2.2},
          {"M8.82 15.82 A4.5 4.5 0 0 1 15.18 15.82", false, 2.2},
          {"M12 17.3 A1.7 1.7 0 1 1 11.99 17.3 Z", true, 0},
          {"M4 3 L20 21", false, 5, true},
          {"M4 3 L20 21", false, 2.2}}},
        {"wifi.exclamationmark",
         {{"M1.2 10.2 A12 12 0 0 1 18.2 10.2", false, 2.2},
          {"M4.2 13.2 A7.8 7.8 0 0 1 15.2 13.2", false, 2.2},
          {"M7.2 16.2 A3.6 3.6 0 0 1 12.3 16.2", false, 2.2},
          {"M9.7 17.6 A1.6 1.6 0 1 1 9.69 17.6 Z", true, 0},
          {"M20.5 8 V22", false, 5.5, true},
          {"M20.5 10.5 V16.5", false, 2.4},
          {"M20.5 20.2 L20.5 20.3", false, 2.8}}},
        {"xmark", {{"M6 6 L18 18 M18 6 L6 18", false, 2.6}}},
        {"checkmark", {{"M4.5 12.8 L9.6 17.8 L19.5 6.6", false, 2.9}}},
        {"exclamationmark.triangle.fill",
         {{"M10.3 3.9 Q12 1.2 13.7 3.9 L21.8 18.2 Q23.2 21 20.1 21 H3.9 Q0.8 21 2.2 18.2 Z", true, 0},
          {"M12 8.6 V13.6", false, 2.4, true},
          {"M12 17.1 L12 17.2", false, 2.8, true}}},
        {"lock.trianglebadge.exclamationmark",
         {{"M6 10 V7 A4 4 0 0 1 14 7 V10", false, 2},
          {"M3 9.5 H17 V19.5 H3 Z", true, 0},
          {"M17.5 9.5 L25 23.8 H10 Z", true, 0, true},
          {"M17.5 12.2 L23 22.3 H12 Z", true, 0},
          {"M17.5 15.4 V18.4", false, 1.7, true},
          {"M17.5 20.5 L17.5 20.6", false, 1.9, true}}},
        {"bolt.fill", {{"M13.5 2 L4.5 13.5 H11 L10 22 L19.5 10 H13 Z", true, 0}}},
        {"bolt.slash.fill",
         {{"M13.5 2 L4.5 13.5 H11 L10 22 L19.5 10 H13 Z", true, 0},
          {"M3.5 3 L20.5 21", false, 4.6, true},
          {"M3.5 3 L20.5 21", false, 2}}},
        {"moon.fill", {{"M14.5 3 A9 9 0 1 0 21 15.5 A7.2 7.2 0 0 1 14.5 3 Z", true, 0}}},
        {"powersleep",
         {{"M12 3.5 A8.5 8.5 0 1 0 20.5 12", false, 2},
          {"M13.5 4.2 H17.5 L13.5 8.6 H17.5", false, 1.6},
          {"M17.5 9.6 H20.5 L17.5 12.6 H20.5", false, 1.4}}},
        {"display.2",
         {{"M7.5 8 V5 A1.5 1.5 0 0 1 9 3.5 H20 A1.5 1.5 0 0 1 21.5 5 V12.5 A1.5 1.5 0 0 1 20 14 H16", false,
           1.7},
          {"M3.5 8 H14.5 A1.5 1.5 0 0 1 16 9.5 V16 A1.5 1.5 0 0 1 14.5 17.5 H3.5 A1.5 1.5 0 0 1 2 16 V9.5 "
           "A1.5 1.5 0 0 1 3.5 8 Z",
           false, 1.7},
          {"M9 17.5 V20.5 M6 20.5 H12", false, 1.7}}},
        // The Settings window's sidebar.
        {"macbook",
         {{"M5.5 5.5 H18.5 A1.5 1.5 0 0 1 20 7 V15.5 H4 V7 A1.5 1.5 0 0 1 5.5 5.5 Z", false, 1.8},
          {"M2 17.5 H22 L21 19 H3 Z", true, 0}}},
        {"lock.display",
         {{"M3.5 4 H20.5 V16 H3.5 Z", false, 1.8},
          {"M9 20 H15 M12 16 V20", false, 1.8},
          {"M10.2 9.8 V8.6 A1.8 1.8 0 0 1 13.8 8.6 V9.8", false, 1.4},
          {"M9.2 9.6 H14.8 V13.4 H9.2 Z", true, 0}}},
        {"rectangle.righthalf.inset.filled.arrow.right",
         {{"M3 5 H21 V19 H3 Z", false, 1.8},
          {"M13.5 7.5 H18.5 V16.5 H13.5 Z", true, 0},
          {"M5.5 12 H11 M8.8 9.6 L11.2 12 L8.8 14.4", false, 1.6}}},
        {"list.clipboard",
         {{"M6.5 4.5 H17.5 A1.5 1.5 0 0 1 19 6 V20 A1.5 1.5 0 0 1 17.5 21.5 H6.5 A1.5 1.5 0 0 1 5 20 V6 "
           "A1.5 1.5 0 0 1 6.5 4.5 Z",
           false, 1.8},
          {"M9 3 H15 V6 H9 Z", true, 0},
          {"M8.5 10.5 H15.5 M8.5 14 H15.5 M8.5 17.5 H13", false, 1.6}}},
        {"text.cursor",
         {{"M9 4 Q12 4 12 6.5 Q12 4 15 4 M9 20 Q12 20 12 17.5 Q12 20 15 20 M12 6.5 V17.5", false, 1.8},
          {"M10 12 H14", false, 1.6}}},
        {"lock.shield",
         {{"M12 2.5 L19.5 5.5 V11 C19.5 16 16.3 19.6 12 21.5 C7.7 19.6 4.5 16 4.5 11 V5.5 Z", false, 1.8},
          {"M10.2 11 V9.6 A1.8 1.8 0 0 1 13.8 9.6 V11", false, 1.4},
          {"M9.2 10.8 H14.8 V15 H9.2 Z", true, 0}}},
        {"gearshape",
         {{"M18.8 12 A6.8 6.8 0 1 1 18.79 11.9 Z", false, 2.2},
          {"M18.8 12 L21.4 12 M16.81 16.81 L18.65 18.65 M12 18.8 L12 21.4 M7.19 16.81 L5.35 18.65 "
           "M5.2 12 L2.6 12 M7.19 7.19 L5.35 5.35 M12 5.2 L12 2.6 M16.81 7.19 L18.65 5.35",
           false, 3},
          {"M14.6 12 A2.6 2.6 0 1 1 14.59 11.9 Z", false, 1.8}}},
        {"ladybug",
         {{"M5.5 13.5 A6.5 7 0 1 0 18.5 13.5 A6.5 7 0 1 0 5.5 13.5 Z", false, 1.8},
          {"M8.4 7.9 A3.7 3.3 0 0 1 15.6 7.9", false, 1.8},
          {"M12 7 V20.3", false, 1.5},
          {"M9.5 5.2 L8 3 M14.5 5.2 L16 3", false, 1.5},
          {"M5.8 11 L3 9.6 M5.6 15.4 L2.8 16 M18.2 11 L21 9.6 M18.4 15.4 L21.2 16", false, 1.5},
          {"M9.1 10.9 A1.1 1.1 0 1 1 9.09 10.9 Z M14.9 10.9 A1.1 1.1 0 1 1 14.89 10.9 Z "
           "M9.1 15.4 A1.1 1.1 0 1 1 9.09 15.4 Z M14.9 15.4 A1.1 1.1 0 1 1 14.89 15.4 Z",
           true, 0}}},
        {"info.circle",
         {{"M12 2.5 A9.5 9.5 0 1 1 11.99 2.5 Z", false, 1.8},
          {"M12 6.5 A1.3 1.3 0 1 1 11.99 6.5 Z", true, 0},
          {"M12 11 V17", false, 2.2}}},
        {"arrow.down.circle",
         {{"M12 2.5 A9.5 9.5 0 1 1 11.99 2.5 Z", false, 1.8},
          {"M12 7 V16.5", false, 2},
          {"M8 12.8 L12 16.8 L16 12.8", false, 2}}},
        {"arrow.up.circle.fill",
         {{"M12 2.5 A9.5 9.5 0 1 1 11.99 2.5 Z", true, 0},
          {"M12 17 V7.5", false, 2.2, true},
          {"M8 11.3 L12 7.3 L16 11.3", false, 2.2, true}}},
        {"arrow.down.circle.fill",
         {{"M12 2.5 A9.5 9.5 0 1 1 11.99 2.5 Z", true, 0},
          {"M12 7 V16.5", false, 2.2, true},
          {"M8 12.7 L12 16.7 L16 12.7", false, 2.2, true}}},
        {"xmark.circle.fill",
         {{"M12 2.5 A9.5 9.5 0 1 1 11.99 2.5 Z", true, 0},
          {"M8.6 8.6 L15.4 15.4 M15.4 8.6 L8.6 15.4", false, 2.2, true}}},
        {"slash.circle.fill",
         {{"M12 2.5 A9.5 9.5 0 1 1 11.99 2.5 Z", true, 0}, {"M7.6 16.4 L16.4 7.6", false, 2.4, true}}},
        {"exclamationmark.circle.fill",
         {{"M12 2.5 A9.5 9.5 0 1 1 11.99 2.5 Z", true, 0},
          {"M12 6.8 V13.2", false, 2.4, true},
          {"M12 16.9 L12 17", false, 2.8, true}}},
        {"arrow.clockwise",
         {{"M19.5 12 A7.5 7.5 0 1 1 16.82 6.25", false, 2}, {"M17.3 3.5 L18 7.2 L14.2 7.2", false, 2}}},
        {"rectangle.portrait.and.arrow.right",
         {{"M13 7.5 V5 A1.5 1.5 0 0 0 11.5 3.5 H5.5 A1.5 1.5 0 0 0 4 5 V19 A1.5 1.5 0 0 0 5.5 20.5 H11.5 "
           "A1.5 1.5 0 0 0 13 19 V16.5",
           false, 1.8},
          {"M9 12 H20.5", false, 2},
          {"M17 8.5 L20.5 12 L17 15.5", false, 2}}},
        {"arrow.right.circle",
         {{"M12 2.5 A9.5 9.5 0 1 1 11.99 2.5 Z", false, 1.8},
          {"M7 12 H16.5", false, 2},
          {"M12.8 8 L16.8 12 L12.8 16", false, 2}}},
        {"arrow.triangle.2.circlepath",
         {{"M5 11 A7 7 0 0 1 17.5 7", false, 2},
          {"M18.2 3.6 L18.2 7.6 L14.2 7.6", false, 2},
          {"M19 13 A7 7 0 0 1 6.5 17", false, 2},
          {"M5.8 20.4 L5.8 16.4 L9.8 16.4", false, 2}}},
        {"minus.circle", {{"M12 2.5 A9.5 9.5 0 1 1 11.99 2.5 Z", false, 1.8}, {"M7.5 12 H16.5", false, 2}}},
        {"macbook.and.iphone",
         {{"M3.5 15.5 V6 A1.5 1.5 0 0 1 5 4.5 H16 A1.5 1.5 0 0 1 17.5 6 V8", false, 1.7},
          {"M1.5 17.5 H13", false, 1.9},
          {"M16 10 H21 A1 1 0 0 1 22 11 V19.5 A1 1 0 0 1 21 20.5 H16 A1 1 0 0 1 15 19.5 V11 A1 1 0 0 1 16 10 "
           "Z",
           false, 1.6},
          {"M17.8 18.5 H19.2", false, 1.4}}},
        // The notch drop panel: what a drag carries, the targets and the unconfirmed outcome.
        {"doc.on.doc",
         {{"M8.5 6.5 V4.5 A1.5 1.5 0 0 1 10 3 H17 L20.5 6.5 V15.5 A1.5 1.5 0 0 1 19 17 H16.5", false, 1.7},
          {"M5 7 H12.5 L16 10.5 V19.5 A1.5 1.5 0 0 1 14.5 21 H5 A1.5 1.5 0 0 1 3.5 19.5 V8.5 A1.5 1.5 0 0 1 5 7 Z",
           false, 1.7}}},
        {"text.alignleft", {{"M4 6 H20 M4 10 H14 M4 14 H20 M4 18 H12", false, 2}}},
        {"laptopcomputer",
         {{"M5 5 H19 A1.5 1.5 0 0 1 20.5 6.5 V15.5 H3.5 V6.5 A1.5 1.5 0 0 1 5 5 Z", false, 1.8},
          {"M1.5 17.6 H22.5 Q22.5 19.5 20.5 19.5 H3.5 Q1.5 19.5 1.5 17.6 Z", true, 0}}},
        {"desktopcomputer",
         {{"M3 4.5 H21 A1 1 0 0 1 22 5.5 V15.5 A1 1 0 0 1 21 16.5 H3 A1 1 0 0 1 2 15.5 V5.5 A1 1 0 0 1 3 4.5 Z",
           false, 1.8},
          {"M10 16.5 L9.5 20 M14 16.5 L14.5 20 M8 20 H16", false, 1.8}}},
        {"photo",
         {{"M4.5 4.5 H19.5 A1.5 1.5 0 0 1 21 6 V18 A1.5 1.5 0 0 1 19.5 19.5 H4.5 A1.5 1.5 0 0 1 3 18 V6 "
           "A1.5 1.5 0 0 1 4.5 4.5 Z",
           false, 1.8},
          {"M3.5 17 L9 11.5 L13 15.5 L15.5 13 L20.5 18", false, 1.8},
          {"M16 7.4 A1.7 1.7 0 1 1 15.99 7.4 Z", true, 0}}},
        {"link",
         {{"M11 7.2 L13.2 5 A3.9 3.9 0 0 1 18.7 10.5 L16.5 12.7", false, 2},
          {"M13 16.8 L10.8 19 A3.9 3.9 0 0 1 5.3 13.5 L7.5 11.3", false, 2},
          {"M9.6 14.4 L14.4 9.6", false, 2}}},
        {"square.grid.2x2",
         {{"M4 4 H10.5 V10.5 H4 Z M13.5 4 H20 V10.5 H13.5 Z M4 13.5 H10.5 V20 H4 Z M13.5 13.5 H20 V20 H13.5 Z",
           false, 1.8}}},
        {"clock.badge.questionmark",
         {{"M10.5 2.5 A8 8 0 1 1 10.49 2.5 Z", false, 1.8},
          {"M10.5 6 V10.5 L13.5 12.5", false, 1.8},
          {"M17.5 10.8 A6.7 6.7 0 1 1 17.49 10.8 Z", true, 0, true},
          {"M17.5 12 A5.5 5.5 0 1 1 17.49 12 Z", true, 0},
          {"M15.6 15.9 A1.9 1.9 0 1 1 18.3 17.6 Q17.5 18 17.5 19", false, 1.5, true},
          {"M17.5 20.9 L17.5 21", false, 1.7, true}}},
        // The Lock & Login pane's checklist and its helper menu.
        {"gearshape.2",
         {{"M13.6 9 A4.6 4.6 0 1 1 13.59 8.9 Z", false, 1.8},
          {"M13.6 9 L15.4 9 M12.25 12.25 L13.52 13.52 M9 13.6 L9 15.4 M5.75 12.25 L4.48 13.52 "
           "M4.4 9 L2.6 9 M5.75 5.75 L4.48 4.48 M9 4.4 L9 2.6 M12.25 5.75 L13.52 4.48",
           false, 2.4},
          {"M10.6 9 A1.6 1.6 0 1 1 10.59 8.9 Z", false, 1.4},
          {"M20.4 16.5 A3.4 3.4 0 1 1 20.39 16.4 Z", false, 1.6},
          {"M20.4 16.5 L21.8 16.5 M17 19.9 L17 21.3 M13.6 16.5 L12.2 16.5 M17 13.1 L17 11.7", false, 2},
          {"M18 16.5 A1 1 0 1 1 17.99 16.4 Z", true, 0}}},
        {"person.badge.key",
         {{"M11 4 A3.6 3.6 0 1 1 10.99 4 Z", false, 1.8},
          {"M3.5 20 C3.5 15.5 6.5 13 10 13 C11.4 13 12.6 13.3 13.6 13.9", false, 1.8},
          {"M19 13.2 A2.4 2.4 0 1 1 18.99 13.2 Z", false, 1.6},
          {"M17.5 17.4 L15 20.6 M15.9 19.4 L17.1 20.4", false, 1.6}}},
        {"doc",
         {{"M6.5 3 H14 L19 8 V19.5 A1.5 1.5 0 0 1 17.5 21 H6.5 A1.5 1.5 0 0 1 5 19.5 V4.5 A1.5 1.5 0 0 1 6.5 3 Z",
           false, 1.8},
          {"M13.5 3.2 V8.5 H18.8", false, 1.8}}},
        {"folder", {{"M3 6.5 A1.5 1.5 0 0 1 4.5 5 H9.2 L11.2 7.2 H19.5 A1.5 1.5 0 0 1 21 8.7 V17.5 A1.5 1.5 0 0 1 19.5 19 H4.5 A1.5 1.5 0 0 1 3 17.5 Z", false, 1.8}}},
        {"folder.fill", {{"M3 6.5 A1.5 1.5 0 0 1 4.5 5 H9.2 L11.2 7.2 H19.5 A1.5 1.5 0 0 1 21 8.7 V17.5 A1.5 1.5 0 0 1 19.5 19 H4.5 A1.5 1.5 0 0 1 3 17.5 Z", true, 0}}},
        {"folder.badge.plus",
         {{"M3 6.5 A1.5 1.5 0 0 1 4.5 5 H9.2 L11.2 7.2 H19.5 A1.5 1.5 0 0 1 21 8.7 V11.5 M12.5 19 H4.5 A1.5 1.5 0 0 1 "
           "3 17.5 Z",
           false, 1.8},
          {"M18 13.5 V20.5 M14.5 17 H21.5", false, 2}}},
        {"externaldrive",
         {{"M3.5 13 L6.2 6.2 A1.5 1.5 0 0 1 7.6 5.2 H16.4 A1.5 1.5 0 0 1 17.8 6.2 L20.5 13 V17.5 A1.5 1.5 0 0 1 19 "
           "19 H5 A1.5 1.5 0 0 1 3.5 17.5 Z",
           false, 1.8},
          {"M3.5 13 H20.5", false, 1.6},
          {"M16.8 16 L16.9 16", false, 2.4}}},
        {"externaldrive.connected.to.line.below",
         {{"M4 10 L6.1 4.6 A1.4 1.4 0 0 1 7.4 3.7 H16.6 A1.4 1.4 0 0 1 17.9 4.6 L20 10 V13.3 A1.4 1.4 0 0 1 18.6 "
           "14.7 H5.4 A1.4 1.4 0 0 1 4 13.3 Z",
           false, 1.7},
          {"M4 10 H20", false, 1.5},
          {"M16.6 12.4 L16.7 12.4", false, 2.2},
          {"M12 14.7 V19.5 M3 19.5 H21", false, 1.7}}},
        {"ellipsis", {{"M5.5 12 L5.5 12.05 M12 12 L12 12.05 M18.5 12 L18.5 12.05", false, 3}}},
        {"pause.circle",
         {{"M12 2.5 A9.5 9.5 0 1 1 11.99 2.5 Z", false, 1.6}, {"M10 8.5 V15.5 M14 8.5 V15.5", false, 2}}},
        {"play.circle",
         {{"M12 2.5 A9.5 9.5 0 1 1 11.99 2.5 Z", false, 1.6}, {"M10 8.2 L16 12 L10 15.8 Z", true, 0}}},
        {"trash",
         {{"M4 6.5 H20", false, 1.8},
          {"M9 6.5 V4.5 H15 V6.5", false, 1.6},
          {"M6 6.5 L7 20 H17 L18 6.5", false, 1.8},
          {"M10 10 V16.5 M14 10 V16.5", false, 1.6}}},
        {"ellipsis.circle",
         {{"M12 2.5 A9.5 9.5 0 1 1 11.99 2.5 Z", false, 1.6},
          {"M7.5 12 L7.5 12.05 M12 12 L12 12.05 M16.5 12 L16.5 12.05", false, 2.6}}},
    };
    // The reference stays good until the program ends, because the table is a function-local
    // static. It is built on the first call, and C++ makes other threads wait while that happens.
    // Being const, it can be read from several threads afterwards without a lock.
    return table;
}

}  // namespace

// Hands out a copy of the parts, so a caller may keep or change them without touching the table.
// The price is one vector copy for each lookup, including those that merely ask whether a name
// exists.
std::optional<std::vector<SymbolPath>> SymbolTable::glyph(std::string_view name) {
    // Plain search from the top, so the first row wins if a name is listed twice, and the later
    // row would never be drawn. The cost grows with the length of the table, and an unknown name
    // pays for all of it.
    for (const Glyph& glyph : glyphs()) {
        // The match is exact, including case and dots: "lock.open" and "lock.open.fill" are
        // separate rows, and "Lock.open" finds neither. Nothing falls back from a filled variant
        // to the plain one.
        if (glyph.name == name)
            return glyph.paths;
    }
    // An empty name ends here too, as no row has one. None is kept apart from a glyph without
    // parts, and callers rely on that: SymbolPainter::draw() returns false for it, and
    // SymbolGlyph::known() reports it.
    return std::nullopt;
}

// Names come in table order, not sorted. The vector is new on each call, but the views in it point
// at the literals and remain valid after it is gone.
std::vector<std::string_view> SymbolTable::names() {
    std::vector<std::string_view> result;
    for (const Glyph& glyph : glyphs())
        result.push_back(glyph.name);
    return result;
}

// Gives a view the parts of a symbol in a form that QML script can read: a list of maps, empty for
// an unknown name. It differs from has() in that it remembers and logs unknown names, which is why
// it is not const.
QVariantList Symbols::paths(const QString& name) {
    // toStdString() converts to UTF-8, the same encoding SymbolGlyph uses for its lookup, so both
    // find the same row. The temporary string lives until the end of this statement, which is long
    // enough for the comparison.
    const auto glyph = SymbolTable::glyph(name.toStdString());
    if (!glyph) {
        // An empty name stays quiet, as a view may simply have no symbol to show. Other unknown
        // names are logged the first time: a binding can run this again and again, and without the
        // set each run would repeat the message.
        if (!name.isEmpty() && !reportedUnknown_.contains(name)) {
            reportedUnknown_.insert(name);
            platform::Logger("app.ferrovel.app", "design").error("no symbol named {}", name.toStdString());
        }
        // An empty list lets the caller loop over the result without a check of its own. To tell
        // an unknown name from a symbol, it has to ask has().
        return {};
    }
    QVariantList result;
    // The order of the table is kept, so a cutout still follows the parts it cuts. For
    // "checkmark.circle.fill" the list has two maps: first the disc with filled true and lineWidth
    // 0, then the check mark with filled false, lineWidth 2.2 and cutout true.
    for (const SymbolPath& path : *glyph) {
        // The keys are the contract with the script that reads them: QML looks them up by text, so
        // a renamed key yields undefined there instead of a build error. The length is passed with
        // the data, so the text need not end in a null character. The path text goes out unparsed,
        // and unreadable data is not noticed here.
        result.append(QVariantMap{
            {QStringLiteral("data"),
             QString::fromUtf8(path.data.data(), static_cast<qsizetype>(path.data.size()))},
            {QStringLiteral("filled"), path.filled},
            {QStringLiteral("lineWidth"), path.lineWidth},
            {QStringLiteral("cutout"), path.cutout},
        });
    }
    return result;
}

bool Symbols::has(const QString& name) const {
    // Tests the name alone, as SymbolGlyph::known() does, and logs nothing, so it suits asking
    // before choosing a symbol. True does not mean that each part's path data can be read, since
    // that shows only when the part is drawn.
    return SymbolTable::glyph(name.toStdString()).has_value();
}

}  // namespace ferrovel
