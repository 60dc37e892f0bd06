// Camera passwords sealed at rest: the keys, and AES-256-GCM through OpenSSL
// (see camera_records.h). Two formats are read: "sealed:v1:" (bound to the
// camera's id, written before) and "sealed:v2:" (bound to its id, host, port
// and user); only v2 is written.
#include "hostlib/db/camera_seal.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "hostlib/db/camera_records.h"

namespace {

// Sizes of the AES-256-GCM key, nonce and tag, and of the clear binding prefix of a v2 seal. The
// stored layout is binding | nonce | ciphertext | tag. A 10-byte password therefore takes
// 8+12+10+16 = 46 bytes before Base64.
constexpr size_t kKeyBytes = 32, kNonceBytes = 12, kTagBytes = 16;
constexpr size_t kBindingBytes = 8;
// kV1 and kV2 have the same length, so the opening code strips either prefix with one offset.
constexpr char kPrefix[] = "sealed:", kV1[] = "sealed:v1:", kV2[] = "sealed:v2:";

using Key = std::array<unsigned char, kKeyBytes>;

// The keys of the process: the first seals (when `sealing`), all open.
struct Keys {
    // Guards both fields. Readers take a KeyCopy instead of holding it during OpenSSL calls.
    std::mutex mu;
    // True only when keys.front() is a sealing key; the keys after it only open.
    bool sealing = false;
    std::vector<Key> keys;

    // Overwrites each key before the vector lets go of its memory, then drops the sealing flag so
    // no seal is made with nothing.
    void Wipe() {
        for (Key& k : keys) OPENSSL_cleanse(k.data(), k.size());
        keys.clear();
        sealing = false;
    }
};

Keys& TheKeys() {
    static Keys* keys = new Keys;  // never destroyed: threads may seal at exit
    return *keys;
}

// Each key change bumps this while the mutex is held, so a reader seeing a new value knows its
// records were opened with old keys.
std::atomic<unsigned> keysGeneration{0};

// Wipes a copy of the keys when it goes.
struct KeyCopy {
    std::vector<Key> keys;
    bool sealing = false;
    // Snapshots keys and flag under the lock, so sealing and opening run without it while another
    // thread may change the keys.
    KeyCopy() {
        Keys& k = TheKeys();
        std::lock_guard<std::mutex> lock(k.mu);
        keys = k.keys;
        sealing = k.sealing;
    }
    ~KeyCopy() {
        for (Key& key : keys) OPENSSL_cleanse(key.data(), key.size());
    }
    KeyCopy(const KeyCopy&) = delete;
    KeyCopy& operator=(const KeyCopy&) = delete;
};

// Takes either case; -1 for anything else, which ReadKey treats as "not hex".
int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Reads a key file (see HostReadSecretFile): 32 bytes, or 64 hexadecimal
// digits and an optional line end.
int ReadKey(const std::string& path, Key* key, std::string* error) {
    std::string bytes;
    // Reads up to 67 bytes: 64 digits plus "\r\n" is 66, so one more byte lets an overlong file
    // fail both tests instead of being cut to fit.
    if (HostReadSecretFile(path, 2 * kKeyBytes + 3, &bytes, error) != 0) {
        if (error) *error = "key file " + *error;
        return -1;
    }
    int rc = 0;
    // Exactly 32 bytes read are taken raw, even when they happen to be hex digits.
    if (bytes.size() == kKeyBytes) {
        memcpy(key->data(), bytes.data(), kKeyBytes);
    } else {
        // Strips one "\n" and then one "\r", so "…\r\n" and "…\n" both leave 64 digits. A 65-digit
        // file gives 65 here and is refused.
        size_t digits = bytes.size();
        if (digits > 0 && bytes[digits - 1] == '\n') --digits;
        if (digits > 0 && bytes[digits - 1] == '\r') --digits;
        bool hex = digits == 2 * kKeyBytes;
        // Stops at the first pair that is not two hex digits; the partly written key is then wiped
        // below.
        for (size_t i = 0; hex && i < kKeyBytes; ++i) {
            const int high = HexDigit(bytes[2 * i]);
            const int low = HexDigit(bytes[2 * i + 1]);
            hex = high >= 0 && low >= 0;
            (*key)[i] = static_cast<unsigned char>(high * 16 + low);
        }
        if (!hex) {
            if (error)
                *error = "key file " + path +
                         ": not a key: it must hold 32 bytes, or 64 hexadecimal digits";
            rc = -1;
        }
    }
    // Both the file bytes and, on failure, any partial key are wiped, so no key material lingers
    // in freed memory.
    if (!bytes.empty()) OPENSSL_cleanse(&bytes[0], bytes.size());
    if (rc != 0) OPENSSL_cleanse(key->data(), key->size());
    return rc;
}

// Reads the key before taking the lock, so a bad file changes nothing.
int AddKey(const std::string& path, std::string* error, bool sealing) {
    Key key;
    if (ReadKey(path, &key, error) != 0) return -1;
    Keys& k = TheKeys();
    std::lock_guard<std::mutex> lock(k.mu);
    // The sealing key is kept at the front. For example, AddOld(B) gives [B]; Set(A) gives [A,B];
    // Set(C) overwrites A, giving [C,B].
    if (sealing) {
        if (k.sealing) {
            OPENSSL_cleanse(k.keys.front().data(), kKeyBytes);
            k.keys.front() = key;
        } else {
            k.keys.insert(k.keys.begin(), key);
        }
        k.sealing = true;
    } else {
        // Open-only keys are appended; each one is tried in order when opening.
        k.keys.push_back(key);
    }
    ++keysGeneration;
    // The local copy is wiped once it is in the shared vector.
    OPENSSL_cleanse(key.data(), key.size());
    return 0;
}

// What a seal is bound to. v1: the camera's id; v2: its id, host, port and
// user, each text with its length before it so no two records give one text.
std::string Associated(const CameraSettings& c, bool v2) {
    // A v1 seal binds only the id, so a change of host, port or user still opens it.
    if (!v2) return "ptzpatrol camera " + std::to_string(c.id);
    // Each text carries its length. For example, host "a b" gives "3:a b", so a space or word
    // inside a host cannot shift into the user field.
    return "ptzpatrol camera v2 " + std::to_string(c.id) + " host " +
           std::to_string(c.host.size()) + ":" + c.host + " port " + std::to_string(c.port) +
           " user " + std::to_string(c.username.size()) + ":" + c.username;
}

// The first bytes of a digest of what a v2 seal is bound to, kept in clear in
// front of it: a record changed since sealing is told apart from a wrong key.
std::string Binding(const CameraSettings& c) {
    // Hashes the same v2 text that Seal passes as associated data, so a match here means a tag
    // failure comes from the key, not the record.
    const std::string ad = Associated(c, true);
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(ad.data()), ad.size(), digest);
    return std::string(reinterpret_cast<const char*>(digest), kBindingBytes);
}

