// Renders SVG pictures to PNG files at a given size; used by the build to
// make the icon folders and the splash picture from their vector sources.
//
//   qmr_render_svg WIDTH HEIGHT OUT_DIR SOURCE.svg [SOURCE.svg ...]

#include <cstdio>

#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QSvgRenderer>

int main(int argc, char** argv)
{
    if (argc < 5) {
        std::fprintf(stderr, "usage: %s WIDTH HEIGHT OUT_DIR SOURCE.svg...\n", argv[0]);
        return 2;
    }
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);  // text in a picture needs the font database
    const int width = QString(argv[1]).toInt();
    const int height = QString(argv[2]).toInt();
    const QDir out(QString::fromLocal8Bit(argv[3]));
    if (!out.mkpath(".")) {
        std::fprintf(stderr, "cannot make %s\n", argv[3]);
        return 1;
    }
    for (int i = 4; i < argc; ++i) {
        const QString source = QString::fromLocal8Bit(argv[i]);
        QSvgRenderer renderer(source);
        if (!renderer.isValid()) {
            std::fprintf(stderr, "cannot read %s\n", argv[i]);
            return 1;
        }
        QImage image(width, height, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        renderer.render(&painter);
        painter.end();
        const QString target = out.filePath(QFileInfo(source).completeBaseName() + ".png");
        if (!image.save(target, "PNG")) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(target));
            return 1;
        }
    }
    return 0;
}
