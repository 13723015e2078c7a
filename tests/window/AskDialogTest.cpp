// The question dialog of a login under Qt's offscreen platform: secrets are typed unseen, the
// server's words are shown as plain text, only a reusable answer can be kept, a dialog nobody
// answers gives up, and its texts follow the locale. The mode itself (veldrin-helper --ask) is run
// as the built program for its exit statuses.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QTranslator>
#include <chrono>
#include <cstdlib>
#include <string>

#include "helper/shell/AskDialog.h"
#include "helper/shell/StatusWindow.h"
#include "tests/fixtures/SshServer.h"
#include "tests/window/WindowSupport.h"

namespace veldrin::test {
namespace {

using helper::AskDialog;

QStringList labelTexts(const AskDialog& dialog) {
    QStringList texts;
    for (auto* label : dialog.findChildren<QLabel*>()) {
        EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->text().toStdString();
        texts << label->text();
    }
    return texts;
}

QPushButton* button(const AskDialog& dialog, const QString& text) {
    for (auto* b : dialog.findChildren<QPushButton*>()) {
        if (b->text() == text) return b;
    }
    return nullptr;
}

// Shows the dialog, types the answers, ticks the box when asked and presses the button; returns
// the dialog's result. A dialog still open after 10 s is closed and fails the test.
int answer(AskDialog& dialog, const std::vector<QString>& typed, bool keep, const QString& press) {
    QTimer::singleShot(0, &dialog, [&] {
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&dialog));
        for (std::size_t i = 0; i < typed.size() && i < dialog.fields().size(); ++i) {
            QTest::keyClicks(dialog.fields()[i], typed[i]);
        }
        if (keep && dialog.rememberBox()) dialog.rememberBox()->setChecked(true);
        auto* b = button(dialog, press);
        EXPECT_NE(b, nullptr) << press.toStdString();
        if (b) QTest::mouseClick(b, Qt::LeftButton);
    });
    QTimer::singleShot(10000, &dialog, [&] {
        ADD_FAILURE() << "the dialog was still open";
        dialog.reject();
    });
    return dialog.exec();
}

TEST(AskDialog, SecretsAreTypedUnseenAndOnlyReusableAnswersCanBeKept) {
    struct Case {
        const char* name;
        ask::Request request;
        std::vector<QString> typed;
        bool keep;
        std::vector<QLineEdit::EchoMode> echo;
        bool keepOffered;
        std::vector<std::string> answers;
        bool remembered;
    };
    ask::Request password;
    password.kind = "password";
    password.account = "me@host:22";
    password.questions = {{"Passwort für me@host:22: ", false}};
    password.offerRemember = true;
    ask::Request twoFactor;
    twoFactor.kind = "keyboard-interactive";
    twoFactor.account = "me@host:22";
    twoFactor.name = "Zwei Faktoren";
    twoFactor.questions = {{"Benutzer: ", true}, {"Einmalcode: ", false}};
    const std::vector<Case> cases = {
        {"password, kept",
         password,
         {"s3cret"},
         true,
         {QLineEdit::Password},
         true,
         {"s3cret"},
         true},
        {"password, not kept",
         password,
         {"s3cret"},
         false,
         {QLineEdit::Password},
         true,
         {"s3cret"},
         false},
        {"one-time code",
         twoFactor,
         {"me", "123456"},
         true,
         {QLineEdit::Normal, QLineEdit::Password},
         false,
         {"me", "123456"},
         false},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        AskDialog dialog(tc.request);
        ASSERT_EQ(dialog.fields().size(), tc.echo.size());
        for (std::size_t i = 0; i < tc.echo.size(); ++i) {
            EXPECT_EQ(dialog.fields()[i]->echoMode(), tc.echo[i]);
        }
        EXPECT_EQ(dialog.rememberBox() != nullptr, tc.keepOffered);
        ASSERT_EQ(answer(dialog, tc.typed, tc.keep, QStringLiteral("Anmelden")), QDialog::Accepted);
        auto reply = dialog.reply();
        EXPECT_EQ(reply.answers, tc.answers);
        EXPECT_EQ(reply.remember, tc.remembered);
    }
    // Cancelled: no answer.
    AskDialog dialog(password);
    EXPECT_EQ(answer(dialog, {"s3cret"}, false, QStringLiteral("Abbrechen")), QDialog::Rejected);
}