struct CipherFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Cipher = std::unique_ptr<EVP_CIPHER_CTX, CipherFree>;

// nonce | ciphertext | tag, or "" when OpenSSL fails.
std::string Seal(const Key& key, const CameraSettings& camera, const std::string& plain) {
    unsigned char nonce[kNonceBytes];
    // A fresh random nonce per seal; each stored value carries its own nonce, so resealing one
    // password gives different text.
    if (RAND_bytes(nonce, sizeof nonce) != 1) return "";
    Cipher c(EVP_CIPHER_CTX_new());
    const std::string ad = Associated(camera, true);
    // One buffer holds nonce | ciphertext | tag. GCM adds no padding, so the ciphertext is exactly
    // plain.size() bytes, which the n + tail check confirms.
    std::string out(kNonceBytes + plain.size() + kTagBytes, '\0');
    auto* o = reinterpret_cast<unsigned char*>(&out[0]);
    memcpy(o, nonce, kNonceBytes);
    int n = 0, tail = 0;
    // The first update, with a null output, feeds the associated data. The tag then depends on the
    // id, host, port and user without them being stored.
    if (!c || EVP_EncryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce) != 1 ||
        EVP_EncryptUpdate(c.get(), nullptr, &n, reinterpret_cast<const unsigned char*>(ad.data()),
                          static_cast<int>(ad.size())) != 1 ||
        EVP_EncryptUpdate(c.get(), o + kNonceBytes, &n,
                          reinterpret_cast<const unsigned char*>(plain.data()),
                          static_cast<int>(plain.size())) != 1 ||
        EVP_EncryptFinal_ex(c.get(), o + kNonceBytes + n, &tail) != 1 ||
        static_cast<size_t>(n + tail) != plain.size() ||
        EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_GET_TAG, kTagBytes,
                            o + kNonceBytes + plain.size()) != 1)
        return "";
    return out;
}

