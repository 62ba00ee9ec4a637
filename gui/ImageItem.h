// Graphics item that shows the status picture of a volumetric-check position page.
#pragma once

#include <QGraphicsRectItem>
#include <QImage>
#include <QPixmap>

// Shows one picture at its own size, from (0, 0).
// Thread: the GUI thread.
class ImageItem : public QGraphicsRectItem {
 public:
  explicit ImageItem(QImage image);
  ~ImageItem() override;

  void SetImage(QImage image);
  const QImage& Image() const { return image_; }

  void paint(QPainter* painter, const QStyleOptionGraphicsItem* option,
             QWidget* widget = nullptr) override;

 private:
  QImage image_;
  QPixmap pixmap_;
};
