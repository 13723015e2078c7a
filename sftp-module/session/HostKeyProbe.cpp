#include "sftp-module/session/HostKeyProbe.h"

#include <libssh/libssh.h>

#include "sftp-module/session/Connection.h"
#include "sftp-module/session/HostKeyCheck.h"
#include "sftp-module/session/SshConfig.h"

namespace veldrin::sftp {

OfferedHostKey fetchHostKey(const std::string& host, int port, bool portStated,
                            const std::optional<std::string>& accountKey) {
    const SshTarget target =
        resolveSshTarget(host, port, portStated, "", true, SshConfigFiles::standard());
    OfferedHostKey result;
    ssh_session s = ssh_new();
    if (!s) {
        result.error = "ssh_new";
        return result;
    }
    const unsigned int portValue = static_cast<unsigned int>(target.port);
    const bool no = false;
    const long timeout = target.connectTimeout.value_or(Connection::kTimeoutSeconds);
    // The options of a volume's connection that decide which host key is offered.
    bool set = ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no) == SSH_OK &&
               ssh_options_set(s, SSH_OPTIONS_HOST, target.host.c_str()) == SSH_OK &&
               ssh_options_set(s, SSH_OPTIONS_PORT, &portValue) == SSH_OK &&
               ssh_options_set(s, SSH_OPTIONS_KNOWNHOSTS, "/dev/null") == SSH_OK &&
               ssh_options_set(s, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null") == SSH_OK &&
               ssh_options_set(s, SSH_OPTIONS_KEY_EXCHANGE, Connection::kKeyExchange) == SSH_OK &&
               ssh_options_set(s, SSH_OPTIONS_HOSTKEYS, Connection::kHostKeys) == SSH_OK &&
               ssh_options_set(s, SSH_OPTIONS_CIPHERS_C_S, Connection::kCiphers) == SSH_OK &&
               ssh_options_set(s, SSH_OPTIONS_CIPHERS_S_C, Connection::kCiphers) == SSH_OK &&
               ssh_options_set(s, SSH_OPTIONS_HMAC_C_S, Connection::kMac) == SSH_OK &&
               ssh_options_set(s, SSH_OPTIONS_HMAC_S_C, Connection::kMac) == SSH_OK &&
               ssh_options_set(s, SSH_OPTIONS_COMPRESSION_C_S, "none") == SSH_OK &&
               ssh_options_set(s, SSH_OPTIONS_COMPRESSION_S_C, "none") == SSH_OK &&
               ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &timeout) == SSH_OK;
    if (set && target.proxyCommand) {
        set = ssh_options_set(s, SSH_OPTIONS_PROXYCOMMAND, target.proxyCommand->c_str()) == SSH_OK;
    }
    if (!set) {
        result.error = ssh_get_error(s);
    } else if (ssh_connect(s) != SSH_OK) {
        result.error = ssh_get_error(s);
    } else {
        ssh_key key = nullptr;
        if (ssh_get_server_publickey(s, &key) == SSH_OK && key) {
            result.fingerprint = HostKeyCheck::fingerprint(key);
            result.verdict = judgeHostKey(describeHostKey(key), accountKey, host, port, target.host,
                                          target.port);
            ssh_key_free(key);
        } else {
            result.error = ssh_get_error(s);
        }
        ssh_disconnect(s);
    }
    ssh_free(s);
    return result;
}

}  // namespace veldrin::sftp
