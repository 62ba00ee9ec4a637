// Result codes as the wizard's error boxes show them: the name (the library's ErrorTypeName), the
// message text and the number.
#pragma once

#include <QString>

#include "ErrorType.h"

class QWidget;

namespace tovik::lt {

class SeekcamDeviceAccess;

// What an operator reads about `code`: the library's message text (`message`, may be empty) and the
// number, e.g. "This operation is unsupported. (error 18)"; "Error 18" when there is no text.
QString ErrorDescription(ErrorType code, const QString& message);

// Shows a modal critical box parented to `parent` and waits until it is dismissed: title
// "TOVIK Laser Tracker DREL Calibration", text `headline` with "%1" replaced by the code's name,
// below it the code's message text (from the facade) and number, and the message as the detail.
void ShowErrorBox(QWidget* parent, SeekcamDeviceAccess& facade, const QString& headline,
                  ErrorType code);

}  // namespace tovik::lt
