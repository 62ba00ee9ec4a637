// Result codes as the windows' error boxes show them: the failed action in words, the code's name
// (the library's ErrorTypeName), its message text and its number.
#pragma once

#include <QString>

#include "ErrorType.h"

class QWidget;

namespace tovik::lt {

class FacadeCore;

// What an operator reads about `code`: the library's message text (`message`, may be empty) and the
// number, e.g. "This operation is unsupported. (error 18)"; "Error 18" when there is no text.
QString ErrorDescription(ErrorType code, const QString& message);

// The lines under a box's headline: `code_line` (the window's own line for the code), then the
// code's name with ErrorDescription, e.g. "Unsupported: This operation is unsupported. (error 18)".
QString ErrorDetails(ErrorType code, const QString& code_line, const QString& message);

// Shows a modal critical box parented to `parent` and waits until it is dismissed: title `title`,
// headline `action` (what failed, in words: the mode the camera did not take, the write, the
// measurement at a position), under it ErrorDetails with the code's message text from the facade,
// and that message as the detail.
void ShowErrorBox(QWidget* parent, FacadeCore& facade, const QString& title,
                  const QString& action, const QString& code_line, ErrorType code);

}  // namespace tovik::lt
