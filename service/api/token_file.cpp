// ptzpatrold's token file: named API tokens (see http_server.h).
#include <openssl/crypto.h>

#include "hostlib/db/camera_records.h"
#include "http_server.h"

namespace ptzd {

namespace {

constexpr size_t kTokenMin = 32;

// Whether `name` may name a token.
bool TokenNameValid(const std::string& name) {
    // 1 to 64 characters, each a letter, a digit or one of "._@-".
    return !name.empty() && name.size() <= 64 &&
           name.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                  "0123456789._@-") == std::string::npos;
}

// Line `line` of a token file as a token; false: *why says what is wrong
// with it (never with its text).
bool TokenLine(const std::string& line, ApiToken* t, std::string* why) {
    // Split at the first colon, so "ops:abc:def" is name "ops" with token "abc:def"; a line
    // without a colon is one token named "token".
    const size_t colon = line.find(':');
    t->name = colon == std::string::npos ? "token" : line.substr(0, colon);
    t->token = colon == std::string::npos ? line : line.substr(colon + 1);
    // The name is judged first, so ":xyz" fails on its empty name.
    if (!TokenNameValid(t->name))
        *why = "a name is 1 to 64 letters, digits, '.', '_', '@' or '-' before the ':'";
    else if (t->token.empty())
        *why = "a name without a token";
    else if (t->token.size() < kTokenMin || t->token.find_first_of(" \t") != std::string::npos)
        *why = "a token is at least " + std::to_string(kTokenMin) + " characters without blanks";
    else
        return true;
    return false;
}

}  // namespace

bool ReadTokenFile(const std::string& path, std::vector<ApiToken>* tokens, std::string* error) {
    std::string text;
    if (HostReadSecretFile(path, 65536, &text, error) != 0) {
        *error = "token file " + *error;
        return false;
    }
    std::vector<ApiToken> read;
    std::string why;
    int number = 0;
    // Reading stops at the first line with a fault, so why names just one line.
    for (size_t at = 0; at < text.size() && why.empty();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        // A last line without a newline sets at past the end, ending the loop.
        at = end + 1;
        ++number;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // Blank and '#' lines still count in number; only a '#' in the first column makes a
        // comment.
        if (line.find_first_not_of(" \t") == std::string::npos || line[0] == '#') continue;
        ApiToken t;
        if (TokenLine(line, &t, &why)) {
            // A duplicate is still pushed, so the wipe of read below clears it too.
            for (const ApiToken& o : read)
                if (o.name == t.name || o.token == t.token)
                    why = o.name == t.name ? "a name comes twice" : "two names have the same token";
            read.push_back(std::move(t));
        }
        // The line copy holds the token's text, so it is overwritten before it is freed.
        if (!line.empty()) OPENSSL_cleanse(&line[0], line.size());
        if (!why.empty()) why = "line " + std::to_string(number) + ": " + why;
    }
    // A file of only blanks and comments is refused.
    if (why.empty() && read.empty()) why = "no token in it";
    if (!text.empty()) OPENSSL_cleanse(&text[0], text.size());
    if (why.empty()) {
        *tokens = std::move(read);
        return true;
    }
    // On refusal, every token read is wiped before the vector is freed.
    for (ApiToken& t : read)
        if (!t.token.empty()) OPENSSL_cleanse(&t.token[0], t.token.size());
    *error = "token file " + path + ": " + why + " (lines NAME:TOKEN or TOKEN, see README)";
    return false;
}

}  // namespace ptzd
