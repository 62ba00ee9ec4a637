// The windows' error boxes: the failed action, a result code's name, message text and number.
#include "ErrorNames.h"

#include <QMessageBox>

#include "FacadeCore.h"
#include "ModalGuard.h"

namespace tovik::lt {

QString ErrorDescription(ErrorType code, const QString& message) {
  const int number = static_cast<int>(code);
  if (message.isEmpty()) return QString("Error %1").arg(number);
  return QString("%1 (error %2)").arg(message).arg(number);
}

QString ErrorDetails(ErrorType code, const QString& code_line, const QString& message) {
  return QString("%1\n%2: %3")
      .arg(code_line, QString::fromLatin1(ErrorTypeName(code)), ErrorDescription(code, message));
}

void ShowErrorBox(QWidget* parent, FacadeCore& facade, const QString& title,
                  const QString& action, const QString& code_line, ErrorType code) {
  char buffer[MAX_ERROR_STRING_LENGTH] = {};
  facade.GetErrorMessage(code, buffer);
  const QString message = QString::fromUtf8(buffer);
  QMessageBox box(QMessageBox::Critical, title, action, QMessageBox::Ok, parent);
  // A number or a name alone tells an operator little: the action heads the box, the code's
  // name, message and number stand under it.
  box.setInformativeText(ErrorDetails(code, code_line, message));
  box.setDetailedText(message);
  ModalGuard::Exec(box);
}

}  // namespace tovik::lt
