// Per-job SSH key files: finding them, reading the passphrase and user, and
// making a new pair with ssh-keygen.

#include "zelsshkey.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "trovcpp/unique_fd.h"
#include "zeldirs.h"
#include "zelencrypt.h"
#include "zelfilehelp.h"
#include "zellog.h"
#include "zelprivexec.h"
#include "zeltext.h"

namespace {

constexpr size_t kPathBuffer = 4096;
constexpr size_t kLineBuffer = 1024;
constexpr size_t kShortestPassphrase = 16;
constexpr int kKeygenTimeout = 1200;

bool IsAlnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A name that may become part of a path: letters, digits and the extra
// characters, never "..".
bool SafeName(const char* name, const char* extra) {
    if (!name || !*name || strstr(name, "..")) return false;
    for (const char* c = name; *c; ++c) {
        if (!IsAlnum(*c) && !strchr(extra, *c)) return false;
    }
    return true;
}

void CutTrailing(char* text) {
    size_t n = strlen(text);
    while (n > 0 && strchr(" \t\r\n", text[n - 1])) text[--n] = '\0';
}

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// chmod that leaves a symbolic link (and what it leads to) alone.
void SetMode(const std::string& path, mode_t mode) {
    trov::UniqueFd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd) fchmod(fd.get(), mode);
}

// The longest passphrase the key record holds.
constexpr size_t kLongestPassphrase = sizeof(st_sshkey_info::keypasswd) - 1;

// Why a passphrase cannot be typed to ssh-keygen on its terminal as it is,
// or null. The terminal's line editing acts on control characters (a line
// end ends the passphrase early, DEL and ^U erase, ^C stops the program, ^V
// quotes the next character...), so the key would open with another text
// than the one recorded; a longer passphrase than the record holds would be
// recorded cut.
const char* UntypablePassphrase(const char* passphrase) {
    size_t n = 0;
    for (const unsigned char* c = reinterpret_cast<const unsigned char*>(passphrase); *c; ++c, ++n) {
        if (*c < 0x20 || *c == 0x7f) return "it holds a control character";
    }
    return n > kLongestPassphrase ? "it is longer than 128 characters" : nullptr;
}

template <size_t N>
void CopyPath(char (&field)[N], const std::string& path) {
    exstrncpy(field, path.c_str(), N);
}

struct KeyFiles {
    std::string pub, pri, pass, user;
};

KeyFiles FilesOf(const std::string& prefix) {
    std::string base = std::string(GetDUDEVorDir()) + "/configfiles/" + prefix;
    return {base + "server_pub.key", base + "server_pri.key", base + "key.pass", base + "key.user"};
}

bool Fits(const KeyFiles& f) {
    for (const std::string* p : {&f.pub, &f.pri, &f.pass, &f.user}) {
        if (p->size() >= kPathBuffer) return false;
    }
    return true;
}

}  // namespace

int GetSSHKeyPassphrase(const char* file, char* passphrase, int len) {
    if (!file) return -1;
    if (access(file, R_OK) != 0) return 0;
    trov::UniqueFile f(fopen(file, "re"));
    if (!f) return -1;
    char line[kLineBuffer] = {};
    if (!fgets(line, (int)kLineBuffer - 1, f.get()) || strcspn(line, "\n") < kShortestPassphrase) {
        ZEL_LOG(0, "Failed to read passphrase: %d.\n", errno);
        return -1;
    }
    CutTrailing(line);
    if (!*line) {
        ZEL_LOG(0, "The passphrase is invalid.\n");
        return -1;
    }
    if (!passphrase || len <= 0) return -1;
    int size = len;
    int rc = DecryptString(line, (int)strlen(line), passphrase, &size);
    if (rc != 0) {
        ZEL_LOG(0, "Failed to decrypt passphrase: %d.", rc);
        passphrase[0] = '\0';
        return rc;
    }
    passphrase[size >= 0 && size < len ? size : len - 1] = '\0';
    return 0;
}

