// A request body the engine hands over as a GIO stream, read as the
// bridge's admission asks: what is there already without waiting, the rest
// a piece at a time from the main loop (or, for a stream that cannot say
// whether it would wait, such as one backed by a file, on GIO's workers).
#pragma once

#include <memory>
#include <string>

#include "framework/command.h"

using GInputStream = struct _GInputStream;

namespace fw {

// Takes over the caller's reference to `stream`; null for a request without
// a body.
std::unique_ptr<BodyStream> gio_body_stream(GInputStream* stream);

// A body that is refused unread, for `why`.
std::unique_ptr<BodyStream> refused_body_stream(std::string why);

}  // namespace fw
