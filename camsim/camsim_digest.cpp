// camsim: base64 and the digests of both auth schemes (OpenSSL).
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <string>

#include "camsim.h"

namespace camsim {

// Each started group of 3 bytes becomes 4 characters, and EVP_EncodeBlock also writes a
// terminating NUL, hence the extra byte. The string is then cut to the returned length: 5 bytes
// give a 9-byte buffer and 8 characters, the last one '='.
std::string Base64Encode(const std::string& bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&out[0]),
                            reinterpret_cast<const unsigned char*>(bytes.data()),
                            static_cast<int>(bytes.size()));
    out.resize(n);
    return out;
}

std::string Base64Decode(const std::string& text) {
    std::string in;
    for (char c : text)
        if (c != ' ' && c != '\n' && c != '\r' && c != '\t') in += c;
    // Spaces, tabs and line breaks are dropped first. What is left must be whole groups of 4
    // characters, or the result is empty.
    if (in.size() % 4 != 0) return {};
    std::string out(in.size() / 4 * 3 + 1, '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(&out[0]),
                            reinterpret_cast<const unsigned char*>(in.data()),
                            static_cast<int>(in.size()));
    if (n < 0) return {};
    size_t len = static_cast<size_t>(n);
    // EVP_DecodeBlock counts padding as zero bytes, so each trailing '=' takes one byte off:
    // "QQ==" decodes to 3 bytes and is cut to 1.
    if (!in.empty() && in[in.size() - 1] == '=') --len;
    if (in.size() > 1 && in[in.size() - 2] == '=') --len;
    out.resize(len);
    return out;
}

// Returns the raw 20 bytes of the digest, not hex.
std::string Sha1(const std::string& bytes) {
    unsigned char d[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d);
    return std::string(reinterpret_cast<char*>(d), sizeof d);
}

std::string Md5Hex(const std::string& bytes) {
    unsigned char d[16];
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), d, &len, EVP_md5(), nullptr);
    static const char* hex = "0123456789abcdef";
    std::string out;
    // Each byte gives two lowercase hex digits, high nibble first, so the result has 32
    // characters.
    for (unsigned int i = 0; i < len; ++i) {
        out += hex[d[i] >> 4];
        out += hex[d[i] & 15];
    }
    return out;
}

}  // namespace camsim
