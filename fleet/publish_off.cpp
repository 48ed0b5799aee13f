// Built without TAVRIN_BUILD_FLEET: the tool offers no --publish, and nothing calls this.
#include "publish.h"

namespace tavrin::fleet {

std::unique_ptr<Publisher> connect_publisher(const PublishOptions& /*options*/,
                                             std::string* error) {
    *error = "this tavrin was built without MQTT (configure with -DTAVRIN_BUILD_FLEET=ON)";
    return nullptr;
}

}  // namespace tavrin::fleet
