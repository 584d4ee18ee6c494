#pragma once

#include "app/formstate.h"

#include <QMessageBox>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <array>
#include <functional>

class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTimer;
class HandlerGate;
class RepaintHold;
class MSComm;
class MultiLineBox;

// The tool's one window. Controls carry their names as objectName ("txtValue_0" for
// txtValue(0)); the handlers of each subsystem live in that subsystem's folder.
class frmMain : public QWidget
{
    Q_OBJECT

public:
    explicit frmMain(const QString &programDir, QWidget *parent = nullptr);
    ~frmMain() override;

    const FormState &state() const { return m_state; }
    QString programDir() const { return m_programDir; }
    // objectName of the lamp in front ("imgConnected", "ImgYellow" or "imgNotConnected").
    QString frontLamp() const;

    // The application's title, shown by message boxes that name none of their own.
    static QString appTitle();
    // Qt's own texts (dialog and box buttons) in Simplified Chinese, whatever the locale.
    // Once per application; false when the translation is not installed.
    static bool installQtTranslation();

    // --- controls (the window's arrays are indexed as the names say) ---
    QGroupBox *Frame1, *Frame2, *Frame3, *Frame4, *Frame5, *Frame6, *Frame10, *Frame11, *Frame12, *Frame14,
        *Frame15;
    QLabel *Label1, *Label3, *Label6, *Label7;
    std::array<QLabel *, 14> Label2{}; // 0, 4, 5, 7, 13 exist
    std::array<QLabel *, 3> Label5{};  // 2 exists
    std::array<QLabel *, 5> Label8{};  // 0 to 4
    QComboBox *Combo1, *Combo2;
    QPushButton *cmdCom;
    QWidget *Picture2;
    QLabel *imgNotConnected, *ImgYellow, *imgConnected;
    QLabel *lblErrCounter, *lblCounter;
    QLineEdit *txtStationID, *txtFunID, *txtStartID, *txtDataLength;
    QWidget *PictureShow;
    std::array<QLineEdit *, 24> txtValue{};
    std::array<QLabel *, 24> lblValue{};
    std::array<QLabel *, 24> lblDanWei{};
    MultiLineBox *TXTSN;
    std::array<QLineEdit *, 2> txtSetID{};
    QPushButton *cmdChangeID, *cmdReadAdd;
    QLineEdit *txtTimerSet;
    QPushButton *comDoOnce, *cmdOneM, *cmdStopOnce;
    QLineEdit *txtCommand;
    MultiLineBox *txtState;
    QLineEdit *txtSensorReadID;
    QPushButton *cmdAutoInput;
    QLineEdit *txtSensorid2;
    QPushButton *cmdReadSensorID, *cmdReadSNAll, *cmdSaveSn;
    QLineEdit *txtObjSensorid;
    std::array<QLineEdit *, 8> txtSenseSn{};
    QPushButton *cmdFirst, *cmdWriteNext, *cmdOpenFile, *cmdWriteAllSn, *cmdStopWrite, *cmdAutoSearch;
    QTimer *Timer2, *Timer3, *Timer6;
    MSComm *MSComm1;

    // --- window-level procedures ---
    void Crc16(QByteArray &cmdstring, int j); // sets HiByte and LoByte
    void OpenOnComm();
    // The component's set-up of start-up, the port number aside: binary input, empty
    // buffers, no send events, receive threshold 1.
    void setUpComponent();
    void CloseOnComm();
    // The one send path of every request: the receive held, OpMode and the receive threshold
    // from the table of requests, the echo, then, if the port is open, the frame and the
    // kind's trailing bytes, logged once in kv5826r.traffic.
    void SendRequest(const requests::Kind &kind, const QByteArray &frame);
    // The port while a request is built: the input emptied, no receive event.
    void holdReceive();
    void ReadSensorID(int Sensorid);
    // Returns false (nothing sent) when a field does not fit its byte.
    bool WriteSensorSn();

    // Whether the buffered bytes begin with an exception reply to the outstanding request,
    // which the receive takes at once, short of the threshold.
    bool exceptionBuffered(const QByteArray &buffered) const;

    // --- event handlers: app/ ---
    void Form_Load();
    void Combo1_Click();
    void cmdCom_Click();
    // link/
    void MSComm1_OnComm();
    // query/
    void comDoOnce_Click();
    void cmdOneM_Click();
    void cmdStopOnce_Click();
    void Timer2_Timer();
    // address/
    void cmdReadAdd_Click();
    void cmdChangeID_Click();
    // sensors/
    void cmdAutoInput_Click();
    void cmdAutoSearch_Click();
    void cmdReadSensorID_Click();
    void cmdReadSNAll_Click();
    void Timer6_Timer();
    void cmdSaveSn_Click();
    void cmdOpenFile_Click();
    void cmdFirst_Click();
    void cmdWriteNext_Click();
    void cmdWriteAllSn_Click();
    void cmdStopWrite_Click();
    void Timer3_Timer();

    // --- decoders, run by MSComm1_OnComm for the OpMode that names them ---
    void decodeRegisterReply(const QByteArray &block); // query/
    void decodeAddressReply(const QByteArray &block);  // address/
    void decodeIdentifyReply(const QByteArray &block); // sensors/
    void decodeSearchReply(const QByteArray &block);   // sensors/
    void decodeReadSnReply(const QByteArray &block);   // sensors/
    void decodeWriteReply(const QByteArray &block);    // sensors/

    // --- shared helpers for the handlers ---
    // A modal message box; the title defaults to the application's. Returns the button.
    QMessageBox::StandardButton MsgBox(const QString &text, const QString &title = QString(),
                                       QMessageBox::StandardButtons buttons = QMessageBox::Ok,
                                       QMessageBox::Icon icon = QMessageBox::NoIcon);
    // "\n" and the reason the port did not open, in the operator's words, for the boxes that
    // report a closed port, or that none was chosen; empty when neither.
    QString portFailureLine() const;
    // Before a request: a port lost (or not found) since it was chosen is tried again, so an
    // adapter plugged in again is used without choosing the port anew.
    void retryFailedPort();
    // The file dialog CommonDialog1; an empty result means cancelled. *title receives the
    // title the dialog showed.
    QString saveFileDialog(const QString &filter, QString *title = nullptr);
    QString openFileDialog(const QString &title, const QString &filter);
    void showLamp(QLabel *lamp); // brings it to the front
    void setErrCount(qint32 v);  // ErrCount and lblErrCounter together
    void showPanel();            // PictureShow shown, TXTSN hidden
    void showListing();          // PictureShow hidden, TXTSN shown
    void setValueColours(int first, int last, const QColor &c);
    // Starts (ms > 0) or stops (ms 0) a timer, as setting its interval does.
    static void setTimerInterval(QTimer *t, int ms);

    // The program's state, for the handlers. Tests read it through state().
    FormState &st() { return m_state; }

private:
    void buildControls();
    void connectEvents();
    // Every event reaches its handler through the gate: one handler at a time, nothing thrown out.
    void runHandler(const std::function<void()> &handler);
    void onTimerDue(QTimer *timer);
    void onCommRaised();
    void flushDeferred();

    QString m_programDir;
    FormState m_state;
    HandlerGate *m_gate = nullptr;
    RepaintHold *m_hold = nullptr;
    bool m_comboJustChanged = false;
};
