// The seam through which the main window shows a message box: a replaceable
// function object (tests answer it without a window). A box has a title, a
// text and, where the window knows why something failed, the cause, shown as
// the box's informative text. A function that takes only (parent, title,
// text) can still be assigned: it does not see the cause.
#pragma once

#include <QString>
#include <functional>
#include <utility>

class QWidget;

class message_box_seam {
public:
    using with_cause = std::function<void(QWidget* parent, const QString& title, const QString& text,
                                          const QString& cause)>;
    using without_cause = std::function<void(QWidget* parent, const QString& title, const QString& text)>;

    message_box_seam() = default;
    message_box_seam(with_cause f) : fn(std::move(f)) {}
    message_box_seam(without_cause f) { *this = std::move(f); }

    message_box_seam& operator=(with_cause f) {
        fn = std::move(f);
        return *this;
    }
    message_box_seam& operator=(without_cause f) {
        if (f)
            fn = [f = std::move(f)](QWidget* p, const QString& title, const QString& text, const QString&) {
                f(p, title, text);
            };
        else
            fn = nullptr;
        return *this;
    }

    explicit operator bool() const { return static_cast<bool>(fn); }

    void operator()(QWidget* parent, const QString& title, const QString& text,
                    const QString& cause = QString()) const {
        if (fn) fn(parent, title, text, cause);
    }

private:
    with_cause fn;
};