// Opens nonce | ciphertext | tag with `key`; false when it does not open.
bool Open(const Key& key, const std::string& ad, const std::string& sealed, std::string* plain) {
    // Anything shorter than nonce plus tag cannot be a seal. A zero-length ciphertext is still
    // accepted and opens to "".
    if (sealed.size() < kNonceBytes + kTagBytes) return false;
    const auto* in = reinterpret_cast<const unsigned char*>(sealed.data());
    const size_t length = sealed.size() - kNonceBytes - kTagBytes;
    // The tag is copied out because GCM needs it set before DecryptFinal, which fails on any
    // change to nonce, data, associated text or key.
    std::vector<unsigned char> tag(in + kNonceBytes + length, in + sealed.size());
    Cipher c(EVP_CIPHER_CTX_new());
    std::string out(length, '\0');
    int n = 0, tail = 0;
    const bool ok =
        c && EVP_DecryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, key.data(), in) == 1 &&
        EVP_DecryptUpdate(c.get(), nullptr, &n, reinterpret_cast<const unsigned char*>(ad.data()),
                          static_cast<int>(ad.size())) == 1 &&
        EVP_DecryptUpdate(c.get(), reinterpret_cast<unsigned char*>(&out[0]), &n, in + kNonceBytes,
                          static_cast<int>(length)) == 1 &&
        EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_TAG, kTagBytes, tag.data()) == 1 &&
        EVP_DecryptFinal_ex(c.get(), reinterpret_cast<unsigned char*>(&out[0]) + n, &tail) == 1;
    if (ok) {
        *plain = out;
    }
    // The scratch buffer is wiped whether or not it opened; only the caller's copy keeps the
    // password.
    OPENSSL_cleanse(&out[0], out.size());
    return ok;
}

std::string Base64(const std::string& bytes) {
    // 4 output chars per 3 input bytes, rounded up, plus one for the NUL EVP_EncodeBlock writes.
    // For 46 bytes: 4*16+1 = 65. The resize then keeps the 64 it reports.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&out[0]),
                                  reinterpret_cast<const unsigned char*>(bytes.data()),
                                  static_cast<int>(bytes.size()));
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

// Base64 without line breaks; false for anything else.
bool Unbase64(const std::string& text, std::string* bytes) {
    // EVP_DecodeBlock works in whole 4-character groups. An empty or ragged text is refused here
    // rather than half decoded.
    if (text.empty() || text.size() % 4 != 0) return false;
    std::string out(text.size() / 4 * 3, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(&out[0]),
                                  reinterpret_cast<const unsigned char*>(text.data()),
                                  static_cast<int>(text.size()));
    // EVP_DecodeBlock counts padding as zero bytes. For 64 characters ending "==", n is 48 and the
    // resize leaves 46.
    if (n < 0) return false;
    size_t pad = 0;
    while (pad < 2 && text[text.size() - 1 - pad] == '=') ++pad;
    out.resize(static_cast<size_t>(n) - pad);
    *bytes = out;
    return true;
}

}  // namespace

int HostCameraKeySet(const std::string& path, std::string* error) {
    return AddKey(path, error, true);
}

int HostCameraKeyAddOld(const std::string& path, std::string* error) {
    return AddKey(path, error, false);
}

int HostCameraKeysLoad(const std::string& path, const std::string& oldPath, std::string* error) {
    // Both files are read before the shared keys are touched. A bad new or old key leaves the
    // running keys as they were.
    std::vector<Key> read(oldPath.empty() ? 1 : 2);
    const bool ok = ReadKey(path, &read[0], error) == 0 &&
                    (oldPath.empty() || ReadKey(oldPath, &read[1], error) == 0);
    if (ok) {
        Keys& k = TheKeys();
        std::lock_guard<std::mutex> lock(k.mu);
        // Wipe first so the old key bytes are overwritten, not just released when the vector is
        // reassigned.
        k.Wipe();
        k.keys = read;
        k.sealing = true;
        ++keysGeneration;
    }
    for (Key& key : read) OPENSSL_cleanse(key.data(), key.size());
    return ok ? 0 : -1;
}

unsigned HostCameraKeysGeneration() { return keysGeneration.load(); }

