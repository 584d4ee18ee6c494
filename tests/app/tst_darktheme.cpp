// The window under a dark desktop theme (GTK's Adwaita dark through Qt's gtk3 platform
// theme): every text stands out from the pixels behind it, also where the window fixes one
// of the two colours (the grey value panel, the black and red values, the red hint).
#include "app/multilinebox.h"
#include "tests/support/contrast.h"
#include "tests/support/windowfixture.h"

#include <QGroupBox>
#include <QHash>
#include <QImage>
#include <QStyle>
#include <QStyleOptionGroupBox>

#include <cmath>
#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Where a control draws its text, in its own coordinates; empty: no text to read.
QRect textArea(QWidget *w)
{
    if (auto *l = qobject_cast<QLabel *>(w))
        return l->text().isEmpty() || !l->pixmap().isNull() ? QRect() : l->contentsRect();
    if (auto *e = qobject_cast<QLineEdit *>(w))
        return e->displayText().isEmpty() ? QRect() : e->rect().adjusted(3, 3, -3, -3);
    if (auto *b = qobject_cast<QPushButton *>(w))
        return b->text().isEmpty() ? QRect() : b->rect().adjusted(4, 4, -4, -4);
    if (auto *g = qobject_cast<QGroupBox *>(w)) {
        QStyleOptionGroupBox opt;
        opt.initFrom(g);
        opt.text = g->title();
        opt.subControls = QStyle::SC_GroupBoxLabel;
        return g->title().isEmpty()
                   ? QRect()
                   : g->style()->subControlRect(QStyle::CC_GroupBox, &opt, QStyle::SC_GroupBoxLabel, g);
    }
    if (auto *m = qobject_cast<MultiLineBox *>(w))
        return m->toPlainText().isEmpty() ? QRect() : m->viewport()->geometry().adjusted(2, 2, -2, -2);
    return {};
}

} // namespace

