#pragma once
#include <QIcon>
#include <QImage>

#include <array>

namespace ferrovel {

// The program's icon: the mark on its dark rounded tile, as task lists, menus and title bars show it.
// Every window carries it (the application's window icon), and the build writes it into the icon
// theme the desktop entry names.
namespace ApplicationIcon {

// The sizes desktops ask an icon theme for.
inline constexpr std::array<int, 8> sizes{16, 22, 24, 32, 48, 64, 128, 256};

// The icon `size` pixels square, on a clear ground.
QImage image(int size);
// The icon at every size in `sizes`.
QIcon icon();

}  // namespace ApplicationIcon

}  // namespace ferrovel
