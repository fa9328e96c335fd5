// The connection base class: credentials and time-out bookkeeping.

#include "net_conn.h"

#include <string.h>

namespace {

template <size_t N>
void CopyCut(char (&field)[N], const char* text) {
    strncpy(field, text, N - 1);
    field[N - 1] = '\0';
}

}  // namespace

NetConn::NetConn() {
    memset(&m_param, 0, sizeof m_param);
    m_param.auth_type = 0;
}

void NetConn::set_auth(int type, const char* user, const char* password) {
    m_param.auth_type |= type;
    if (user) CopyCut(m_param.username, user);
    if (password) CopyCut(m_param.password, password);
}

void NetConn::set_keyfile(const char* public_key, const char* private_key, const char* passphrase) {
    m_param.pubkey_path[0] = '\0';
    m_param.prikey_path[0] = '\0';
    m_param.prikey_passphrase[0] = '\0';
    m_param.auth_type |= 2;
    if (public_key) CopyCut(m_param.pubkey_path, public_key);
    if (private_key) CopyCut(m_param.prikey_path, private_key);
    if (passphrase) CopyCut(m_param.prikey_passphrase, passphrase);
}

int NetConn::get_timeout() {
    return m_param.timeout / 1000;
}

void NetConn::set_timeout(int seconds) {
    m_param.timeout = seconds * 1000;
}
