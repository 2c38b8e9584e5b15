/*
 * Seals a string for the current user and opens it again. Protecting fills one buffer with nonce,
 * ciphertext and tag and encodes it as Base64 behind the prefix; unprotecting reverses the steps
 * and hands out the plaintext only once the tag has matched. Both directions set up their cipher
 * through StartGcm, so nonce length and associated data agree. Only the protecting side may create
 * the key file, since a newly made key could not open an existing text.
 */
#include "platform/data_protection.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/errors.h"
#include "platform/folders.h"
#include "platform/user_dirs.h"

namespace platform {

const char kProtectedPrefix[] = "$dp1$";

namespace {

// These sizes fix the length of the key file and the offsets inside a protected text, so changing
// one makes existing keys or texts unusable.
constexpr std::size_t kKeySize = 32;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
// Covered by the tag but not stored in the text: a change here makes texts protected earlier fail
// to open.
const char kAad[] = "Brellis user data protection";

// Accepts only a regular file of exactly 32 bytes owned by the effective user; O_NOFOLLOW refuses
// a symbolic link as the last path component. After false, key may be partly filled.
bool ReadKeyFile(const std::string& path, unsigned char key[kKeySize]) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    struct stat st;
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
              st.st_size == static_cast<off_t>(kKeySize);
    if (ok && (st.st_mode & 077)) fchmod(fd, 0600);
    std::size_t done = 0;
    while (ok && done < kKeySize) {
        ssize_t n = read(fd, key + done, kKeySize - done);
        if (n < 0 && errno == EINTR) continue;
        // A read of 0 bytes means the file ended early, which counts as a failure like an error
        // does.
        if (n <= 0) ok = false;
        else done += static_cast<std::size_t>(n);
    }
    close(fd);
    return ok;
}

// Reads the user key, making it on first use. A new key is written to a private temporary
// file and linked into place, so two processes starting at once agree on one key.
bool LoadOrCreateKey(unsigned char key[kKeySize]) {
    std::string path = UserKeyPath();
    if (ReadKeyFile(path, key)) return true;
    if (access(path.c_str(), F_OK) == 0) return false;  // present but unusable: never replaced
    std::string dir = path.substr(0, path.find_last_of('/'));
    if (!MakeDirs(dir, 0700)) return false;
    unsigned char fresh[kKeySize];
    if (RAND_bytes(fresh, static_cast<int>(kKeySize)) != 1) return false;
    // The temporary file sits in the key's own folder because link cannot cross file systems.
    std::string tmpl = dir + "/.user.key.XXXXXX";
    int fd = mkstemp(&tmpl[0]);
    if (fd < 0) return false;
    fchmod(fd, 0600);
    // The key is flushed before it gets its final name, because a short file under that name would
    // be refused and not replaced.
    bool ok = write(fd, fresh, kKeySize) == static_cast<ssize_t>(kKeySize) && fsync(fd) == 0;
    close(fd);
    // link does not overwrite. EEXIST means another process won, and the read at the end then
    // fetches its key instead of this one.
    if (ok && link(tmpl.c_str(), path.c_str()) != 0 && errno != EEXIST) ok = false;
    unlink(tmpl.c_str());
    OPENSSL_cleanse(fresh, sizeof fresh);
    return ok && ReadKeyFile(path, key);
}

const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The single byte 0x4D becomes v = 0x4D0000, whose first two 6-bit groups are 19 and 16, giving
// "TQ==".
std::string B64Encode(const unsigned char* data, std::size_t len) {
    std::string out;
    out.reserve((len + 2) / 3 * 4);
    for (std::size_t i = 0; i < len; i += 3) {
        unsigned v = data[i] << 16;
        if (i + 1 < len) v |= data[i + 1] << 8;
        if (i + 2 < len) v |= data[i + 2];
        out.push_back(kB64[(v >> 18) & 63]);
        out.push_back(kB64[(v >> 12) & 63]);
        out.push_back(i + 1 < len ? kB64[(v >> 6) & 63] : '=');
        out.push_back(i + 2 < len ? kB64[v & 63] : '=');
    }
    return out;
}

// Strict decoding: whole groups of four, with "=" only in the last two places of the last group.
// Bytes are appended, so a failure can leave some in out.
bool B64Decode(const std::string& text, std::vector<unsigned char>* out) {
    if (text.size() % 4 != 0) return false;
    for (std::size_t i = 0; i < text.size(); i += 4) {
        unsigned v = 0;
        int pad = 0;
        for (int j = 0; j < 4; ++j) {
            char c = text[i + j];
            // strchr would match the table's terminator for a zero character, so that one is ruled
            // out first.
            const char* p = c ? std::strchr(kB64, c) : nullptr;
            if (c == '=' && j >= 2 && i + 4 == text.size()) {
                ++pad;
                v <<= 6;
                continue;
            }
            if (!p || pad) return false;
            v = (v << 6) | static_cast<unsigned>(p - kB64);
        }
        out->push_back(static_cast<unsigned char>(v >> 16));
        if (pad < 2) out->push_back(static_cast<unsigned char>((v >> 8) & 0xFF));
        if (pad < 1) out->push_back(static_cast<unsigned char>(v & 0xFF));
    }
    return true;
}

struct CtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// Wipes the key on every way out of the function that holds it, early returns included.
struct KeyHolder {
    unsigned char key[kKeySize];
    ~KeyHolder() { OPENSSL_cleanse(key, sizeof key); }
};

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// An AES-256-GCM context for one direction, keyed, with the nonce set and the fixed associated
// data fed in; null on failure.
CipherCtx StartGcm(bool encrypt, const unsigned char* key, const unsigned char* nonce) {
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    const int enc = encrypt ? 1 : 0;
    int len = 0;
    // The cipher is chosen before key and nonce because the nonce length has to be set in between.
    // The update without an output buffer feeds the associated data, minus its terminating zero,
    // to the tag.
    if (!ctx || EVP_CipherInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr, enc) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) != 1 ||
        EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, key, nonce, enc) != 1 ||
        EVP_CipherUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(kAad),
                         static_cast<int>(sizeof kAad - 1)) != 1)
        return nullptr;
    return ctx;
}

}  // namespace

