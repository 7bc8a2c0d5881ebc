// tirvo-flag-pictures: draws the flag badges' glyphs (every country the server names can
// give, and the globe) from the emoji font into PNG pictures, for the platforms whose fonts
// show a flag as two letters (Windows). Run on Linux with fonts-noto-color-emoji, and the
// pictures committed:
//     build/tools/flag-pictures/tirvo-flag-pictures src/app/flags
#include "core/utils/server_country.h"

#include <QDir>
#include <QFont>
#include <QFontInfo>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>

#include <cstdio>

namespace {

constexpr int kSide = 96; // the largest badge's glyph (0.62 of 64 px) twice over, and then some

bool draw(const QString &glyph, const QString &path)
{
    QImage image(kSide, kSide, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    QFont font(QStringLiteral("Noto Color Emoji"));
    font.setPixelSize(kSide * 3 / 4);
    painter.setFont(font);
    painter.drawText(QRect(0, 0, kSide, kSide), Qt::AlignCenter, glyph);
    painter.end();
    return image.save(path, "PNG");
}

} // namespace

int main(int argc, char *argv[])
{
    QGuiApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: tirvo-flag-pictures FOLDER\n");
        return 2;
    }
    if (QFontInfo(QFont(QStringLiteral("Noto Color Emoji"))).family() != QStringLiteral("Noto Color Emoji")) {
        std::fprintf(stderr, "tirvo-flag-pictures: the font Noto Color Emoji is missing (fonts-noto-color-emoji)\n");
        return 1;
    }
    const QDir folder(QString::fromLocal8Bit(argv[1]));
    QDir().mkpath(folder.path());
    QStringList names = tirvo::ServerCountry::knownCodes();
    for (const QString &code : std::as_const(names)) {
        if (!draw(tirvo::ServerCountry::flagEmojiFromIso(code), folder.filePath(code + QStringLiteral(".png"))))
            return 1;
    }
    if (!draw(tirvo::ServerCountry::flagEmojiFromIso(QString()), folder.filePath(QStringLiteral("globe.png"))))
        return 1;
    std::printf("%lld pictures in %s\n", static_cast<long long>(names.size() + 1), qPrintable(folder.path()));
    return 0;
}
