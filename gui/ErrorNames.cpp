// The wizard's error boxes: a result code's name, message text and number.
#include "ErrorNames.h"

#include <QMessageBox>

#include "ModalGuard.h"
#include "SeekcamDeviceAccess.h"

namespace tovik::lt {

QString ErrorDescription(ErrorType code, const QString& message) {
  const int number = static_cast<int>(code);
  if (message.isEmpty()) return QString("Error %1").arg(number);
  return QString("%1 (error %2)").arg(message).arg(number);
}

void ShowErrorBox(QWidget* parent, SeekcamDeviceAccess& facade, const QString& headline,
                  ErrorType code) {
  char buffer[MAX_ERROR_STRING_LENGTH] = {};
  facade.GetErrorMessage(code, buffer);
  const QString message = QString::fromUtf8(buffer);
  QMessageBox box(QMessageBox::Critical, "TOVIK Laser Tracker DREL Calibration",
                  headline.arg(QString::fromLatin1(ErrorTypeName(code))), QMessageBox::Ok, parent);
  // The name alone tells an operator little: the message and the number stand under it.
  box.setInformativeText(ErrorDescription(code, message));
  box.setDetailedText(message);
  ModalGuard::Exec(box);
}

}  // namespace tovik::lt