std::string UserKeyPath() { return UserFolder(UserFolderKind::kData, "CORVANE_KEY_DIR") + "/user.key"; }

bool IsProtectedText(const std::string& text) {
    return text.compare(0, sizeof kProtectedPrefix - 1, kProtectedPrefix) == 0;
}

bool ProtectData(const std::string& secret, std::string* protected_text) {
    KeyHolder k;
    if (!LoadOrCreateKey(k.key)) return false;
    // A 5-byte secret takes 12 + 5 + 16 = 33 bytes, which become 44 Base64 characters after the
    // prefix.
    std::vector<unsigned char> blob(kNonceSize + secret.size() + kTagSize);
    // GCM must not see a nonce twice under one key, so each call draws a new one; equal secrets
    // therefore give different texts.
    if (RAND_bytes(blob.data(), static_cast<int>(kNonceSize)) != 1) return false;
    CipherCtx ctx = StartGcm(true, k.key, blob.data());
    if (!ctx) return false;
    int len = 0;
    int out_len = 0;
    if (!secret.empty() &&
        EVP_EncryptUpdate(ctx.get(), blob.data() + kNonceSize, &out_len,
                          reinterpret_cast<const unsigned char*>(secret.data()), static_cast<int>(secret.size())) != 1)
        return false;
    // The tag exists only after the final call, so it is fetched afterwards.
    if (EVP_EncryptFinal_ex(ctx.get(), blob.data() + kNonceSize + out_len, &len) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                            blob.data() + kNonceSize + secret.size()) != 1)
        return false;
    *protected_text = kProtectedPrefix + B64Encode(blob.data(), blob.size());
    return true;
}

bool UnprotectData(const std::string& protected_text, std::string* secret) {
    if (!IsProtectedText(protected_text)) return false;
    std::vector<unsigned char> blob;
    if (!B64Decode(protected_text.substr(sizeof kProtectedPrefix - 1), &blob)) return false;
    // An empty secret still takes 28 bytes, so anything shorter cannot be a whole text.
    if (blob.size() < kNonceSize + kTagSize) return false;
    KeyHolder k;
    if (!ReadKeyFile(UserKeyPath(), k.key)) return false;
    std::size_t body = blob.size() - kNonceSize - kTagSize;
    std::string plain(body, '\0');
    CipherCtx ctx = StartGcm(false, k.key, blob.data());
    if (!ctx) return false;
    int len = 0;
    int out_len = 0;
    if (body && EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(&plain[0]), &out_len,
                                  blob.data() + kNonceSize, static_cast<int>(body)) != 1)
        return false;
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize),
                            blob.data() + kNonceSize + body) != 1)
        return false;
    // The tag is compared here, after the plaintext was already written to plain; on a mismatch
    // that is wiped and *secret stays untouched.
    if (EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(&plain[0]) + out_len, &len) != 1) {
        OPENSSL_cleanse(&plain[0], plain.size());
        return false;
    }
    *secret = std::move(plain);
    return true;
}

}  // namespace platform