class tst_DarkTheme : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        if (QApplication::palette().color(QPalette::Window).lightness() >= 128)
            QSKIP("no dark palette from the gtk3 platform theme (Debian package qt6-gtk-platformtheme)");
    }

    // After a reply, the window grabbed: in each control's text area the most common colour
    // is the background, and the pixel farthest from it the glyphs' colour.
    void everyTextReadable()
    {
        WindowFixture f;
        QVERIFY(f.startWithSim({"--reg", "0=8000"}));
        ModalWatcher watcher;
        f.click("comDoOnce");
        QVERIFY(SimFixture::waitFor([&] { return f.text("txtValue_0") == QLatin1String("8.000"); }, 5000));
        QTest::qWait(100);
        const QImage shot = f.w->grab().toImage().convertToFormat(QImage::Format_RGB32);

        QStringList low;
        int checked = 0;
        for (QWidget *w : f.w->findChildren<QWidget *>()) {
            const QRect area = textArea(w) & w->visibleRegion().boundingRect();
            if (area.isEmpty() || !w->isVisibleTo(f.w.get()))
                continue;
            const QRect r = QRect(w->mapTo(f.w.get(), area.topLeft()), area.size()) & shot.rect();
            QHash<QRgb, int> counts;
            for (int y = r.top(); y <= r.bottom(); ++y)
                for (int x = r.left(); x <= r.right(); ++x)
                    ++counts[shot.pixel(x, y)];
            QRgb bg = 0;
            int most = 0;
            for (auto it = counts.cbegin(); it != counts.cend(); ++it) {
                if (it.value() > most) {
                    most = it.value();
                    bg = it.key();
                }
            }
            double best = 1;
            QRgb glyph = bg;
            for (auto it = counts.cbegin(); it != counts.cend(); ++it) {
                if (contrast(it.key(), bg) > best) {
                    best = contrast(it.key(), bg);
                    glyph = it.key();
                }
            }
            // Pure red reaches 4:1 at most on any light ground; the hint stays red on the
            // grey it has under the light default.
            const bool red = w->palette().color(w->foregroundRole()) == QColor(Qt::red);
            const double needed = red ? 3.0 : 4.5;
            ++checked;
            if (best < needed)
                low << QStringLiteral("%1: %2 on %3, %4:1")
                           .arg(w->objectName().isEmpty() ? QString::fromLatin1(w->metaObject()->className())
                                                          : w->objectName(),
                                QColor(glyph).name(), QColor(bg).name())
                           .arg(best, 0, 'f', 2);
        }
        QVERIFY2(checked >= 25, qPrintable(QString::number(checked)));
        QVERIFY2(low.isEmpty(), qPrintable(low.join(QLatin1String("; "))));
        QVERIFY(watcher.boxes.isEmpty());
    }

    // Each visible button's focus ring stands out from its face (Fusion's own, a darkened
    // highlight, reaches 1.9:1 on Adwaita-dark's face).
    void focusRingStandsOut()
    {
        WindowFixture f;
        f.startWithoutPort();
        f.w->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(f.w.get()));
        QStringList low;
        int checked = 0;
        for (QPushButton *b : f.w->findChildren<QPushButton *>()) {
            if (!b->isVisibleTo(f.w.get()) || b->visibleRegion().isEmpty())
                continue;
            ++checked;
            QString detail;
            if (focusRingContrast(b, &detail) < 3.0)
                low << detail;
        }
        QVERIFY2(checked >= 6, qPrintable(QString::number(checked)));
        QVERIFY2(low.isEmpty(), qPrintable(low.join(QLatin1String("; "))));
    }

    // The address hint has no bar of its own: around its text, the pixels are its frame's.
    void hintOnItsFramesBackground()
    {
        WindowFixture f;
        f.startWithoutPort();
        QLabel *hint = f.find<QLabel>("Label2_13");
        QWidget *frame = hint->parentWidget();
        const QImage shot = frame->grab().toImage().convertToFormat(QImage::Format_RGB32);
        const QRect r = hint->geometry();
        const QRgb ground = shot.pixel(r.left() - 2 > 0 ? r.left() - 2 : r.right() + 2, r.center().y());
        // The label's right end lies past its text.
        for (int y = r.top(); y <= r.bottom(); ++y)
            QCOMPARE(QColor(shot.pixel(r.right() - 2, y)).name(), QColor(ground).name());
        QVERIFY(!hint->autoFillBackground());
    }

    // The fixed colours themselves: the reading black on white, the labels beside it dark.
    void valuePanelKeepsItsColours()
    {
        WindowFixture f;
        f.startWithoutPort();
        QCOMPARE(f.w->PictureShow->palette().color(QPalette::Window), QColor(0xE0, 0xE0, 0xE0));
        for (QWidget *l :
             {static_cast<QWidget *>(f.w->lblValue[0]), static_cast<QWidget *>(f.w->lblDanWei[0])})
            QCOMPARE(l->palette().color(QPalette::WindowText), QColor(Qt::black));
        QCOMPARE(f.w->txtValue[0]->palette().color(QPalette::Base), QColor(Qt::white));
        QCOMPARE(f.w->txtValue[0]->palette().color(QPalette::Text), QColor(Qt::black));
        QCOMPARE(f.w->TXTSN->palette().color(QPalette::Text), QColor(Qt::black));
    }
};

namespace {

// GTK reads its theme only with a display open: without one, an Xvfb of the test's own, which
// picks a free display itself. Qt still draws offscreen.
pid_t startXvfb()
{
    if (!qEnvironmentVariableIsEmpty("DISPLAY"))
        return 0;
    int fds[2];
    if (pipe(fds) != 0)
        return 0;
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
        close(fds[0]);
        const QByteArray fd = QByteArray::number(fds[1]);
        execlp("Xvfb", "Xvfb", "-displayfd", fd.constData(), "-nolisten", "tcp", "-screen", "0", "640x480x24",
               static_cast<char *>(nullptr));
        _exit(127);
    }
    close(fds[1]);
    QByteArray number;
    char c;
    while (pid > 0 && read(fds[0], &c, 1) == 1 && c != '\n')
        number += c;
    close(fds[0]);
    if (number.isEmpty())
        return pid > 0 ? (kill(pid, SIGTERM), waitpid(pid, nullptr, 0), 0) : 0;
    qputenv("DISPLAY", ":" + number);
    return pid;
}

} // namespace

int main(int argc, char *argv[])
{
    // Before the application exists: the platform theme is chosen as it starts.
    qputenv("QT_QPA_PLATFORMTHEME", "gtk3");
    qputenv("GTK_THEME", "Adwaita:dark");
    const pid_t xvfb = startXvfb();
    int result;
    {
        QApplication app(argc, argv);
        app.setAttribute(Qt::AA_Use96Dpi, true);
        tst_DarkTheme t;
        QTEST_SET_MAIN_SOURCE_PATH
        result = QTest::qExec(&t, argc, argv);
    }
    if (xvfb > 0) {
        kill(xvfb, SIGTERM);
        waitpid(xvfb, nullptr, 0);
    }
    return result;
}

#include "tst_darktheme.moc"