// A server's title, instruction and question are shown as they stand: markup stays text and
// control characters are visible escapes, also when the caller did not escape them.
TEST(AskDialog, TheServersWordsAreShownAsPlainText) {
    ask::Request request;
    request.kind = "keyboard-interactive";
    request.account = "me@host:22";
    request.name = "<a href=\"http://evil\">Bank</a>";
    request.instruction = "<b>Wichtig</b>\x1b[2J";
    request.questions = {{"Code\xe2\x80\xae: ", false}};
    AskDialog dialog(request);
    const QStringList texts = labelTexts(dialog);
    EXPECT_TRUE(texts.contains(QStringLiteral("<a href=\"http://evil\">Bank</a>")))
        << texts.join('|').toStdString();
    EXPECT_TRUE(texts.contains(QStringLiteral("<b>Wichtig</b>\\x1b[2J")))
        << texts.join('|').toStdString();
    EXPECT_TRUE(texts.contains(QStringLiteral("Code\\u202e: "))) << texts.join('|').toStdString();
}

// Nobody at the display: the dialog gives up after its time, as a cancel.
TEST(AskDialog, ADialogNobodyAnswersGivesUp) {
    ask::Request request;
    request.account = "me@host:22";
    request.questions = {{"Passwort: ", false}};
    request.timeoutSeconds = 1;
    AskDialog dialog(request);
    QTimer::singleShot(10000, &dialog, [&] {
        ADD_FAILURE() << "the dialog did not give up";
        dialog.accept();
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(dialog.exec(), QDialog::Rejected);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(AskDialog, TheTextsFollowTheLocale) {
    struct Case {
        const char* locale;
        const char* title;
        const char* keep;
        const char* ok;
        const char* intro;
    } cases[] = {
        {"C.UTF-8", "Sign in to me@host:22", "Remember in the keyring", "Sign in",
         "The server me@host:22 asks for a password."},
        {"de_DE.UTF-8", "Anmeldung bei me@host:22", "Im Schlüsselbund speichern", "Anmelden",
         "Der Server me@host:22 verlangt ein Passwort."},
    };
    ask::Request request;
    request.account = "me@host:22";
    request.questions = {{"Password: ", false}};
    request.offerRemember = true;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.locale);
        ::setenv("LC_ALL", c.locale, 1);
        helper::installTranslation(*QCoreApplication::instance());
        {
            AskDialog dialog(request);
            EXPECT_EQ(dialog.windowTitle().toStdString(), c.title);
            ASSERT_NE(dialog.rememberBox(), nullptr);
            EXPECT_EQ(dialog.rememberBox()->text().toStdString(), c.keep);
            EXPECT_NE(button(dialog, QString::fromUtf8(c.ok)), nullptr);
            EXPECT_TRUE(labelTexts(dialog).contains(QString::fromUtf8(c.intro)));
        }
        for (auto* translator : QCoreApplication::instance()->findChildren<QTranslator*>()) {
            QCoreApplication::removeTranslator(translator);
            delete translator;
        }
        ::unsetenv("LC_ALL");
    }
}

// The mode as the module runs it: a request it cannot read is refused (2), and a question nobody
// answers ends the program after its time with the cancel status (1) and no output.
TEST(AskDialog, TheAskModeAnswersWithItsExitStatus) {
    const std::string helperProgram =
        std::string(std::getenv("VELDRIN_BUILD_DIR")) + "/bin/veldrin-helper";
    ask::Request request;
    request.account = "me@host:22";
    request.questions = {{"Password: ", false}};
    request.timeoutSeconds = 1;
    struct Case {
        const char* name;
        std::string input;
        int status;
    };
    for (const Case& tc : {Case{"unreadable", "hello", ask::kUnreadable},
                           Case{"no question", R"({"questions":[]})", ask::kUnreadable},
                           Case{"unanswered", ask::encode(request), ask::kCancelled}}) {
        SCOPED_TRACE(tc.name);
        const auto start = std::chrono::steady_clock::now();
        auto result = runCommand({"timeout", "30", helperProgram, "--ask"}, tc.input);
        EXPECT_EQ(result.status, tc.status) << result.output;
        EXPECT_EQ(result.output.find("answers"), std::string::npos) << result.output;
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    }
}

}  // namespace
}  // namespace veldrin::test
