/* Preloaded into a program under test: a name lookup of any host whose name
 * ends in ".hang.invalid" never returns, as with a name server that does not
 * answer; every other lookup is the C library's own. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <netdb.h>
#include <string.h>
#include <unistd.h>

int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints,
                struct addrinfo** res) {
    static const char kHang[] = ".hang.invalid";
    const size_t n = node ? strlen(node) : 0;
    if (n >= sizeof kHang - 1 && strcmp(node + n - (sizeof kHang - 1), kHang) == 0)
        for (;;) pause();
    int (*real)(const char*, const char*, const struct addrinfo*, struct addrinfo**) =
        (int (*)(const char*, const char*, const struct addrinfo*, struct addrinfo**))dlsym(
            RTLD_NEXT, "getaddrinfo");
    return real(node, service, hints, res);
}
