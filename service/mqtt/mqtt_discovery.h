// Home Assistant's MQTT discovery for each camera: one device with a select
// of its patrols (choosing one runs it), a Run button per patrol, a Stop
// button, a hold switch, sensors for the guard's state and the current
// preset, a "moving" binary sensor, the two events as binary sensors and an
// image entity fed by PREFIX/camera/<id>/snapshot (the JPEG itself, so that
// Home Assistant needs no access to the API). Each entity
// is a retained config at DISCOVERY/<component>/<node>/camera<id>_<what>/config
// (node: the topic prefix in letters, digits and '_'); an entity that goes
// is an empty retained config there.
#ifndef SERVICE_MQTT_MQTT_DISCOVERY_H
#define SERVICE_MQTT_MQTT_DISCOVERY_H

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace ptzd {
namespace mqtt {

struct DiscoveryCamera {
    int camId = 0;
    std::string name;                               // "" none given
    std::vector<std::pair<int, std::string>> patrols;  // id, name
};

// Config topic -> payload (JSON) of every entity of `camera`; `image`:
// with the image entity.
std::map<std::string, std::string> DiscoveryConfigs(const std::string& discoveryPrefix,
                                                    const std::string& prefix,
                                                    const DiscoveryCamera& camera, bool image);
// The filter under which every config of `prefix` lies (to learn those retained).
std::string DiscoveryFilter(const std::string& discoveryPrefix, const std::string& prefix);
// The camera a config topic of ours is of; 0 none.
int DiscoveryCameraOf(const std::string& discoveryPrefix, const std::string& prefix,
                      const std::string& topic);

}  // namespace mqtt
}  // namespace ptzd

#endif  // SERVICE_MQTT_MQTT_DISCOVERY_H
