#include "sftp-module/session/Authentication.h"

#include <libssh/libssh.h>
#include <openssl/crypto.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "platform/errors/Errno.h"
#include "platform/i18n/Language.h"
#include "sftp-module/session/AgentFilter.h"
#include "sftp-module/session/ModuleLog.h"
#include "sftp-module/session/Prompter.h"

namespace veldrin::sftp {

namespace {

std::mutex unansweredMutex;
std::vector<std::string> unanswered;
bool passwordRefused = false;
std::string partialMethods;

void noteUnanswered(const std::vector<std::string>& wanted, bool refused = false,
                    const std::string& partial = {}) {
    std::lock_guard lock(unansweredMutex);
    unanswered = wanted;
    passwordRefused = refused;
    partialMethods = partial;
}

std::string sshError(ssh_session session) {
    const char* text = ssh_get_error(session);
    return text && *text ? text : "unbekannter SSH-Fehler";
}

// The prompts are the user's texts: German for German locales, else English.
bool german() {
    return i18n::languageFromEnvironment() == i18n::Language::German;
}

std::string home() {
    const char* h = std::getenv("HOME");
    return h && *h ? h : "/";
}

// The error_code overload reports a failed lookup as false instead of throwing, so a path that
// cannot be examined counts as absent, as does a directory.
bool exists(const std::string& path) {
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec);
}

// OPENSSL_cleanse is used because a plain overwrite just before clear() could be optimized away,
// and clear() alone leaves the characters in the buffer.
void wipe(std::string& text) {
    if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
    text.clear();
}

// Turns libssh's method bit mask into text for the error message: the publickey and password bits
// together give "publickey,password". Bits without an entry here are left out.
std::string methodNames(int methods) {
    std::string names;
    auto add = [&](int bit, const char* name) {
        if (!(methods & bit)) return;
        if (!names.empty()) names += ',';
        names += name;
    };
    add(SSH_AUTH_METHOD_PUBLICKEY, "publickey");
    add(SSH_AUTH_METHOD_PASSWORD, "password");
    add(SSH_AUTH_METHOD_INTERACTIVE, "keyboard-interactive");
    add(SSH_AUTH_METHOD_HOSTBASED, "hostbased");
    add(SSH_AUTH_METHOD_GSSAPI_MIC, "gssapi-with-mic");
    return names.empty() ? "keine" : names;
}

// Records that the passphrase callback was asked: the key is encrypted.
int noPassphrase(const char*, char*, size_t, int, int, void* userdata) {
    *static_cast<bool*>(userdata) = true;
    // A negative return makes the import fail, so openKeyFile() reads the flag afterwards to tell
    // an encrypted key from an unreadable one.
    return -1;
}

class Login {
  public:
    Login(ssh_session session, LoginCredentials& c) : s_(session), c_(c) {}
    ~Login() {
        wipeKept();
        if (typedPassword_) wipe(*typedPassword_);
    }

    LoginResult run() {
        int rc = ssh_userauth_none(s_, nullptr);
        if (rc == SSH_AUTH_SUCCESS) return finish("none");
        if (rc == SSH_AUTH_ERROR) fail(err::kEHOSTUNREACH, "Anmeldung: " + sshError(s_));
        listKeys();
        // A chain is a few steps long; a server that never ends it is refused.
        for (int step = 0; step < kMaxSteps; ++step) {
            const int methods = ssh_userauth_list(s_, nullptr);
            rc = SSH_AUTH_DENIED;
            const char* method = nullptr;
            if ((methods & SSH_AUTH_METHOD_PUBLICKEY) && nextKey_ < keys_.size()) {
                method = "publickey";
                rc = publicKeys();
            }
            if (rc == SSH_AUTH_DENIED && (methods & SSH_AUTH_METHOD_PASSWORD) && !passwordTried_) {
                method = "password";
                rc = password();
            }
            if (rc == SSH_AUTH_DENIED && (methods & SSH_AUTH_METHOD_INTERACTIVE) &&
                !interactiveTried_) {
                method = "keyboard-interactive";
                rc = interactive();
            }
            if (rc == SSH_AUTH_ERROR) fail(err::kEHOSTUNREACH, "Anmeldung: " + sshError(s_));
            if (rc == SSH_AUTH_SUCCESS) return finish(method);
            if (rc == SSH_AUTH_PARTIAL) {
                // The next step of the chain: the server lists what it wants now.
                succeeded_ += std::string(succeeded_.empty() ? "" : ",") + method;
                passwordTried_ = false;
                interactiveTried_ = false;
                continue;
            }
            std::string text = "Anmeldung abgelehnt (Server erlaubt: " + methodNames(methods) + ")";
            if (!wanted_.empty()) {
                text += "; keine Eingabe moeglich fuer:";
                for (const auto& w : wanted_) text += " " + w;
            }
            if (refused_ > 0) text += "; Passwort abgelehnt";
            noteUnanswered(wanted_, refused_ > 0, succeeded_);
            throw AuthenticationError(err::kEAUTH, text, wanted_, refused_ > 0);
        }
        throw AuthenticationError(err::kEAUTH, "Anmeldung: zu viele Schritte");
    }

