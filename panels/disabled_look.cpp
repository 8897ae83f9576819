/*
 * Dims a widget while it is disabled by giving it an opacity effect at kDisabledOpacity, and
 * removes the effect once it is enabled again. Each dimmer is a child of its widget, so it dies
 * with it, and it re-applies the state on every EnabledChange the widget receives.
 */
#include "disabled_look.h"

#include <QEvent>
#include <QGraphicsOpacityEffect>
#include <QObject>
#include <QWidget>

namespace {

class disabled_dimmer : public QObject {
public:
    explicit disabled_dimmer(QWidget* w) : QObject(w) {
        w->installEventFilter(this);
        update(w);
    }

    bool eventFilter(QObject* watched, QEvent* event) override {
        // Returning false lets the widget handle the event as usual; the filter only observes it.
        if (event->type() == QEvent::EnabledChange) update(static_cast<QWidget*>(watched));
        return false;
    }

private:
    static void update(QWidget* w) {
        if (w->isEnabled()) {
            // Without an effect the button paints directly, as before.
            if (w->graphicsEffect()) w->setGraphicsEffect(nullptr);
            return;
        }
        // An opacity effect already in place is kept, so calling dim_when_disabled twice for one
        // widget still leaves a single effect.
        if (!qobject_cast<QGraphicsOpacityEffect*>(w->graphicsEffect())) {
            auto* effect = new QGraphicsOpacityEffect(w);
            effect->setOpacity(kDisabledOpacity);
            w->setGraphicsEffect(effect);
        }
    }
};

}  // namespace

void dim_when_disabled(QWidget* w) {
    if (w) new disabled_dimmer(w);
}
