#pragma once
// What the window tells beyond its captions: the port list's tooltips (what each entry
// reaches, why it did not open), keyboard focus over the visible controls only, accessible
// names and the lamp's state for screen readers; the window's own icon.

#include <QPushButton>

class QIcon;
class QLabel;
class QObject;
class QStandardItemModel;
class frmMain;

// The port list's model; its entries' tooltips are filled when first read after a change.
QStandardItemModel *newPortListModel(QObject *parent);
// Keeps the port list's tooltips current: the list's own after each open, and all of them
// each time the list drops down or a tooltip is asked for.
void installPortTips(frmMain &w);
// After an open of the component's port: its entry shows the reason until it opens.
void notePortOpenAttempt(frmMain &w);
void refreshPortTips(frmMain &w);

// Controls that are never seen take no focus; input boxes carry their labels' texts.
void setUpAccessibility(frmMain &w);
// The lamp's colour and meaning as accessible description of the lamp picture.
void describeLamp(frmMain &w, const QLabel *front);

// The program's icon (the module on its rail, as the installed kv5826r.svg draws it), painted
// here: reading the SVG would need Qt's SVG plugin, which the window does not otherwise need.
QIcon programIcon();

// Every button of the window: Return and Enter press it as Space does (a QPushButton outside
// a dialog ignores them), and its focus ring stands out from its face whatever the theme
// (Fusion draws it in a darkened highlight: 1.9:1 on Adwaita-dark's face).
class WindowButton : public QPushButton
{
public:
    using QPushButton::QPushButton;
    // The ring's colour on this palette's button face: its highlight, taken lighter or darker
    // until it stands out from the face by 3:1 at least.
    static QColor focusRingColour(const QPalette &palette);

protected:
    void keyPressEvent(QKeyEvent *e) override;
    void paintEvent(QPaintEvent *e) override;
};
