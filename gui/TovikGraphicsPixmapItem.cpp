// Pixmap item of the camera window's picture.
#include "TovikGraphicsPixmapItem.h"

#include <QGraphicsSceneMouseEvent>

namespace tovik::common {

TovikGraphicsPixmapItem::TovikGraphicsPixmapItem(QGraphicsItem* parent)
    : QGraphicsPixmapItem(parent) {}

TovikGraphicsPixmapItem::~TovikGraphicsPixmapItem() = default;

void TovikGraphicsPixmapItem::mousePressEvent(QGraphicsSceneMouseEvent* event) {
  Report(event, press_);
}

void TovikGraphicsPixmapItem::mouseMoveEvent(QGraphicsSceneMouseEvent* event) {
  Report(event, move_);
}

// Records the left button's state before the bounds check, so LeftButtonDown follows every press
// and move, including those outside the picture.
void TovikGraphicsPixmapItem::Report(QGraphicsSceneMouseEvent* event, const Callback& callback) {
  left_down_ = (event->buttons() & Qt::LeftButton) != 0;
  const QPointF position = event->pos();
  const QRectF bounds = sceneBoundingRect();
  // Item position is compared with the scene bounding rectangle's size; for a width of 640, x =
  // 640 is reported and x = 640.5 is dropped.
  if (position.x() < 0.0 || position.y() < 0.0 || position.x() > bounds.width() ||
      position.y() > bounds.height()) {
    return;
  }
  // Empty callbacks are skipped.
  if (callback) callback(static_cast<float>(position.x()), static_cast<float>(position.y()));
}

}  // namespace tovik::common
