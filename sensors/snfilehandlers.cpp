// Saving the read-back serial numbers to a file and importing such a file.
#include "app/frmMain.h"
#include "app/multilinebox.h"
#include "app/safefile.h"
#include "link/numtext.h"
#include "sensors/sensorframes.h"
#include "sensors/snfile.h"
#include "sensors/writeframe.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QLineEdit>

namespace {

using snfile::kBadFile;
// Far beyond any serial-number file (a million lines fit); keeps a device or a huge file
// from filling the memory. What lies beyond counts as the end of the data.
constexpr qint64 kReadLimit = qint64(64) << 20;

} // namespace

void frmMain::cmdSaveSn_Click()
{
    const QString filter = QStringLiteral("txt (*.txt)");
    const sensorframes::BoxNumber position = sensorframes::seriesPosition(txtSensorid2->text());
    if (!position.ok()) {
        MsgBox(position.error);
        return;
    }
    const double box = position.value;
    QString dialogTitle;
    const QString chosen = saveFileDialog(filter, &dialogTitle);
    if (chosen.isEmpty())
        return; // cancelled: no file, and the count and the box stay as they were
    const QString path = snfile::withTxtSuffix(chosen);
    // The dialog asked about the name chosen, not about the one with the suffix.
    if (path != chosen && QFileInfo::exists(path)) {
        const QString question =
            QCoreApplication::translate("QFileDialog", "%1 already exists.\nDo you want to replace it?")
                .arg(QFileInfo(path).fileName());
        if (MsgBox(question, dialogTitle, QMessageBox::Yes | QMessageBox::No, QMessageBox::Warning) !=
            QMessageBox::Yes)
            return;
    }

    // The read-back leaves the box one above the last position read.
    const double value = box > 1 ? box - 1 : box;
    const auto count = qint16(numtext::wholePart(value)); // 0 to 23

    QStringList entries;
    for (int i = 1; i <= count && i < int(st().SnTable.size()); ++i)
        entries << st().SnTable[i];
    QString why;
    if (!saveFileAtomically(path, snfile::formatSnFile(count, entries), &why)) {
        // Nothing changes, so a retry writes the same entries.
        MsgBox(QStringLiteral("序列号保存失败: ") + why, QString(), QMessageBox::Ok, QMessageBox::Warning);
        return;
    }
    if (box > 1)
        txtSensorid2->setText(writeframe::boxText(value));
    st().ChennelNum = count;
}

void frmMain::cmdOpenFile_Click()
{
    showListing();
    const QString path =
        openFileDialog(QStringLiteral("打开文件"), QStringLiteral("序列号文件 (*.txt);;所有文件（*）(*)"));
    if (path.isEmpty()) {
        MsgBox(kBadFile);
        return;
    }
    TXTSN->clear();
    QFile f;
    if (!openRegularFile(f, path)) {
        MsgBox(kBadFile);
        return;
    }
    const snfile::ImportResult r = snfile::readSnFile(f.read(kReadLimit));
    f.close();

    if (r.count)
        st().ChennelNum = *r.count;
    for (int i = 0; i < r.entries.size() && i + 1 < int(st().SnImport.size()); ++i)
        st().SnImport[i + 1] = r.entries.at(i);
    TXTSN->setText(r.listing);
    if (r.failed) {
        MsgBox(kBadFile);
        return;
    }

    const snfile::EntryParts preview = snfile::splitEntry(st().SnImport[1]);
    for (int i = 0; i < preview.parts.size() && i < int(txtSenseSn.size()); ++i)
        txtSenseSn[i]->setText(preview.parts.at(i));
    if (!preview.ok)
        MsgBox(kBadFile);
}
