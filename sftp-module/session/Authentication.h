// User authentication on a session whose host key is trusted, the way OpenSSH's client goes
// about it, following chains of partial success (for example a key, then a password or a
// one-time code) to the end.
//
// Credentials, in order:
//  1. public keys: the stored key when the keychain holds one; otherwise the keys of the user's
//     ssh-agent (SSH_AUTH_SOCK; with IdentitiesOnly only those of the identity files, through
//     AgentFilter), then the configured IdentityFiles
//     or, when none is configured, ~/.ssh/id_ed25519, id_ecdsa and id_rsa. Each file's
//     certificate (CertificateFile, or "<file>-cert.pub") is offered before the key itself. A
//     file's key is decrypted only after the server has said it would accept it; an encrypted
//     one needs the prompter for its passphrase.
//  2. password: the stored password, else the prompter's answer.
//  3. keyboard-interactive: a single password question is answered with the stored password;
//     everything else goes to the prompter.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "platform/errors/Errno.h"
#include "sftp-module/session/PrivateKeyContainer.h"
#include "sftp-module/session/SshConfig.h"

struct ssh_session_struct;

namespace veldrin::sftp {

class Prompter;

// A login that failed: kEAUTH when the server refused every credential there was (or one was
// needed that nobody could be asked for), kEHOSTUNREACH when the session failed under it.
class AuthenticationError : public std::runtime_error {
  public:
    AuthenticationError(err::Code code, const std::string& what,
                        std::vector<std::string> wanted = {}, bool passwordRefused = false)
        : std::runtime_error(what),
          code_(code),
          wanted_(std::move(wanted)),
          passwordRefused_(passwordRefused) {}
    err::Code code() const { return code_; }
    // Whether the server refused a password it was given (stored or typed): a wrong password.
    bool passwordRefused() const { return passwordRefused_; }
    // What the server still asked for when nobody could answer ("password", "keyboard-
    // interactive", "passphrase"); empty when it refused what it was given.
    const std::vector<std::string>& wanted() const { return wanted_; }

  private:
    err::Code code_;
    std::vector<std::string> wanted_;
    bool passwordRefused_ = false;
};

struct LoginCredentials {
    SSHKey storedKey;  // from the keychain, already decoded
    std::optional<std::string> storedPassword;
    SshTarget target;
    std::string account;
    Prompter* prompter = nullptr;
    // Only the stored key and password (and the prompter): no ssh-agent, no key files. For a
    // check of given credentials, which must not pass on another key's strength.
    bool onlyStored = false;
};

// What the login used that could be kept for the next one: a password the user typed, and
// whether the user asked to keep it; a key file whose passphrase the user typed and asked to
// keep (keyFile set, keyPassphrase its passphrase).
struct LoginResult {
    std::optional<std::string> typedPassword;
    bool rememberPassword = false;
    std::optional<std::string> keyFile;
    std::string keyPassphrase;
    std::string methods;  // the methods that succeeded, e.g. "publickey,password"
};

LoginResult authenticateUser(ssh_session_struct* session, LoginCredentials& credentials);

// What the last login of this process that failed for want of an answer asked for (see
// AuthenticationError::wanted); empty after a login that did not. For the one-line message of a
// module process, which serves one volume.
std::vector<std::string> lastUnansweredLogin();
// Whether the last login of this process that failed was refused a password (a wrong one).
bool lastLoginRefusedPassword();
// The methods the last failed login of this process had got through before it failed (a chain's
// first steps, e.g. "publickey"); empty when none succeeded.
std::string lastLoginPartialMethods();

// The default identity files, in the order OpenSSH tries them.
std::vector<std::string> defaultIdentityFiles();

}  // namespace veldrin::sftp
