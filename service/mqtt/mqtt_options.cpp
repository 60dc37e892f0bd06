// The MQTT options of ptzpatrold and the broker's password file (see mqtt_bridge.h).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstring>

#include "mqtt_bridge.h"

namespace ptzd {
namespace mqtt {

// Each flag is bound straight to its Settings field, so a flag left out leaves that field as the
// caller set it; --mqtt-password-file gives only a path, which ReadPasswordFile reads.
void DeclareOptions(CLI::App& app, Settings& s) {
    app.add_option("--mqtt", s.url,
                   "Publish the cameras' state to this MQTT broker and take commands and events "
                   "from it: mqtt://HOST:PORT or mqtts://HOST:PORT (TLS)")
        ->type_name("URL");
    app.add_option("--mqtt-user", s.user, "The broker's user name");
    app.add_option("--mqtt-password-file", s.passwordFile,
                   "The broker's password: the first line of a file only its owner may read")
        ->type_name("FILE");
    app.add_option("--mqtt-ca-file", s.caFile,
                   "CA certificates (PEM) for an mqtts:// broker (default: the system's)")
        ->type_name("FILE");
    app.add_option("--mqtt-prefix", s.prefix, "The topics' prefix (default ptzpatrol)");
    // Zero or one value: given bare, the flag leaves s.discovery empty, and FinishOptions tells
    // that apart from absence by the flag's count.
    app.add_option("--mqtt-discovery", s.discovery,
                   "Announce each camera to Home Assistant under this discovery prefix "
                   "(default homeassistant)")
        ->expected(0, 1)
        ->type_name("[PREFIX]");
}

void FinishOptions(const CLI::App& app, Settings& s) {
    // "--mqtt-discovery" alone gives count 1 and "", so "homeassistant" is filled in;
    // "--mqtt-discovery ha" keeps "ha"; without the flag discovery stays empty.
    if (app.count("--mqtt-discovery") > 0 && s.discovery.empty()) s.discovery = "homeassistant";
}

bool ReadPasswordFile(const std::string& path, std::string* password, std::string* error) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        *error = "the MQTT password file " + path + " cannot be read: " + strerror(errno);
        return false;
    }
    struct stat st;
    // fstat checks the descriptor already open, so the file checked is the one read: regular,
    // owned by the effective user, no group or other bits (0600 or 0400 pass, 0640 fails).
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 077) != 0 ||
        st.st_uid != geteuid()) {
        close(fd);
        *error = "the MQTT password file " + path +
                 " must be a file of this user that only its owner may read (chmod 600)";
        return false;
    }
    std::string text;
    char buf[512];
    ssize_t n;
    while (text.size() < 4096 && (n = read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    close(fd);
    // Only the first line counts; with no CR or LF, npos makes substr take all, and an empty file
    // gives an empty password with true.
    const size_t end = text.find_first_of("\r\n");
    *password = text.substr(0, end);
    return true;
}

}  // namespace mqtt
}  // namespace ptzd