  private:
    static constexpr int kMaxSteps = 8;

    // One entry to offer. file and certificate are empty for Stored and Agent; for File, an empty
    // certificate means the plain key.
    struct Key {
        enum class Source { Stored, Agent, File };
        Source source = Source::Stored;
        std::string file;
        std::string certificate;
    };

    [[noreturn]] void fail(err::Code code, const std::string& text) {
        throw AuthenticationError(code, text);
    }

    LoginResult finish(const char* method) {
        LoginResult result;
        result.methods = succeeded_ + (succeeded_.empty() ? "" : ",") + method;
        if (typedPassword_) result.typedPassword = std::move(typedPassword_);
        result.rememberPassword = rememberPassword_ && result.typedPassword.has_value();
        if (keptPassphrase_) {
            result.keyFile = keptPassphrase_->file;
            result.keyPassphrase = std::move(keptPassphrase_->passphrase);
            keptPassphrase_.reset();
        }
        return result;
    }

    void wipeKept() {
        if (keptPassphrase_) wipe(keptPassphrase_->passphrase);
        keptPassphrase_.reset();
    }

    void listKeys() {
        if (c_.storedKey) {
            keys_.push_back(Key{Key::Source::Stored, "", ""});
            return;
        }
        if (c_.onlyStored) return;
        std::vector<std::string> files = c_.target.identityFiles;
        if (files.empty()) files = defaultIdentityFiles();
        if (const char* agent = std::getenv("SSH_AUTH_SOCK"); agent && *agent) {
            useAgent_ = c_.target.identitiesOnly ? filterAgent(agent, files) : true;
        }
        for (const auto& file : files) {
            if (!exists(file)) continue;
            std::string certificate;
            for (const auto& candidate : c_.target.certificateFiles) {
                if (exists(candidate)) certificate = candidate;
                if (!certificate.empty()) break;
            }
            if (certificate.empty() && exists(file + "-cert.pub")) certificate = file + "-cert.pub";
            if (!certificate.empty()) keys_.push_back(Key{Key::Source::File, file, certificate});
            keys_.push_back(Key{Key::Source::File, file, ""});
        }
        if (useAgent_) keys_.insert(keys_.begin(), Key{Key::Source::Agent, "", ""});
    }

    // IdentitiesOnly: the agent's keys that belong to the identity files (their .pub or
    // certificate) are offered, through a filter in front of the agent; none when no file names
    // a public key.
    bool filterAgent(const char* agent, const std::vector<std::string>& files) {
        std::set<std::string> allowed;
        auto add = [&](const std::string& path) {
            if (auto key = AgentFilter::publicKeyOfFile(path); !key.empty()) allowed.insert(key);
        };
        for (const auto& file : files) {
            add(file + ".pub");
            add(file + "-cert.pub");
        }
        for (const auto& certificate : c_.target.certificateFiles) add(certificate);
        if (allowed.empty()) return false;
        agentFilter_ = AgentFilter::start(agent, std::move(allowed));
        if (!agentFilter_) return false;
        const int fd = agentFilter_->takeClientEnd();
        if (fd < 0) return false;
        if (ssh_set_agent_socket(s_, fd) != SSH_OK) {
            ::close(fd);
            return false;
        }
        return true;
    }

    int publicKeys() {
        while (nextKey_ < keys_.size()) {
            // The index advances before the attempt, so after a partial success the next step goes
            // on with the following key instead of repeating this one.
            const Key& key = keys_[nextKey_++];
            int rc;
            if (key.source == Key::Source::Stored) {
                rc = ssh_userauth_publickey(s_, nullptr, c_.storedKey.get());
            } else if (key.source == Key::Source::Agent) {
                rc = ssh_userauth_agent(s_, nullptr);
            } else {
                rc = keyFile(key);
            }
            // Only a denial moves on to the next key; success, partial success and errors go back
            // to run() to be decided there.
            if (rc != SSH_AUTH_DENIED) return rc;
        }
        return SSH_AUTH_DENIED;
    }

