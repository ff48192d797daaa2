// Writes the program's icon into an icon theme folder at every size desktops ask for:
// <folder>/hicolor/<n>x<n>/apps/ferrovel.png. Run by the build; the desktop entry names the icon.
#include <QDir>
#include <QImage>
#include <QString>

#include <cstdio>

#include "FerrovelApp/Design/ApplicationIcon.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <icon theme folder>\n", argc > 0 ? argv[0] : "ferrovel-icon-theme");
        return 2;
    }
    const QDir root(QString::fromLocal8Bit(argv[1]));
    for (const int size : ferrovel::ApplicationIcon::sizes) {
        const QString folder = QStringLiteral("hicolor/%1x%1/apps").arg(size);
        const QString file = root.filePath(folder + QStringLiteral("/ferrovel.png"));
        if (!root.mkpath(folder) || !ferrovel::ApplicationIcon::image(size).save(file, "PNG")) {
            std::fprintf(stderr, "ferrovel-icon-theme: cannot write %s\n", file.toLocal8Bit().constData());
            return 1;
        }
    }
    return 0;
}