extern "C" {

int GetSSHKeyUser(const char* file, char* user, int len) {
    if (!file || access(file, R_OK) != 0) {
        ZEL_LOG(0, "Failed to find user config file: %s(%d)\n", file ? file : "", errno);
        return -1;
    }
    trov::UniqueFile f(fopen(file, "re"));
    if (!f || !user || len < 2) return -1;
    if (!fgets(user, len, f.get())) {
        ZEL_LOG(0, "Failed to read user config file: (%s)%d.\n", file, errno);
        user[0] = '\0';
        return -1;
    }
    CutTrailing(user);
    if (!*user) {
        ZEL_LOG(0, "The user config file is invalid.\n");
        return -1;
    }
    return 0;
}

int GetSSHKey(char* target, pst_sshkey_info pkey) {
    if (!pkey) return -1;
    bool ownKeys = target && *target;
    if (ownKeys && !SafeName(target, "-_.")) {
        ZEL_LOG(0, "%s: The job name %s is not acceptable.\n", "GetSSHKey", target);
        return -1;
    }
    KeyFiles files = ownKeys ? FilesOf(std::string(target) + "-") : KeyFiles{};
    if (ownKeys && !Fits(files)) {
        ZEL_LOG(0, "%s: The job name %s is too long.\n", "GetSSHKey", target);
        return -1;
    }
    if (!ownKeys || !Exists(files.pri)) files = FilesOf("");
    if (!Exists(files.pri)) {
        ZEL_LOG(0, "Cannot find the valid key for %s\n", target ? target : "");
        return -1;
    }
    if (!Exists(files.pub)) files.pub.clear();
    SetMode(files.pri, 0600);
    if (!files.pub.empty()) SetMode(files.pub, 0644);
    GetSSHKeyPassphrase(files.pass.c_str(), pkey->keypasswd, (int)sizeof pkey->keypasswd);
    GetSSHKeyUser(files.user.c_str(), pkey->keyuser, (int)sizeof pkey->keyuser);
    CopyPath(pkey->keypublic, files.pub);
    CopyPath(pkey->keyprivate, files.pri);
    ZEL_LOG(3, "Publickey:%s, privatekey:%s, user:%s\n", pkey->keypublic, pkey->keyprivate, pkey->keyuser);
    return 0;
}

int GenerateSSHKey(const char* uuid, const char* passphrase, pst_sshkey_info pkey) {
    static const char* fn = "GenerateSSHKey";
    if (!pkey || !SafeName(uuid, "-")) {
        ZEL_LOG(0, "%s: The job uuid %s is not acceptable.\n", fn, uuid ? uuid : "");
        return -1;
    }
    if (const char* why = passphrase ? UntypablePassphrase(passphrase) : nullptr) {
        ZEL_LOG(0, "%s: The passphrase for job %s is refused: %s.\n", fn, uuid, why);
        return -1;
    }
    std::string jobDir = std::string(GetDUDEVorDir()) + "/data/job/" + uuid + "/";
    std::string priv = jobDir + uuid;
    std::string pub = priv + ".pub";
    if (pub.size() >= kPathBuffer - 1) {
        ZEL_LOG(0, "%s: The job uuid %s is too long.\n", fn, uuid);
        return -1;
    }
    ZEL_LOG(4, "Create key for job %s\n", uuid);
    CreateDirectory(jobDir.c_str());
    if (!CheckFileProperty(jobDir.c_str(), FILE_DIRECTORY, 0)) {
        ZEL_LOG(3, "Failed to create ssh key for job:%s[ret=%d]\n", uuid, -1);
        return -1;
    }
    bool havePriv = Exists(priv), havePub = Exists(pub);
    if (havePriv != havePub) {
        // ssh-keygen would ask whether to overwrite the key it finds.
        ZEL_LOG(0, "%s: %s exists without its pair; no key is made over it.\n", fn,
                havePriv ? priv.c_str() : pub.c_str());
        return -1;
    }
    if (!havePriv) {
        std::vector<std::string> words = {"ssh-keygen", "-q", "-t", "rsa", "-f", priv};
        std::vector<char*> argv;
        for (std::string& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        int rc = ExecuteCmdInteractivelyEx(argv.data(), passphrase ? passphrase : "", kKeygenTimeout);
        if (rc != 0 || !Exists(priv) || !Exists(pub)) {
            ZEL_LOG(3, "Failed to create ssh key for job:%s[ret=%d]\n", uuid, rc);
            unlink(priv.c_str());
            unlink(pub.c_str());
            return rc != 0 ? rc : -1;
        }
    }
    CopyPath(pkey->keypublic, pub);
    CopyPath(pkey->keyprivate, priv);
    if (passphrase && *passphrase) exstrncpy(pkey->keypasswd, passphrase, sizeof pkey->keypasswd);
    ZEL_LOG(3, "Publickey:%s, privatekey:%s\n", pkey->keypublic, pkey->keyprivate);
    return 0;
}

}  // extern "C"