    // Offers the public half (or the certificate) first, and opens the private key only when the
    // server would take it.
    int keyFile(const Key& key) {
        ssh_key offered = nullptr;
        if (!key.certificate.empty()) {
            if (ssh_pki_import_cert_file(key.certificate.c_str(), &offered) != SSH_OK) {
                return SSH_AUTH_DENIED;
            }
        } else if (ssh_pki_import_pubkey_file((key.file + ".pub").c_str(), &offered) != SSH_OK) {
            offered = nullptr;  // no .pub beside it: sign right away
        }
        SSHKey publicKey(offered);
        if (publicKey) {
            int rc = ssh_userauth_try_publickey(s_, nullptr, publicKey.get());
            // For this call, success means that the server would accept the key, not that the user
            // is logged in; the signature below is still needed.
            if (rc != SSH_AUTH_SUCCESS) return rc;
        }
        SSHKey privateKey = openKeyFile(key.file);
        if (!privateKey) return SSH_AUTH_DENIED;
        // The certificate must be attached to the private key, or the signed request would offer
        // the plain key. publicKey is set here, because a failed certificate import returned
        // earlier.
        if (!key.certificate.empty() &&
            ssh_pki_copy_cert_to_privkey(publicKey.get(), privateKey.get()) != SSH_OK) {
            return SSH_AUTH_DENIED;
        }
        return ssh_userauth_publickey(s_, nullptr, privateKey.get());
    }

    SSHKey openKeyFile(const std::string& file) {
        bool encrypted = false;
        ssh_key raw = nullptr;
        if (ssh_pki_import_privkey_file(file.c_str(), nullptr, noPassphrase, &encrypted, &raw) ==
            SSH_OK) {
            return SSHKey(raw);
        }
        if (!encrypted) {
            moduleLog().error("Schluesseldatei unlesbar: %{public}s", file);
            return nullptr;
        }
        if (!c_.prompter) {
            wanted_.push_back("passphrase " + file);
            return nullptr;
        }
        for (int attempt = 0; attempt < 3; ++attempt) {
            PromptRequest request;
            request.kind = PromptRequest::Kind::Passphrase;
            request.account = c_.account;
            request.name = file;
            request.reusable = true;
            request.questions.push_back(
                {german() ? "Passphrase für " + file + ": " : "Passphrase for " + file + ": ",
                 false});
            auto reply = c_.prompter->ask(request);
            if (!reply || reply->answers.empty()) {
                if (attempt == 0) wanted_.push_back("passphrase " + file);
                return nullptr;
            }
            std::string typed = std::move(reply->answers[0]);
            int rc =
                ssh_pki_import_privkey_file(file.c_str(), typed.c_str(), nullptr, nullptr, &raw);
            if (rc == SSH_OK) {
                // Kept only once the login has succeeded with it (LoginResult).
                if (reply->remember) {
                    wipeKept();
                    keptPassphrase_ = KeptPassphrase{file, std::move(typed)};
                } else {
                    wipe(typed);
                }
                return SSHKey(raw);
            }
            wipe(typed);
        }
        return nullptr;
    }

    int password() {
        passwordTried_ = true;
        if (c_.storedPassword && !storedPasswordUsed_) {
            storedPasswordUsed_ = true;
            int rc = ssh_userauth_password(s_, nullptr, c_.storedPassword->c_str());
            if (rc != SSH_AUTH_DENIED) return rc;
            ++refused_;
        }
        if (!c_.prompter) {
            wanted_.push_back("password");
            return SSH_AUTH_DENIED;
        }
        for (int attempt = 0; attempt < 3; ++attempt) {
            PromptRequest request;
            request.kind = PromptRequest::Kind::Password;
            request.account = c_.account;
            request.reusable = true;
            request.questions.push_back({german() ? "Passwort für " + c_.account + ": "
                                                  : "Password for " + c_.account + ": ",
                                         false});
            auto reply = c_.prompter->ask(request);
            if (!reply || reply->answers.empty()) {
                if (attempt == 0) wanted_.push_back("password");
                return SSH_AUTH_DENIED;
            }
            std::string typed = std::move(reply->answers[0]);
            int rc = ssh_userauth_password(s_, nullptr, typed.c_str());
            if (rc == SSH_AUTH_SUCCESS || rc == SSH_AUTH_PARTIAL) {
                typedPassword_ = std::move(typed);
                rememberPassword_ = reply->remember;
                return rc;
            }
            wipe(typed);
            ++refused_;
            if (rc != SSH_AUTH_DENIED) return rc;
        }
        return SSH_AUTH_DENIED;
    }

