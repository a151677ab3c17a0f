// velmar-artwork: draws the pictures of the Velmar window into a folder, one style for all.
// Run once after a change and commit the PNG files: velmar-artwork gui/resources
// With --icons it draws the application icon instead, in the sizes of a hicolor icon theme
// (<folder>/<size>x<size>/apps/<name>.png); the build does that for the package.
#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

#include <cstdio>

namespace {

// Shared by the normal button's lower gradient colour, the highlighted file button's border and
// the selected arrow's background.
const QColor accent(45, 99, 167);
const QColor frame(165, 172, 178);

// One colour set per button state; textShift moves the label down by that many pixels, 1 for the
// pressed state.
struct Shades {
    QColor top;
    QColor bottom;
    QColor border;
    int textShift;
};

const Shades startNormal{QColor(70, 136, 214), accent, QColor(33, 74, 128), 0};
const Shades startHover{QColor(96, 160, 234), QColor(62, 122, 196), QColor(40, 88, 150), 0};
const Shades startPressed{QColor(38, 86, 146), QColor(28, 64, 112), QColor(22, 50, 88), 1};

// Transparent premultiplied ARGB, so whatever is left unpainted stays see-through in the saved
// PNG.
QImage blank(int width, int height)
{
    QImage image(width, height, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    return image;
}

QImage startButton(const QString &label, const Shades &shades)
{
    QImage image = blank(115, 55);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);

    // The half-pixel offset puts the 1-pixel border on pixel centres, leaving a 2.5-pixel margin
    // inside the 115x55 image.
    const QRectF body(2.5, 2.5, 110, 50);
    QLinearGradient gradient(body.topLeft(), body.bottomLeft());
    gradient.setColorAt(0, shades.top);
    gradient.setColorAt(1, shades.bottom);
    p.setPen(QPen(shades.border, 1));
    p.setBrush(gradient);
    p.drawRoundedRect(body, 12, 12);

    // Bold text 20 pixels high in the named font; if that font is missing, Qt substitutes another.
    QFont font(QStringLiteral("WenQuanYi Micro Hei"));
    font.setPixelSize(20);
    font.setBold(true);
    p.setFont(font);
    p.setPen(Qt::white);
    // The label is centred in the body, and the pressed shades lower it by one pixel.
    p.drawText(body.translated(0, shades.textShift), Qt::AlignCenter, label);
    return image;
}

QImage chooseFile(const QColor &background, const QColor &border, int shift)
{
    QImage image = blank(30, 27);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(border, 1));
    p.setBrush(background);
    // The 0.5 offsets with a 29x26 rectangle keep the 1-pixel border inside the 30x27 image.
    p.drawRoundedRect(QRectF(0.5, 0.5, 29, 26), 2, 2);

    // Only the folder moves; the pressed variant passes 1 so the folder shifts down while the
    // frame stays put.
    p.translate(0, shift);
    QPainterPath folder;
    folder.moveTo(6, 8.5);
    folder.lineTo(12, 8.5);
    folder.lineTo(14, 10.5);
    folder.lineTo(24, 10.5);
    folder.lineTo(24, 20.5);
    folder.lineTo(6, 20.5);
    folder.closeSubpath();
    p.setPen(QPen(QColor(176, 124, 28), 1));
    p.setBrush(QColor(240, 184, 64));
    p.drawPath(folder);
    p.setBrush(QColor(252, 210, 110));
    // The lighter rectangle painted over the lower part of the outline forms the folder's front
    // flap.
    p.drawRect(QRectF(6, 12.5, 18, 8));
    return image;
}

QImage dropDownArrow(const QColor &background, const QColor &arrow)
{
    QImage image = blank(20, 27);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    // Fills the whole image with the background, unlike the buttons, whose corners stay
    // transparent.
    p.fillRect(image.rect(), background);
    QPen pen(arrow, 1.8);
    pen.setCapStyle(Qt::RoundCap);
    pen.setJoinStyle(Qt::RoundJoin);
    p.setPen(pen);
    // Three points form a chevron reaching 4 units either side of x = 10 and 4 units down to its
    // tip.
    const QPointF chevron[] = {{6, 11.5}, {10, 15.5}, {14, 11.5}};
    p.drawPolyline(chevron, 3);
    return image;
}