void HostCameraKeysClear() {
    Keys& k = TheKeys();
    std::lock_guard<std::mutex> lock(k.mu);
    k.Wipe();
    ++keysGeneration;
}

bool HostCameraKeyIsSet() {
    Keys& k = TheKeys();
    std::lock_guard<std::mutex> lock(k.mu);
    return k.sealing;
}

bool HostCameraPasswordIsSealed(const std::string& stored) {
    // Compares only the first 7 characters. Empty or shorter text compares unequal, so it is read
    // as clear.
    return stored.compare(0, sizeof kPrefix - 1, kPrefix) == 0;
}

int HostCameraPasswordToStore(const CameraSettings& camera, const std::string& password,
                              std::string* stored) {
    // A snapshot, so a key change during sealing cannot mix two keys; it is wiped when it goes.
    const KeyCopy keys;
    if (!keys.sealing) {
        *stored = password;
        return 0;
    }
    const std::string sealed = Seal(keys.keys.front(), camera, password);
    if (sealed.empty()) return -1;
    *stored = kV2 + Base64(Binding(camera) + sealed);
    return 0;
}

int HostCameraPasswordOpen(const CameraSettings& camera, const std::string& stored,
                           std::string* password, std::string* error) {
    if (!HostCameraPasswordIsSealed(stored)) {
        *password = stored;
        return 0;
    }
    const bool v2 = stored.compare(0, sizeof kV2 - 1, kV2) == 0;
    // "sealed:" with any other version is refused rather than read as clear, so such text never
    // goes to a camera as a password.
    if (!v2 && stored.compare(0, sizeof kV1 - 1, kV1) != 0) {
        *error = "its sealed password is in a format this version does not read";
        return -1;
    }
    const KeyCopy keys;
    if (keys.keys.empty()) {
        *error = "its password is sealed and no key is set";
        return -1;
    }
    std::string sealed;
    // The substring start works for v1 and v2 alike, since both prefixes have equal length. A v2
    // value must hold at least the 8 binding bytes.
    if (!Unbase64(stored.substr(sizeof kV1 - 1), &sealed) ||
        (v2 && sealed.size() < kBindingBytes)) {
        *error = "its sealed password is damaged";
        return -1;
    }
    // Checked before any key is tried, so a changed host, port, user or id gets its own message
    // instead of "another key".
    if (v2 && sealed.compare(0, kBindingBytes, Binding(camera)) != 0) {
        *error =
            "its password was sealed for another host, port, user or camera id: give it "
            "again (ptzpatrol camera password " +
            std::to_string(camera.id) + ")";
        return -1;
    }
    const std::string ad = Associated(camera, v2);
    if (v2) sealed.erase(0, kBindingBytes);
    // The sealing key is tried first, then each open-only key in the order added.
    for (const Key& key : keys.keys)
        if (Open(key, ad, sealed, password)) return 0;
    *error = v2 ? "its sealed password does not open with the keys given (sealed with another key)"
                : "its sealed password does not open with the keys given (sealed with another "
                  "key, or for another camera id)";
    return -1;
}

int HostReadSecretFile(const std::string& path, size_t maxBytes, std::string* bytes,
                       std::string* error) {
    const auto fail = [&](const std::string& why) {
        if (error) *error = path + ": " + why;
        return -1;
    };
    // O_NOFOLLOW makes the open fail when the path itself is a symbolic link. fstat on the same
    // descriptor checks the file that was opened, not one swapped in later.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return fail(strerror(errno));
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return fail("not a regular file");
    }
    // Any group or other bit, even execute, fails here. Only owner bits may be set.
    if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        close(fd);
        return fail("group or others may access it (chmod 600 it)");
    }
    bytes->assign(maxBytes, '\0');
    size_t n = 0;
    // Reads until maxBytes or end of file. EINTR is retried with got set to 0 so the step adds
    // nothing; another error ends the read with what was read so far.
    for (ssize_t got; n < maxBytes; n += static_cast<size_t>(got)) {
        got = read(fd, &(*bytes)[n], maxBytes - n);
        if (got < 0 && errno == EINTR) {
            got = 0;
            continue;
        }
        if (got <= 0) break;
    }
    close(fd);
    // The unused zeroed tail is cleared before the resize. A shorter file yields fewer bytes, and
    // the caller judges the size.
    if (n < maxBytes) OPENSSL_cleanse(&(*bytes)[n], maxBytes - n);
    bytes->resize(n);
    return 0;
}