    int interactive() {
        interactiveTried_ = true;
        bool storedOffered = false;
        for (int round = 0; round < 16; ++round) {
            int rc = ssh_userauth_kbdint(s_, nullptr, nullptr);
            // PAM's refusal of the stored password ends the round with a denial.
            if (rc == SSH_AUTH_DENIED && storedOffered) ++refused_;
            if (rc != SSH_AUTH_INFO) return rc;
            const int count = ssh_userauth_kbdint_getnprompts(s_);
            if (count <= 0) {
                continue;  // an empty round: OpenSSH's server sends one before success
            }
            PromptRequest request;
            request.kind = PromptRequest::Kind::KeyboardInteractive;
            request.account = c_.account;
            const char* name = ssh_userauth_kbdint_getname(s_);
            const char* instruction = ssh_userauth_kbdint_getinstruction(s_);
            request.name = name ? name : "";
            request.instruction = instruction ? instruction : "";
            for (int i = 0; i < count; ++i) {
                char echo = 0;
                const char* text = ssh_userauth_kbdint_getprompt(s_, i, &echo);
                request.questions.push_back({text ? text : "", echo != 0});
            }
            std::vector<std::string> answers;
            // A PAM password question takes the stored password, once.
            if (count == 1 && !request.questions[0].echo && c_.storedPassword && !storedOffered &&
                request.questions[0].text.find("assword") != std::string::npos) {
                storedOffered = true;
                answers.push_back(*c_.storedPassword);
            } else if (!c_.prompter) {
                wanted_.push_back("keyboard-interactive (" + request.questions[0].text + ")");
                return SSH_AUTH_DENIED;
            } else {
                auto given = c_.prompter->ask(request);
                if (!given || given->answers.size() != request.questions.size()) {
                    wanted_.push_back("keyboard-interactive (" + request.questions[0].text + ")");
                    return SSH_AUTH_DENIED;
                }
                answers = std::move(given->answers);
            }
            for (int i = 0; i < count; ++i) {
                if (ssh_userauth_kbdint_setanswer(s_, i, answers[i].c_str()) < 0) {
                    return SSH_AUTH_ERROR;
                }
                wipe(answers[i]);
            }
        }
        return SSH_AUTH_DENIED;
    }

    ssh_session s_;
    LoginCredentials& c_;
    std::unique_ptr<AgentFilter> agentFilter_;  // for the login's time, with IdentitiesOnly
    std::vector<Key> keys_;
    std::size_t nextKey_ = 0;
    bool useAgent_ = false;
    bool passwordTried_ = false;
    bool storedPasswordUsed_ = false;
    bool interactiveTried_ = false;
    std::optional<std::string> typedPassword_;
    bool rememberPassword_ = false;
    struct KeptPassphrase {
        std::string file;
        std::string passphrase;
    };
    std::optional<KeptPassphrase> keptPassphrase_;
    int refused_ = 0;  // passwords the server refused (stored or typed)
    std::vector<std::string> wanted_;
    std::string succeeded_;
};

}  // namespace

std::vector<std::string> defaultIdentityFiles() {
    const std::string dir = home() + "/.ssh/";
    return {dir + "id_ed25519", dir + "id_ecdsa", dir + "id_rsa"};
}

LoginResult authenticateUser(ssh_session session, LoginCredentials& credentials) {
    LoginResult result = Login(session, credentials).run();
    // Reached only after a successful login, since run() throws otherwise; it clears what an
    // earlier failed attempt left behind.
    noteUnanswered({});
    return result;
}

// Returns a copy made under the lock, so a login on another thread cannot change it while the
// caller reads.
std::vector<std::string> lastUnansweredLogin() {
    std::lock_guard lock(unansweredMutex);
    return unanswered;
}

bool lastLoginRefusedPassword() {
    std::lock_guard lock(unansweredMutex);
    return passwordRefused;
}

std::string lastLoginPartialMethods() {
    std::lock_guard lock(unansweredMutex);
    return partialMethods;
}

}  // namespace veldrin::sftp
