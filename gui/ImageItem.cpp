// Graphics item that shows the status picture of a volumetric-check position page.
#include "ImageItem.h"

#include <QPainter>
#include <QStyleOptionGraphicsItem>

#include "QtHandOffScope.h"

ImageItem::ImageItem(QImage image) { SetImage(std::move(image)); }

ImageItem::~ImageItem() = default;

void ImageItem::SetImage(QImage image) {
  image_ = std::move(image);
  setRect(0, 0, image_.width(), image_.height());
  // Qt converts a picture of this size on its own thread pool and waits for it; see
  // QtHandOffScope.h.
  const tovik::lt::QtHandOffScope converting;
  pixmap_ = QPixmap::fromImage(image_, Qt::OrderedAlphaDither);
}

void ImageItem::paint(QPainter* painter, const QStyleOptionGraphicsItem* option, QWidget*) {
  const QRectF exposed = option->exposedRect;
  painter->drawPixmap(exposed, pixmap_, exposed);
}
