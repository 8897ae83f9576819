/*
 * Status-bar widget pairing a percentage bar with a Cancel button; it is hidden until start,
 * updated by set_progress and hidden again by finish, while a click on Cancel is re-emitted as
 * cancel_requested.
 */
#include "index_progress.h"

#include <QHBoxLayout>
#include <QProgressBar>
#include <QPushButton>

index_progress::index_progress(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("index_progress"));
    bar_ = new QProgressBar(this);
    bar_->setObjectName(QStringLiteral("pb_index"));
    bar_->setRange(0, 100);
    bar_->setMinimumWidth(220);
    bar_->setMaximumWidth(320);
    bar_->setFormat(tr("Opening: %p %"));
    cancel_ = new QPushButton(tr("Cancel"), this);
    cancel_->setObjectName(QStringLiteral("btn_index_cancel"));
    cancel_->setToolTip(tr("Stop opening the file"));
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(6, 0, 6, 0);
    layout->addWidget(bar_);
    layout->addWidget(cancel_);
    connect(cancel_, &QPushButton::clicked, this, &index_progress::cancel_requested);
    hide();
}

void index_progress::start() {
    bar_->setValue(0);
    // Restores the plain format, since set_progress adds the frame count to it.
    bar_->setFormat(tr("Opening: %p %"));
    show();
}

void index_progress::set_progress(uint64_t done, uint64_t total, uint64_t frames) {
    // Clamped to 100, and 0 when total is 0; e.g. 512 of 2048 bytes gives 25.
    const int p = total ? int(std::min<uint64_t>(100, done * 100 / total)) : 0;
    bar_->setValue(p);
    bar_->setFormat(tr("Opening: %p % (%1 frames)").arg(frames));
}

void index_progress::finish() { hide(); }

int index_progress::percent() const { return bar_->value(); }
