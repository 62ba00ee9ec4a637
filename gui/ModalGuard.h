// Boxes and dialogs run in event loops of their own, and the deletion of the windows they stand on.
#pragma once

#include <QMessageBox>
#include <QString>

class QDialog;
class QWidget;

namespace tovik::lt {

// A box or dialog run in its own event loop lives in the frame that runs it, above code of the
// window it stands on. A host call that arrives in that loop (closing or reopening a window) must
// delete neither the box nor the window beneath it. Every box and dialog of beamview's windows
// runs through Exec, and the windows are deleted through Delete: a window whose boxes still run
// has them closed as Escape would close them and is deleted once the outermost of them has
// returned to the code that ran it.
// Thread: the GUI thread.
class ModalGuard {
 public:
  // Runs `dialog` in its own event loop and returns its result. A dialog whose window (the top
  // level of its parent) is waiting to be deleted is not shown: QDialog::Rejected.
  static int Exec(QDialog& dialog);
  // Runs `box` as Exec does; the button clicked (the escape button when the box was closed for
  // its window), or NoButton when it was not shown.
  static QMessageBox::StandardButton Ask(QMessageBox& box);

  // True while a box or dialog of `window`, or a loop marked with Busy, runs beneath the caller.
  static bool IsBusy(const QWidget* window);
  // True once `window` waits to be deleted.
  static bool IsGoing(const QWidget* window);
  // When `window` is busy: marks it as going, so that it shows no further box, and closes its open
  // boxes and dialogs as Escape would. Nothing when it is not busy.
  static void Release(QWidget* window);
  // Deletes `window` at once when it is not busy; otherwise releases and hides it and deletes it
  // once the last box or loop beneath has returned.
  static void Delete(QWidget* window);

  // Marks `window` as busy while an event loop of its code, other than a box's, runs.
  class Busy {
   public:
    explicit Busy(QWidget* window);
    ~Busy();
    Busy(const Busy&) = delete;
    Busy& operator=(const Busy&) = delete;

   private:
    QWidget* window_;
  };

 private:
  static void Enter(QWidget* window, QDialog* dialog);
  static void Leave(QWidget* window, QDialog* dialog);
};

// A message box parented to `parent`, run through the guard: the button clicked (NoButton when it
// was not shown).
QMessageBox::StandardButton RunMessageBox(QWidget* parent, QMessageBox::Icon icon,
                                          const QString& title, const QString& text,
                                          QMessageBox::StandardButtons buttons = QMessageBox::Ok,
                                          QMessageBox::StandardButton default_button =
                                              QMessageBox::NoButton);

// A save-file dialog parented to `parent`, run through the guard: `proposed` may name a file (the
// initial selection) in a directory; the name chosen, or empty when cancelled or not shown.
QString AskSaveFileName(QWidget* parent, const QString& caption, const QString& proposed,
                        const QString& filter);

}  // namespace tovik::lt
