#include "local_servers.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>

namespace testsrv {
namespace {

// connect() to 127.0.0.1:port, or bind() there when `bindIt` (port 0: any); the port or -1.
int Socket(int port, bool bindIt) {
    // bind and getsockname are joined with |, so both run and any failure (-1) makes rc nonzero.
    // The socket is closed either way, so a port picked here is free again for the server to bind,
    // which is why Start retries on another port. With port 0, getsockname reads back the port the
    // kernel chose.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{AF_INET, htons(static_cast<uint16_t>(port)), {htonl(INADDR_LOOPBACK)}, {}};
    socklen_t len = sizeof a;
    int rc = bindIt ? bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) |
                          getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len)
                    : connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    close(fd);
    return rc == 0 ? ntohs(a.sin_port) : -1;
}

}  // namespace

std::string JpegLike(size_t size, unsigned seed) {
    // The same seed gives the same bytes, so a test can rebuild the image it served; only the
    // first four and last two bytes are fixed JPEG markers.
    std::mt19937 rng(seed);
    std::string s(size, '\0');
    for (char& c : s) c = static_cast<char>(rng());
    s.replace(0, 4, "\xff\xd8\xff\xe0");
    s.replace(size - 2, 2, "\xff\xd9");
    return s;
}

TempDir::TempDir() {
    char tmpl[] = "/tmp/ptzsnap.XXXXXX";
    // mkdtemp fills in the X's in place; on failure path_ stays empty and the destructor removes
    // nothing.
    if (mkdtemp(tmpl)) path_ = tmpl;
}

TempDir::~TempDir() {
    if (!path_.empty() && system(("rm -rf '" + path_ + "'").c_str()) != 0) perror(path_.c_str());
}

void TempDir::Write(const std::string& name, const std::string& content, int mode) const {
    std::string file = path_ + "/" + name;
    // `name` may hold subdirectories: everything before its last '/' is created first, and if that
    // fails the file is skipped silently.
    if (system(("mkdir -p '" + file.substr(0, file.rfind('/')) + "'").c_str()) != 0) return;
    std::ofstream(file, std::ios::binary) << content;
    // The temporary ofstream is closed by the end of the previous statement, so the mode is set on
    // the whole file and does not depend on the umask.
    chmod(file.c_str(), mode);
}

void Server::Start(const std::string& confName, const std::string& conf,
                   const std::vector<std::string>& argv, bool probe) {
    // Up to three attempts. Each one drops the previous attempt's process and, after the first,
    // takes a new port, since the old one may have been taken after Socket released it.
    for (int attempt = 0; attempt < 3 && !ok_; ++attempt) {
        process_.reset();
        // A port already set (FfmpegMjpeg picks its own) is kept on the first attempt.
        if (attempt > 0 || port_ == 0) port_ = Socket(0, true);
        std::string text = conf;
        for (const auto& [key, value] : {std::make_pair("@DIR@", dir_.Path()),
                                         std::make_pair("@PORT@", std::to_string(port_))})
            for (size_t at; (at = text.find(key)) != std::string::npos;)
                text.replace(at, strlen(key), value);
        // An empty confName writes no file; the template is then unused.
        if (!confName.empty()) dir_.Write(confName, text);
        process_ = std::make_unique<Process>(argv);
        if (probe)
            WaitFor([&] { return !process_->Running() || Socket(port_, false) >= 0; },
                    std::chrono::seconds(10));
        // A server counts as started only if it is still running and, when probed, a connect
        // succeeds.
        ok_ = process_->Running() && (!probe || Socket(port_, false) >= 0);
    }
}

Nginx::Nginx(const std::vector<std::pair<std::string, std::string>>& files) {
    for (const auto& [name, bytes] : files)
        for (const std::string dir : {"www/", "www/auth/"}) dir_.Write(dir + name, bytes);
    dir_.Write("htpasswd", "admin:{PLAIN}secret\n");
    const std::string& d = dir_.Path();
    Start("nginx.conf", R"(daemon off; master_process off; worker_processes 1;
pid @DIR@/nginx.pid; error_log @DIR@/error.log warn;
events { worker_connections 256; }
http { access_log off; sendfile on; keepalive_requests 100000;
  client_body_temp_path @DIR@/tmp; proxy_temp_path @DIR@/tmp;
  fastcgi_temp_path @DIR@/tmp; uwsgi_temp_path @DIR@/tmp; scgi_temp_path @DIR@/tmp;
  server { listen 127.0.0.1:@PORT@; root @DIR@/www;
    location /auth/ { auth_basic "cam"; auth_basic_user_file @DIR@/htpasswd; }
    location = /moved.jpg { return 302 /snap.jpg; } } }
)",
          {"nginx", "-p", d, "-c", d + "/nginx.conf", "-e", d + "/error.log"});
}

Lighttpd::Lighttpd(const std::string& image) {
    const std::string& d = dir_.Path();
    dir_.Write("img.bin", image);
    // The image in two writes with a pause between: lighttpd streams it chunked.
    std::string cgi = "#!/bin/sh\nprintf 'Content-Type: image/jpeg\\r\\n\\r\\n'\nhead -c 1000 '" +
                      d + "/img.bin'\nsleep 0.1\ntail -c +1001 '" + d + "/img.bin'\n";
    dir_.Write("www/cgi-bin/snap.cgi", cgi, 0755);
    dir_.Write("www/cgi-bin/auth.cgi", cgi, 0755);
    dir_.Write("users", "admin:secret\n");
    Start("lighttpd.conf", R"(server.document-root = "@DIR@/www"
server.bind = "127.0.0.1"
server.port = @PORT@
server.errorlog = "@DIR@/error.log"
server.stream-response-body = 2
server.modules = ("mod_auth", "mod_authn_file", "mod_cgi")
cgi.assign = (".cgi" => "")
auth.backend = "plain"
auth.backend.plain.userfile = "@DIR@/users"
$HTTP["url"] =~ "^/cgi-bin/auth" { auth.require = ("" => ("method" => "digest",
    "realm" => "cam", "require" => "valid-user")) }
)",
          {"lighttpd", "-D", "-f", d + "/lighttpd.conf"});
}

FfmpegMjpeg::FfmpegMjpeg(int seconds) {
    // The port goes into ffmpeg's own listen URL, so it is chosen before Start.
    port_ = Socket(0, true);
    Start("", "",
          {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-re", "-f", "lavfi", "-i",
           "testsrc=size=320x240:rate=10", "-t", std::to_string(seconds), "-f", "mpjpeg", "-listen",
           "1", "http://127.0.0.1:" + std::to_string(port_) + "/stream.mjpeg"},
          false);
}

}  // namespace testsrv