// A device with a chip, and an arrow bringing new firmware down into it.
QImage appIcon(int size)
{
    QImage image = blank(size, size);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    // Everything below is drawn in a 256-unit square and scaled, so at size 16 each unit is 0.0625
    // pixels.
    p.scale(size / 256.0, size / 256.0);

    const QRectF body(16, 16, 224, 224);
    QLinearGradient gradient(body.topLeft(), body.bottomLeft());
    gradient.setColorAt(0, startNormal.top);
    gradient.setColorAt(1, startNormal.bottom);
    p.setPen(QPen(startNormal.border, 4));
    p.setBrush(gradient);
    p.drawRoundedRect(body, 44, 44);

    const QRectF chip(70, 112, 116, 92);
    QPen pins(QColor(220, 232, 246), 8);
    pins.setCapStyle(Qt::RoundCap);
    p.setPen(pins);
    for (int i = 0; i < 4; i++) {
        // Pins stand at x = 88, 114.6, 141.2 and 167.8, inside the chip's 70 to 186 span, and hang
        // 16 units below its bottom edge at 204.
        const qreal x = chip.left() + 18 + i * 26.6;
        p.drawLine(QPointF(x, chip.bottom()), QPointF(x, chip.bottom() + 16));
    }
    // The chip is drawn after the pins, so it covers the round caps that reach 4 units up into it.
    p.setPen(QPen(startNormal.border, 4));
    p.setBrush(QColor(34, 40, 48));
    p.drawRoundedRect(chip, 10, 10);

    // The arrow runs from y = 36 down to its tip at 150, which lies over the chip's top edge at
    // 112; drawn last, it sits in front of the chip.
    QPainterPath arrow;
    arrow.moveTo(114, 36);
    arrow.lineTo(142, 36);
    arrow.lineTo(142, 92);
    arrow.lineTo(170, 92);
    arrow.lineTo(128, 150);
    arrow.lineTo(86, 92);
    arrow.lineTo(114, 92);
    arrow.closeSubpath();
    p.setPen(QPen(QColor(34, 40, 48), 4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(QColor(255, 196, 64));
    p.drawPath(arrow);
    return image;
}

int drawIcons(const QDir &out, const QString &name)
{
    // Eight square sizes; the first failure returns 1, leaving the sizes already written in place.
    for (int size : {16, 22, 24, 32, 48, 64, 128, 256}) {
        const QString folder = QStringLiteral("%1x%1/apps").arg(size);
        const QString path = out.filePath(folder + QLatin1Char('/') + name + QStringLiteral(".png"));
        // mkpath creates "<size>x<size>/apps" below the output folder, and the output folder too
        // if it is missing.
        if (!out.mkpath(folder) || !appIcon(size).save(path, "PNG")) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
            return 1;
        }
    }
    return 0;
}

} // namespace

int main(int argc, char *argv[])
{
    // Uses the offscreen platform unless one is set, so the tool runs without a display;
    // QGuiApplication is still needed for fonts and painting.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    // The icon mode needs exactly three arguments after the program name; anything else except a
    // single folder gets the usage text.
    if (argc == 4 && QByteArray(argv[1]) == "--icons")
        return drawIcons(QDir(QString::fromLocal8Bit(argv[2])), QString::fromLocal8Bit(argv[3]));
    if (argc != 2) {
        std::fprintf(stderr, "Usage: %s <output folder>\n       %s --icons <icon theme folder> <icon name>\n",
                     argv[0], argv[0]);
        // Exit status 2 for bad usage, 1 when a file can't be written.
        return 2;
    }
    // This folder isn't created here, so if it doesn't exist each save fails and the tool returns
    // 1.
    const QDir out(QString::fromLocal8Bit(argv[1]));

    // Every picture is drawn before the first is saved; the loop below stops at the first failed
    // save.
    const struct {
        const char *file;
        QImage image;
    } pictures[] = {
        {"Button.png", startButton(QStringLiteral("开始"), startNormal)},
        {"IsButton.png", startButton(QStringLiteral("开始"), startHover)},
        {"ClickButton.png", startButton(QStringLiteral("开始"), startPressed)},
        {"ENButton.png", startButton(QStringLiteral("Start"), startNormal)},
        {"ENIsButton.png", startButton(QStringLiteral("Start"), startHover)},
        {"ENClickButton.png", startButton(QStringLiteral("Start"), startPressed)},
        {"ChoseFile.png", chooseFile(Qt::white, frame, 0)},
        {"IsChoseFile.png", chooseFile(QColor(229, 241, 251), accent, 0)},
        {"ChoseFileClick.png", chooseFile(QColor(204, 228, 247), accent, 1)},
        {"XL.png", dropDownArrow(QColor(236, 237, 239), QColor(90, 96, 102))},
        {"XLChose.png", dropDownArrow(accent, Qt::white)},
    };
    for (const auto &picture : pictures) {
        const QString path = out.filePath(QString::fromLatin1(picture.file));
        if (!picture.image.save(path, "PNG")) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
            return 1;
        }
    }
    return 0;
}
