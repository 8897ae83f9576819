// Helpers for the tests of the device settings and device finder windows:
// widgets by object name, a recorder of the warning-box seam, and pictures
// saved under <build>/screens/ with a measure of how dark they are.
#pragma once

#include <QDir>
#include <QImage>
#include <QString>
#include <QStringList>
#include <QWidget>

namespace dev_test {

// The child widget called `name`; a missing widget ends the test program,
// since every later step would act on nothing.
template <typename T>
T* find(QWidget* parent, const char* name) {
    T* w = parent->findChild<T*>(QString::fromLatin1(name));
    if (!w) qFatal("no %s named %s", T::staticMetaObject.className(), name);
    return w;
}

// Stands in for the modal warning box: remembers "title|text" of each box.
struct warnings {
    QStringList shown;
    template <typename Dialog>
    void attach(Dialog& d) {
        d.show_warning = [this](QWidget*, const QString& title, const QString& text) {
            shown << title + QLatin1Char('|') + text;
        };
    }
    QString take_one() {
        if (shown.size() != 1) return QStringLiteral("<%1 boxes: %2>").arg(shown.size()).arg(shown.join(" / "));
        const QString s = shown.front();
        shown.clear();
        return s;
    }
};

inline QString screens_dir() {
    const QString dir = QStringLiteral(QIV_BINARY_DIR "/screens");
    QDir().mkpath(dir);
    return dir;
}

inline int luminance(QRgb c) { return (qRed(c) * 299 + qGreen(c) * 587 + qBlue(c) * 114) / 1000; }

// Share of the picture's pixels for which `pred` holds.
template <typename Pred>
double share(const QImage& img, Pred pred) {
    qint64 n = 0;
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x) n += pred(img.pixel(x, y)) ? 1 : 0;
    return double(n) / (double(img.width()) * img.height());
}

}  // namespace dev_test
