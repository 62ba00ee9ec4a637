// Introduction page of the volumetric-check wizard.
#pragma once

#include <QWizardPage>

class QTextEdit;

namespace tovik::lt {

// Explains the check; shown again by a step back from position A, which cancels the wizard.
// Thread: the GUI thread.
class DrelIntro : public QWizardPage {
 public:
  explicit DrelIntro(QWidget* parent);
  ~DrelIntro() override;

  void setVisible(bool visible) override;
  int nextId() const override;

 private:
  QWidget* parent_;
  QTextEdit* text_ = nullptr;
};

}  // namespace tovik::lt
