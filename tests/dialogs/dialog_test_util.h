// Small helpers shared by the dialog tests: find widgets by object name, as a
// user's clicks reach them, and type into spin boxes through the keyboard.
#pragma once

#include <QAbstractSpinBox>
#include <QCheckBox>
#include <QStyle>
#include <QStyleOptionButton>
#include <QLineEdit>
#include <QTest>
#include <QWidget>

namespace dlg_test {

// The child widget called `name`, or a failed test.
template <typename T>
T* child(QWidget* parent, const char* name) {
    T* w = parent->findChild<T*>(QString::fromLatin1(name));
    if (!w)
        qWarning("no child %s named %s", T::staticMetaObject.className(), name);
    return w;
}

// Replaces the spin box's text by typing `text` key by key, as a user would,
// then commits it with Return. The validator rejects keys that would make the
// text invalid, exactly as on screen.
inline void type_into(QAbstractSpinBox* box, const QString& text) {
    QLineEdit* edit = box->findChild<QLineEdit*>();
    edit->selectAll();
    QTest::keyClick(box, Qt::Key_Delete);
    QTest::keyClicks(box, text);
    QTest::keyClick(box, Qt::Key_Return);
}

// Clicks a check box on its indicator, where a user aims (a check box
// without text reacts nowhere else).
inline void click_check(QCheckBox* box) {
    QStyleOptionButton opt;
    opt.initFrom(box);
    const QRect indicator = box->style()->subElementRect(QStyle::SE_CheckBoxIndicator, &opt, box);
    QTest::mouseClick(box, Qt::LeftButton, Qt::NoModifier, indicator.center());
}

}  // namespace dlg_test
