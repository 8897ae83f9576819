/*
 * Builds the standalone picture window: a fixed-height caption above a picture label that takes
 * all spare height (stretch 1), both in a tight vertical layout with small margins.
 */
#include "picture_window.h"

#include <QIcon>
#include <QVBoxLayout>

picture_window::picture_window(const QString& title, QWidget* owner)
    : QWidget(owner, Qt::Window), caption_(new QLabel(title, this)), picture_(new QLabel(this)) {
    setWindowTitle(title);
    setWindowIcon(QIcon(":/icon/navrix_logo.ico"));
    caption_->setObjectName("lel_picture_caption");
    caption_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    picture_->setObjectName("im_picture");
    // Ignored: the picture follows the window, never the other way round.
    picture_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
    picture_->setAlignment(Qt::AlignCenter);
    picture_->setCursor(Qt::CrossCursor);
    // Tracking makes the label get mouse moves with no button held.
    picture_->setMouseTracking(true);
    picture_->setMinimumSize(64, 32);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(4, 4, 4, 4);
    layout->setSpacing(2);
    layout->addWidget(caption_);
    layout->addWidget(picture_, 1);
    resize(1000, 360);
}
