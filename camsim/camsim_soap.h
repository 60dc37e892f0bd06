// camsim: internal interfaces of the SOAP services (camsim_soap.cpp,
// camsim_ptz.cpp): the media profiles, the envelope and fault replies, and
// reading a request.
#ifndef CAMSIM_CAMSIM_SOAP_H
#define CAMSIM_CAMSIM_SOAP_H

#include <pugixml.hpp>
#include <string>

#include "camsim.h"

namespace camsim {

struct VideoSource {
    const char* token;
    int width, height;
};
struct Profile {
    const char* token;
    const char* name;
    int source;  // index into kSources
    const char* encoder;
    int width, height;
    bool ptz;
    int snapshotWidth, snapshotHeight;  // of its JPEGs and stream frames
};

// The profile named `token`; null for none.
const Profile* FindProfile(const std::string& token);

// `s` with the XML special characters escaped.
std::string Escape(const std::string& s);
// A name without its namespace prefix.
const char* LocalName(const char* name);
// The first child element of `node` with local name `local`, whatever its prefix.
pugi::xml_node Child(pugi::xml_node node, const char* local);
std::string ChildText(pugi::xml_node node, const char* local);
// A reply with `inner` as its SOAP body.
SoapReply Envelope(const std::string& inner);
// A SOAP fault (the fault_http_status fault overrides `status`).
SoapReply Fault(State& state, int status, const char* code, const char* subcode,
                const char* reason);

// Handles one request `action` to the PTZ service.
SoapReply HandlePtz(State& state, const std::string& action, pugi::xml_node request);

}  // namespace camsim

#endif  // CAMSIM_CAMSIM_SOAP_H
