#include "helper/shell/AskDialog.h"

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <QApplication>
#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "helper/shell/StatusWindow.h"

namespace veldrin::helper {

namespace {

QString fromUtf8(const std::string& text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// A label for a text the server chose: shown as it stands, never read as markup or links.
QLabel* plainLabel(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setTextInteractionFlags(Qt::NoTextInteraction);
    label->setWordWrap(true);
    return label;
}

void wipe(QString& text) {
    text.fill(QChar(u'\0'));
    text.clear();
}

}  // namespace

AskDialog::AskDialog(const ask::Request& request, QWidget* parent) : QDialog(parent) {
    // The module has escaped the server's texts already; escaping again here keeps the dialog
    // safe from any other caller.
    const QString account = fromUtf8(ask::printableText(request.account));
    setWindowTitle(tr("Anmeldung bei %1").arg(account));
    setModal(true);
    auto* layout = new QVBoxLayout(this);
    QString intro;
    if (request.kind == "passphrase") {
        intro = tr("Der Schlüssel %1 ist mit einer Passphrase geschützt.")
                    .arg(fromUtf8(ask::printableText(request.name)));
    } else if (request.kind == "keyboard-interactive") {
        intro = tr("Der Server %1 fragt:").arg(account);
    } else {
        intro = tr("Der Server %1 verlangt ein Passwort.").arg(account);
    }
    layout->addWidget(plainLabel(intro, this));
    if (request.kind == "keyboard-interactive" && !request.name.empty()) {
        layout->addWidget(plainLabel(fromUtf8(ask::printableText(request.name)), this));
    }
    if (!request.instruction.empty()) {
        layout->addWidget(
            plainLabel(fromUtf8(ask::printableText(request.instruction, true)), this));
    }
    auto* form = new QFormLayout;
    for (const auto& question : request.questions) {
        auto* field = new QLineEdit(this);
        // A secret is never shown; only what the server allows to be echoed is.
        field->setEchoMode(question.echo ? QLineEdit::Normal : QLineEdit::Password);
        field->setInputMethodHints(question.echo ? Qt::ImhNone
                                                 : Qt::ImhSensitiveData | Qt::ImhNoPredictiveText);
        form->addRow(plainLabel(fromUtf8(ask::printableText(question.text)), this), field);
        fields_.push_back(field);
    }
    layout->addLayout(form);
    if (request.offerRemember) {
        remember_ = new QCheckBox(tr("Im Schlüsselbund speichern"), this);
        layout->addWidget(remember_);
    }
    auto* buttons = new QDialogButtonBox(this);
    auto* ok = buttons->addButton(tr("Anmelden"), QDialogButtonBox::AcceptRole);
    buttons->addButton(tr("Abbrechen"), QDialogButtonBox::RejectRole);
    ok->setDefault(true);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);
    if (!fields_.empty()) fields_.front()->setFocus();
    // Nobody at the display: the question is given up after its time, as a cancel.
    giveUp_.setSingleShot(true);
    giveUp_.setInterval(std::chrono::seconds(request.timeoutSeconds));
    connect(&giveUp_, &QTimer::timeout, this, &QDialog::reject);
    giveUp_.start();
}

AskDialog::~AskDialog() {
    for (auto* field : fields_) {
        QString text = field->text();
        wipe(text);
        field->clear();
    }
}

ask::Reply AskDialog::reply() const {
    ask::Reply reply;
    for (auto* field : fields_) reply.answers.push_back(field->text().toStdString());
    reply.remember = remember_ && remember_->isChecked();
    return reply;
}

int runAskDialog(int argc, char** argv) {
    // A question outlives nobody who asked it: when the module ends (unmounted while asking), so
    // does its dialog.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    std::string input;
    char buffer[4096];
    for (ssize_t n; (n = ::read(STDIN_FILENO, buffer, sizeof buffer)) > 0;) {
        input.append(buffer, static_cast<std::size_t>(n));
        if (input.size() > 256 * 1024) return ask::kUnreadable;
    }
    auto request = ask::decodeRequest(input);
    if (!request) {
        std::fprintf(stderr, "veldrin-helper: --ask reads a question on its input\n");
        return ask::kUnreadable;
    }
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Veldrin Helper"));
    QApplication::setDesktopFileName(QStringLiteral("dev.veldrin.helper"));
    QApplication::setWindowIcon(applicationIcon());
    installTranslation(app);
    AskDialog dialog(*request);
    if (dialog.exec() != QDialog::Accepted) return ask::kCancelled;
    ask::Reply reply = dialog.reply();
    const std::string out = ask::encode(reply);
    for (auto& answer : reply.answers) {
        std::fill(answer.begin(), answer.end(), '\0');
    }
    std::size_t done = 0;
    while (done < out.size()) {
        ssize_t n = ::write(STDOUT_FILENO, out.data() + done, out.size() - done);
        if (n <= 0) return ask::kCancelled;
        done += static_cast<std::size_t>(n);
    }
    return ask::kAnswered;
}

}  // namespace veldrin::helper
