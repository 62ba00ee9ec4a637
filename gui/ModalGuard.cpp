// Boxes and dialogs run in event loops of their own, and the deletion of the windows they stand on.
#include "ModalGuard.h"

#include <QDialog>
#include <QFileDialog>
#include <QPointer>
#include <QWidget>
#include <algorithm>
#include <map>
#include <vector>

namespace tovik::lt {

namespace {

struct WindowLoops {
  int loops = 0;                          // boxes, dialogs and Busy scopes running now
  std::vector<QPointer<QDialog>> running;  // the boxes and dialogs among them, outermost first
  bool going = false;
  QPointer<QWidget> window;
};

// Only windows with something running, or waiting to be deleted, have an entry. GUI thread only.
std::map<const QWidget*, WindowLoops>& Windows() {
  static auto* windows = new std::map<const QWidget*, WindowLoops>();
  return *windows;
}

QWidget* WindowOf(const QDialog& dialog) {
  QWidget* parent = dialog.parentWidget();
  return parent ? parent->window() : nullptr;
}

}  // namespace

void ModalGuard::Enter(QWidget* window, QDialog* dialog) {
  if (!window) return;
  WindowLoops& entry = Windows()[window];
  entry.window = window;
  ++entry.loops;
  if (dialog) entry.running.emplace_back(dialog);
}

void ModalGuard::Leave(QWidget* window, QDialog* dialog) {
  if (!window) return;
  const auto found = Windows().find(window);
  if (found == Windows().end()) return;
  WindowLoops& entry = found->second;
  if (dialog) {
    const auto it = std::find(entry.running.begin(), entry.running.end(), dialog);
    if (it != entry.running.end()) entry.running.erase(it);
  }
  if (--entry.loops > 0) return;
  if (!entry.going) {
    Windows().erase(found);
    return;
  }
  // Posted from the frame that ran the outermost loop: Qt deletes the window only once the event
  // this frame handles has returned, so none of the window's code is left beneath it then.
  if (entry.window) entry.window->deleteLater();
}

int ModalGuard::Exec(QDialog& dialog) {
  QWidget* window = WindowOf(dialog);
  if (window && IsGoing(window)) return QDialog::Rejected;
  Enter(window, &dialog);
  const int result = dialog.exec();
  Leave(window, &dialog);
  return result;
}

QMessageBox::StandardButton ModalGuard::Ask(QMessageBox& box) {
  Exec(box);
  return box.standardButton(box.clickedButton());
}

bool ModalGuard::IsBusy(const QWidget* window) {
  const auto found = Windows().find(window);
  return found != Windows().end() && found->second.loops > 0;
}

bool ModalGuard::IsGoing(const QWidget* window) {
  const auto found = Windows().find(window);
  return found != Windows().end() && found->second.going;
}

void ModalGuard::Release(QWidget* window) {
  const auto found = Windows().find(window);
  if (found == Windows().end() || found->second.loops == 0) return;
  WindowLoops& entry = found->second;
  if (!entry.going) {
    entry.going = true;
    QObject::connect(window, &QObject::destroyed, [window] { Windows().erase(window); });
  }
  // Innermost first; each returns to its frame once the loop beneath it runs again.
  const std::vector<QPointer<QDialog>> running = entry.running;
  for (auto it = running.rbegin(); it != running.rend(); ++it) {
    if (!*it) continue;
    (*it)->close();
    if (*it && (*it)->isVisible()) (*it)->reject();
  }
  // Questions shown without a loop of their own go as well, unanswered.
  for (QDialog* open : window->findChildren<QDialog*>()) {
    if (open->isVisible()) open->reject();
  }
}

void ModalGuard::Delete(QWidget* window) {
  if (!window) return;
  if (!IsBusy(window)) {
    delete window;
    return;
  }
  Release(window);
  window->hide();
}

ModalGuard::Busy::Busy(QWidget* window) : window_(window) { Enter(window_, nullptr); }

ModalGuard::Busy::~Busy() { Leave(window_, nullptr); }

QMessageBox::StandardButton RunMessageBox(QWidget* parent, QMessageBox::Icon icon,
                                          const QString& title, const QString& text,
                                          QMessageBox::StandardButtons buttons,
                                          QMessageBox::StandardButton default_button) {
  QMessageBox box(icon, title, text, buttons, parent);
  if (default_button != QMessageBox::NoButton) box.setDefaultButton(default_button);
  return ModalGuard::Ask(box);
}

QString AskSaveFileName(QWidget* parent, const QString& caption, const QString& proposed,
                        const QString& filter) {
  QFileDialog dialog(parent, caption, proposed, filter);
  dialog.setAcceptMode(QFileDialog::AcceptSave);
  if (ModalGuard::Exec(dialog) != QDialog::Accepted) return QString();
  return dialog.selectedFiles().value(0);
}

}  // namespace tovik::lt
