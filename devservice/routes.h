#pragma once

#include <httplib.h>

#include "devservice/faults.h"
#include "devservice/service.h"

namespace drive::dev {

// Installs every endpoint of the service, the block gateway and the development control
// ("/v1/dev/...") on `server`. Both objects must outlive the server. Every answer except the
// control endpoints first passes through `faults`; every error body is a problem record.
void install_routes(httplib::Server& server, DevService& service, FaultTable& faults);

}
