#pragma once
// Window tests: a temporary program folder, the simulator on one of its COM links, the real
// window, and a watcher that answers the real message boxes and file dialogs.

#include "app/formstate.h"
#include "app/frmMain.h"
#include "tests/support/barepty.h"
#include "tests/support/simfixture.h"

#include <QAbstractButton>
#include <QApplication>
#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <functional>
#include <memory>

struct SeenBox
{
    QString title;
    QString text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QMessageBox::StandardButtons buttons;
};

// While it lives, every modal QMessageBox is recorded and answered with `answer` (Ok by
// default; the first button it has otherwise), and every QFileDialog is handed to
// onFileDialog (which must accept or reject it; the default rejects).
class ModalWatcher : public QObject
{
public:
    explicit ModalWatcher(QObject *parent = nullptr) : QObject(parent)
    {
        m_timer.setInterval(5);
        QObject::connect(&m_timer, &QTimer::timeout, this, [this] { poll(); });
        m_timer.start();
    }

    QList<SeenBox> boxes;
    QMessageBox::StandardButton answer = QMessageBox::Ok;
    std::function<void(QFileDialog *)> onFileDialog;
    // Called with each box before it is answered (e.g. to check that a timer is stopped).
    std::function<void(QMessageBox *)> onBox;

    QStringList texts() const
    {
        QStringList t;
        for (const auto &b : boxes)
            t << b.text;
        return t;
    }

private:
    void poll()
    {
        QWidget *w = QApplication::activeModalWidget();
        if (!w)
            return;
        if (auto *box = qobject_cast<QMessageBox *>(w)) {
            if (m_seen.contains(box))
                return;
            m_seen << box;
            boxes << SeenBox{box->windowTitle(), box->text(), box->icon(), box->standardButtons()};
            if (onBox)
                onBox(box);
            QAbstractButton *b = box->button(answer);
            if (!b && !box->buttons().isEmpty())
                b = box->buttons().first();
            if (b)
                b->click();
            else
                box->done(0);
        } else if (auto *fd = qobject_cast<QFileDialog *>(w)) {
            if (m_seen.contains(fd))
                return;
            m_seen << fd;
            if (onFileDialog)
                onFileDialog(fd);
            else
                fd->reject();
        }
    }

    QTimer m_timer;
    QList<QPointer<QWidget>> m_seen;
};

class WindowFixture
{
public:
    QTemporaryDir dir;
    SimFixture sim;
    std::unique_ptr<frmMain> w;

    ~WindowFixture()
    {
        w.reset(); // close the port before the simulator goes
        sim.stop();
    }

    // comm.set selects COM<com> at 19200, the simulator serves that link, the window opens.
    bool startWithSim(const QStringList &simArgs = {}, int com = 3)
    {
        writeCommSet(dir.path(), com, 19200);
        if (!sim.start(dir.path(), com, simArgs))
            return false;
        open();
        return w->state().PortReady;
    }

    // comm.set selects COM<com> at 19200, linked to a bare pty the test answers on.
    bool startWithPty(const BarePty &pty, int com = 3)
    {
        writeCommSet(dir.path(), com, 19200);
        if (!pty.linkAs(dir.path(), com))
            return false;
        open();
        return w->state().PortReady;
    }

    // comm.set names no listed port: the window opens with the port closed.
    void startWithoutPort()
    {
        writeCommSet(dir.path(), 20, 9600);
        open();
    }

    void open()
    {
        w = std::make_unique<frmMain>(dir.path());
        w->show();
        QTest::qWait(1);
    }

    template <class T = QWidget> T *find(const QString &name) const { return w->findChild<T *>(name); }
    QString text(const QString &name) const
    {
        QObject *o = w->findChild<QObject *>(name);
        return o ? o->property("text").toString() : QString();
    }
    void setText(const QString &name, const QString &t)
    {
        if (QObject *o = w->findChild<QObject *>(name))
            o->setProperty("text", t);
    }
    void click(const QString &name)
    {
        if (auto *b = find<QAbstractButton>(name))
            b->click();
    }
    const FormState &st() const { return w->state(); }

    // Sends a search as a marker and waits for it on the line; returns everything the
    // simulator received before it, so a refused request shows up as nothing at all.
    QByteArray bytesBeforeSearch()
    {
        static const QByteArray marker = QByteArray::fromHex("FA25050100 02894B00");
        setText(QStringLiteral("txtStationID"), QStringLiteral("1"));
        const int before = int(sim.receivedBytes().size());
        click(QStringLiteral("cmdAutoSearch"));
        if (!SimFixture::waitFor([&] { return sim.receivedBytes().endsWith(marker); }, 5000))
            return "search not seen";
        const QByteArray all = sim.receivedBytes();
        return all.left(std::max(before, int(all.size()) - int(marker.size())));
    }
};
