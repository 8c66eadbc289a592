// Fuzz target: the page's request handling, as the server answers a request (gnd_web_request):
// the host, origin and token checks, the query string, the routes and the command body. The
// input is split at 0x00 bytes into method selector, target, headers and body; "@TOKEN@",
// "@HOST@" and "@ORIGIN@" become this run's token, host name and origin, so well-formed
// requests reach the command parser. Whatever comes in, every command queued must be one the
// station can send: line 2 or 3, a known framing, 1 to 1023 printable characters.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ground/web.h"

namespace {

gnd_web* station()
{
    static gnd_web* w = [] {
        static const char* const framings[] = {"plain", "csbf", "ldbr"};
        gnd_web_config cfg;
        cfg.framings = framings;
        cfg.nframings = 3;
        gnd_web* s = gnd_web_create(&cfg);
        if (!s)
            std::abort();
        return s;
    }();
    return w;
}

void put(std::string* s, const char* key, const std::string& value)
{
    for (std::size_t at; (at = s->find(key)) != std::string::npos;)
        s->replace(at, std::strlen(key), value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    gnd_web* w = station();
    std::string in(reinterpret_cast<const char*>(data), size), part[4];
    int k = 0;
    for (char c : in) {
        if (c == 0 && k < 3)
            ++k;
        else
            part[k] += c;
    }
    // Not served: the checks see port -1, which the placeholders name too.
    for (std::string& p : part) {
        put(&p, "@TOKEN@", gnd_web_token(w));
        put(&p, "@HOST@", "127.0.0.1:-1");
        put(&p, "@ORIGIN@", "http://127.0.0.1:-1");
    }
    const char* method = !part[0].empty() && (part[0][0] & 1) ? "POST" : "GET";
    std::string reply;
    int status = gnd_web_request(w, method, part[1], part[2], part[3], &reply);
    if (status < 100 || status > 599)
        std::abort();
    // Only a request with this run's token and the page's origin queues a command.
    const bool allowed = part[2].find(gnd_web_token(w)) != std::string::npos &&
                         part[2].find("http://127.0.0.1:-1") != std::string::npos;
    gnd_web_cmd c;
    while (gnd_web_take(w, &c)) {
        if (!allowed || status != 200)
            std::abort();
        if ((c.line != 2 && c.line != 3) || (std::strcmp(c.framing, "plain") && std::strcmp(c.framing, "csbf") &&
                                             std::strcmp(c.framing, "ldbr")))
            std::abort();
        std::size_t n = std::strlen(c.text);
        if (n == 0 || n >= GND_WEB_CMD_MAX)
            std::abort();
        for (std::size_t i = 0; i < n; ++i)
            if (static_cast<unsigned char>(c.text[i]) < 0x20 || static_cast<unsigned char>(c.text[i]) >= 0x7F)
                std::abort();
    }
    return 0;
}
