// The dialog prompter's side of the question dialog: what it hands the dialog program, how it
// reads the reply, and that a dialog that never answers costs a bounded wait. The dialog program
// is a small script here; the helper's real dialog is tested in tests/window.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "sftp-module/session/Prompter.h"
#include "shared/AskProtocol.h"
#include "tests/session/Support.h"

namespace veldrin::test {
namespace {

namespace fsys = std::filesystem;

// A folder of the test's own, removed with it.
struct ScratchDir {
    explicit ScratchDir(const std::string& prefix)
        : dir(fsys::temp_directory_path() / (prefix + "-" + std::to_string(::getpid()))) {
        fsys::create_directories(dir);
    }
    ~ScratchDir() { fsys::remove_all(dir); }
    const fsys::path& path() const { return dir; }
    fsys::path dir;
};

// A dialog program: records its input in <dir>/request and then runs `body`.
std::string dialogScript(const fsys::path& dir, const std::string& body) {
    const fsys::path script = dir / "ask.sh";
    writeText(script.string(),
              "#!/bin/sh\ncat > '" + (dir / "request").string() + "'\n" + body + "\n");
    fsys::permissions(script, fsys::perms::owner_all);
    return script.string();
}

sftp::PromptRequest passwordRequest() {
    sftp::PromptRequest request;
    request.kind = sftp::PromptRequest::Kind::Password;
    request.reusable = true;
    request.account = "me@host:22";
    request.questions.push_back({"Password for me@host:22: ", false});
    return request;
}

TEST(DialogPrompter, HandsTheQuestionOverAndReadsTheReply) {
    ScratchDir dir("veldrin-ask");
    struct Case {
        const char* name;
        std::string body;
        bool reusable;
        std::optional<std::vector<std::string>> answers;
        bool remember;
    };
    const std::vector<Case> cases = {
        {"answered and kept", R"(printf '{"answers":["s3cret"],"remember":true}')", true,
         std::vector<std::string>{"s3cret"}, true},
        // A one-time answer is never kept, whatever the dialog says.
        {"keep refused for a one-time answer", R"(printf '{"answers":["s3cret"],"remember":true}')",
         false, std::vector<std::string>{"s3cret"}, false},
        {"cancelled", "exit 1", true, std::nullopt, false},
        {"answer on a cancelled status", R"(printf '{"answers":["x"]}'; exit 1)", true,
         std::nullopt, false},
        {"too few answers", R"(printf '{"answers":[]}')", true, std::nullopt, false},
        {"no reply", "", true, std::nullopt, false},
        {"garbage", "echo hello", true, std::nullopt, false},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        sftp::DialogPrompter prompter(dialogScript(dir.path(), tc.body), std::chrono::seconds(30));
        auto request = passwordRequest();
        request.reusable = tc.reusable;
        auto reply = prompter.ask(request);
        ASSERT_EQ(reply.has_value(), tc.answers.has_value());
        if (reply) {
            EXPECT_EQ(reply->answers, *tc.answers);
            EXPECT_EQ(reply->remember, tc.remember);
        }
        auto handed = ask::decodeRequest(readText((dir.path() / "request").string()));
        ASSERT_TRUE(handed);
        EXPECT_EQ(handed->kind, "password");
        EXPECT_EQ(handed->offerRemember, tc.reusable);
        EXPECT_EQ(handed->timeoutSeconds, 30);
        ASSERT_EQ(handed->questions.size(), 1u);
        EXPECT_FALSE(handed->questions[0].echo);
    }
}

// The server's words reach the dialog with their control characters made visible: a prompt
// cannot clear a terminal, reorder the text it is shown in, or pass for something else.
TEST(DialogPrompter, TheServersTextsArriveEscaped) {
    ScratchDir dir("veldrin-ask");
    sftp::DialogPrompter prompter(dialogScript(dir.path(), "exit 1"), std::chrono::seconds(30));
    sftp::PromptRequest request;
    request.kind = sftp::PromptRequest::Kind::KeyboardInteractive;
    request.account = "me@host:22";
    request.name = "Title\x1b[2J";
    request.instruction = "line one\nline two\x07";
    request.questions.push_back(
        {"Code\xe2\x80\xae"
         "evil\x9b: ",
         true});
    EXPECT_FALSE(prompter.ask(request));
    auto handed = ask::decodeRequest(readText((dir.path() / "request").string()));
    ASSERT_TRUE(handed);
    EXPECT_EQ(handed->kind, "keyboard-interactive");
    EXPECT_FALSE(handed->offerRemember);
    EXPECT_EQ(handed->name, "Title\\x1b[2J");
    EXPECT_EQ(handed->instruction, "line one\nline two\\x07");
    ASSERT_EQ(handed->questions.size(), 1u);
    EXPECT_EQ(handed->questions[0].text, "Code\\u202eevil\\x9b: ");
    EXPECT_TRUE(handed->questions[0].echo);

    struct Case {
        std::string in;
        bool keepNewlines;
        std::string out;
    };
    for (const Case& tc : {Case{"Passwort für jörg: ", false, "Passwort für jörg: "},
                           Case{"a\nb\r", false, "a\\x0ab\\x0d"}, Case{"a\nb", true, "a\nb"},
                           Case{"\x7f\xc2\x85\xe2\x81\xa6", false, "\\x7f\\u0085\\u2066"},
                           Case{"\xff\xc3", false, "\\xff\\xc3"},
                           Case{std::string(5000, 'x'), false, std::string(ask::kMaxText, 'x')}}) {
        EXPECT_EQ(ask::printableText(tc.in, tc.keepNewlines), tc.out) << tc.in.substr(0, 40);
    }
}

// A dialog that never answers (its program hangs) is given up a few seconds after the time-out:
// the login then fails instead of waiting for ever.
TEST(DialogPrompter, ADialogThatNeverAnswersIsGivenUp) {
    ScratchDir dir("veldrin-ask");
    sftp::DialogPrompter prompter(dialogScript(dir.path(), "exec sleep 600"),
                                  std::chrono::seconds(1));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(prompter.ask(passwordRequest()));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, std::chrono::seconds(10));
    EXPECT_GE(took, std::chrono::seconds(1));
}

}  // namespace
}  // namespace veldrin::test
