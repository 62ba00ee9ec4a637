// Pixmap item of the camera window's picture: reports presses and drags inside the picture.
#pragma once

#include <QGraphicsPixmapItem>
#include <functional>

namespace tovik::common {

// A pixmap item that hands mouse presses and moves inside its picture (item coordinates, frame
// pixels) to two callbacks, together with whether the left button is down. The base class's
// handlers are not called, so the item keeps receiving the moves of a drag that started on it.
// Thread: the GUI thread.
class TovikGraphicsPixmapItem : public QGraphicsPixmapItem {
 public:
  using Callback = std::function<void(float x, float y)>;

  explicit TovikGraphicsPixmapItem(QGraphicsItem* parent = nullptr);
  ~TovikGraphicsPixmapItem() override;

  void SetPressCallback(Callback callback) { press_ = std::move(callback); }
  void SetMoveCallback(Callback callback) { move_ = std::move(callback); }
  // Whether the left button was down in the last press or move event the item received.
  bool LeftButtonDown() const { return left_down_; }

 protected:
  void mousePressEvent(QGraphicsSceneMouseEvent* event) override;
  void mouseMoveEvent(QGraphicsSceneMouseEvent* event) override;

 private:
  void Report(QGraphicsSceneMouseEvent* event, const Callback& callback);

  Callback press_;
  Callback move_;
  bool left_down_ = false;
};

}  // namespace tovik::common
