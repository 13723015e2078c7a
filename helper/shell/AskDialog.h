// The helper's question dialog ("veldrin-helper --ask"): the file-system module runs it when a
// server wants an answer the keychain does not hold (a password, a key's passphrase, the
// questions of a keyboard-interactive login) and the module has no terminal. The request comes on
// standard input and the answers go to standard output (shared/AskProtocol.h).
#pragma once

#include <QDialog>
#include <QTimer>
#include <vector>

#include "shared/AskProtocol.h"

class QCheckBox;
class QLineEdit;

namespace veldrin::helper {

class AskDialog : public QDialog {
    Q_OBJECT
  public:
    explicit AskDialog(const ask::Request& request, QWidget* parent = nullptr);
    ~AskDialog() override;

    // The answers as given (valid after accept()).
    ask::Reply reply() const;

    // Inspection (tests): the answer fields, the keep box (null when not offered), the texts.
    const std::vector<QLineEdit*>& fields() const { return fields_; }
    QCheckBox* rememberBox() const { return remember_; }

  private:
    std::vector<QLineEdit*> fields_;
    QCheckBox* remember_ = nullptr;
    QTimer giveUp_;
};

// The --ask mode: reads the request, shows the dialog until it is answered, cancelled or timed
// out, and writes the reply. Returns the exit status (ask::kAnswered, kCancelled, kUnreadable).
int runAskDialog(int argc, char** argv);

}  // namespace veldrin::helper
